// A text holding U+0000 that a route would send to the database (which cannot
// store it) is a client error, answered 400 through the server binary over
// HTTP/1.1 and HTTP/2 before any database work: the route's `ErrorBody` for a
// body, the plain text of the query string or the path for those. The answer is
// the same with a credential as without one (it comes before the gate), and
// nothing is stored.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

const std::string invalid = R"({"error":"invalid_request"})";
const std::string json_type = "application/json";
const std::string plain_type = "text/plain; charset=utf-8";
const std::string key = "6a1f3c2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b";
const std::string some_id = "0b5e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

class NulText : public ::testing::Test {
protected:
    void SetUp() override {
        op = make_operator(db, {"tickets:read", "tickets:write", "jobs:write"});
        company = token_tool(db, "tenant 'Cust Ltd'");
        const std::string principal = token_tool(db, "principal 'Ann'");
        token_tool(db, "membership --company " + company + " --principal " + principal + " --role company_admin");
        company_token = token_tool(db, "company-session --principal " + principal);
        server = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
    }

    // Every row the examples below would write (read past row-level security).
    std::string stored() {
        return db.superuser().scalar(
            "SELECT (SELECT count(*) FROM tickets) || ',' || (SELECT count(*) FROM jobs) || ',' || "
            "(SELECT count(*) FROM control_plane_private.company_invitations) || ',' || "
            "(SELECT count(*) FROM control_plane_private.company_directory_entries)");
    }

    TestDatabase db;
    Operator op;
    std::string company;
    std::string company_token;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(NulText, IsRefusedBeforeAnyDatabaseWork) {
    enum class Credential { op, company, integration };
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        std::optional<std::string> body;
        Credential credential;
        std::string answer;
        std::string content_type;
    };
    const std::string companies = "/api/v1/companies/" + company;
    const std::string invite = R"({"action":"invite","principal_id":")" + some_id + R"(","role":)";
    const std::string put = R"({"action":"directory_put","record_id":")" + some_id + R"(",)";
    const Case cases[] = {
        {"ticket body", "POST", "/api/v1/tickets", R"({"subject":"ab","body":"x\u0000y"})", Credential::op, invalid,
         json_type},
        {"ticket subject", "POST", "/api/v1/tickets", R"({"subject":"a\u0000b","body":"xy"})", Credential::op, invalid,
         json_type},
        {"ticket body, array form", "POST", "/api/v1/tickets", R"(["ab","\u0000",null])", Credential::op, invalid,
         json_type},
        {"note body", "POST", "/api/v1/tickets/" + some_id + "/workflow",
         R"({"expected_version":0,"command":{"action":"note","body":"a\u0000","visibility":"internal",)"
         R"("publish_customer":false}})",
         Credential::op, invalid, json_type},
        {"job payload", "POST", "/api/v1/assets/" + some_id + "/jobs",
         R"({"verb":"inventory.collect","payload":{"scope":"\u0000"}})", Credential::op, invalid, json_type},
        {"job payload member name", "POST", "/api/v1/assets/" + some_id + "/jobs",
         R"({"verb":"inventory.collect","payload":{"\u0000":1}})", Credential::op, invalid, json_type},
        {"access role", "POST", companies + "/access", invite + R"("technician\u0000"})", Credential::company, invalid,
         json_type},
        {"access kind", "POST", companies + "/access", put + R"("kind":"site\u0000","name":"HQ"})", Credential::company,
         invalid, json_type},
        {"access name", "POST", companies + "/access", put + R"("kind":"site","name":"\u0000"})", Credential::company,
         invalid, json_type},
        {"desk status", "GET", "/api/v1/service-desk?status=%00", std::nullopt, Credential::op,
         "Failed to deserialize query string: U+0000 in `status`", plain_type},
        {"desk queue", "GET", "/api/v1/service-desk?limit=5&queue=a%00", std::nullopt, Credential::op,
         "Failed to deserialize query string: U+0000 in `queue`", plain_type},
        {"business search", "GET", companies + "/business?q=%00", std::nullopt, Credential::company,
         "Failed to deserialize query string: U+0000 in `q`", plain_type},
        {"integration kind", "GET", "/integrations/v1/%00", std::nullopt, Credential::integration,
         "Invalid URL: U+0000 in `kind`", plain_type},
        {"marketplace kind", "GET", "/api/v1/marketplace/a%00/" + some_id, std::nullopt, Credential::company,
         "Invalid URL: U+0000 in `kind`", plain_type},
    };
    const std::string before = stored();
    for (auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            for (bool with_credential : {true, false}) {
                const std::string what = c.name + (version == HttpVersion::http1_1 ? " (HTTP/1.1" : " (HTTP/2") +
                                         (with_credential ? ")" : ", no credential)");
                HttpRequest r;
                r.method = c.method;
                r.url = "http://" + server->address() + c.path;
                r.version = version;
                r.body = c.body;
                if (c.body) r.headers = {{"content-type", json_type}, {"idempotency-key", key}};
                if (with_credential) {
                    const std::string token = c.credential == Credential::op        ? op.token
                                              : c.credential == Credential::company ? company_token
                                                                                    : "qeli_" + std::string(64, 'a');
                    r.headers.emplace_back("authorization", "Bearer " + token);
                }
                const auto a = send(r);
                EXPECT_EQ(a.status, 400) << what << ": " << a.body << a.error;
                EXPECT_EQ(a.body, c.answer) << what;
                EXPECT_EQ(a.header("content-type").value_or(""), c.content_type) << what;
            }
        }
    }
    EXPECT_EQ(stored(), before);

    // Other control characters are texts like any other: the same ticket is created.
    HttpRequest created;
    created.method = "POST";
    created.url = "http://" + server->address() + "/api/v1/tickets";
    created.body = R"({"subject":"ab","body":"x\u0001y"})";
    created.headers = {{"content-type", json_type}, {"idempotency-key", key}, {"authorization", "Bearer " + op.token}};
    EXPECT_EQ(send(created).status, 201);
}

}  // namespace
}  // namespace qel::test
