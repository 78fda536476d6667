// POST /api/v1/tickets against the real server and database.
#include <gtest/gtest.h>

#include <set>

#include "integration/tickets/ticket_env.hpp"

namespace qel::test {
namespace {

const std::string key1 = "5f0c1a7e-3b2d-4c8e-9a61-0d2f4b6c8e10";

class CreateTicket : public ServedDatabase {
protected:
    Operator op = make_operator(db, {"tickets:write", "tickets:read"});

    std::string only_ticket_id() { return db.superuser().scalar("SELECT id FROM tickets"); }
};

TEST_F(CreateTicket, CreatesOnceThenReplaysAndRefusesAChangedRequest) {
    const std::string body = R"({"subject":"printer","body":"toner\npaper jam"})";
    auto created = post(body, {key1}, op.token);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("content-type"), json_type);
    const std::string id = only_ticket_id();
    auto row = db.superuser().rows(
        "SELECT number, severity, opened_by, source, subject, body, tenant_id "
        "FROM tickets")[0];
    EXPECT_EQ(created.body, R"({"asset_id":null,"body":"toner\npaper jam","body_truncated":false,"number":)" + row[0] +
                                R"(,"severity":")" + row[1] +
                                R"(","source":"api","status":"new","subject":"printer","ticket_id":")" + id + "\"}");
    EXPECT_EQ(row[2], op.user);
    EXPECT_EQ(row[6], op.tenant);
    EXPECT_EQ(row[5], "toner\npaper jam");

    // The journal row binds the key to the digest of the exact request JSON.
    auto journal = db.superuser().rows(
        "SELECT request_key, encode(request_digest,'hex') = encode(sha256(convert_to("
        "'{\"subject\":\"printer\",\"body\":\"toner\\npaper jam\",\"asset_id\":null}','UTF8')),'hex'), "
        "ticket_id, user_id FROM ticket_api_requests");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0], (std::vector<std::string>{key1, "t", id, op.user}));

    // The same request under every form of the key replays the same ticket.
    for (const auto& form :
         {key1, "{" + key1 + "}", "urn:uuid:" + key1, std::string("5F0C1A7E-3B2D-4C8E-9A61-0D2F4B6C8E10"),
          std::string("5f0c1a7e3b2d4c8e9a610d2f4b6c8e10")}) {
        auto again = post(body, {form}, op.token);
        EXPECT_EQ(again.status, 200) << form;
        EXPECT_EQ(again.body, created.body) << form;
    }
    // The array form is the same record.
    EXPECT_EQ(post(R"(["printer","toner\npaper jam",null])", {key1}, op.token).status, 200);

    // The same key with anything changed is a conflict, and writes nothing.
    for (const auto& changed :
         {R"({"subject":"printer ","body":"toner\npaper jam"})", R"({"subject":"printer","body":"toner"})"}) {
        auto refused = post(changed, {key1}, op.token);
        EXPECT_EQ(refused.status, 409) << changed;
        EXPECT_EQ(refused.body, R"({"error":"idempotency_conflict"})");
    }
    EXPECT_EQ(count("tickets"), "1");
    EXPECT_EQ(count("ticket_api_requests"), "1");
    EXPECT_EQ(count("desk_triage"), "1");
    EXPECT_EQ(db.superuser().scalar("SELECT string_agg(action || ' ' || target_kind || ' ' || target_id || ' ' || "
                                    "detail::text, ';') FROM audit_log"),
              "ticket.created ticket " + id + " {\"request_key\": \"" + key1 + "\"}");
}

TEST_F(CreateTicket, RefusesBadInputBeforeAnyCredentialIsLookedAt) {
    const std::string big_subject(513, 's');
    const std::string big_body(16'385, 'b');
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"blank subject", R"({"subject":"   ","body":""})", {key1}},
        {"ideographic space subject", "{\"subject\":\"\xe3\x80\x80\",\"body\":\"\"}", {key1}},
        {"empty subject", R"({"subject":"","body":""})", {key1}},
        {"subject 513 bytes", "{\"subject\":\"" + big_subject + "\",\"body\":\"\"}", {key1}},
        {"subject with tab", R"({"subject":"a\tb","body":""})", {key1}},
        {"subject with line feed", R"({"subject":"a\nb","body":""})", {key1}},
        {"subject with U+0085", R"({"subject":"a\u0085b","body":""})", {key1}},
        {"subject with DEL", R"({"subject":"a\u007fb","body":""})", {key1}},
        {"body 16385 bytes", "{\"subject\":\"s\",\"body\":\"" + big_body + "\"}", {key1}},
        {"no key", R"({"subject":"s","body":""})", {}},
        {"key twice, same value", R"({"subject":"s","body":""})", {key1, key1}},
        {"key not a UUID", R"({"subject":"s","body":""})", {"not-a-uuid"}},
        {"key with a byte above 0x7E", R"({"subject":"s","body":""})", {key1 + "\xc3\xa9"}},
        {"key with a space", R"({"subject":"s","body":""})", {"5f0c1a7e 3b2d-4c8e-9a61-0d2f4b6c8e10"}},
    };
    for (const auto& c : cases) {
        // No credential at all, and a credential that would be refused: still 400.
        for (const auto& token : {std::string(), std::string("short")}) {
            auto r = post(c.body, c.keys, token);
            EXPECT_EQ(r.status, 400) << c.name;
            EXPECT_EQ(r.body, R"({"error":"invalid_request"})") << c.name;
        }
    }
    // Well-formed requests reach authentication.
    EXPECT_EQ(post(R"({"subject":"s","body":""})", {key1}, "").status, 401);
    EXPECT_EQ(count("tickets"), "0");
}

TEST_F(CreateTicket, AcceptsTheEdgesOfTheLimits) {
    struct Case {
        std::string body;
        std::string stored_subject;
        std::string stored_body_length;
    };
    const std::string subject512 = std::string(510, 's') + "\xc3\xa9";
    const std::vector<Case> cases = {
        {"{\"subject\":\"" + subject512 + "\",\"body\":\"" + std::string(16'384, 'b') + "\"}", subject512, "16384"},
        {R"({"subject":"  padded  ","body":"tab\there\nline\u0085next\u0001"})", "  padded  ", "20"},
        {R"({"subject":"s","body":""})", "s", "0"},
    };
    int i = 0;
    for (const auto& c : cases) {
        char key[37];
        std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012d", ++i);
        auto r = post(c.body, {key}, op.token);
        ASSERT_EQ(r.status, 201) << c.body.substr(0, 40) << r.body;
        auto row = db.superuser().rows(
            "SELECT subject, octet_length(body) FROM tickets t JOIN ticket_api_requests r "
            "ON r.ticket_id = t.id WHERE r.request_key = '" +
            std::string(key) + "'");
        EXPECT_EQ(row.at(0), (std::vector<std::string>{c.stored_subject, c.stored_body_length}));
    }
}

TEST_F(CreateTicket, AuthenticatesAfterValidationAndBeforeTheReplay) {
    Operator reader = make_operator(db, {"tickets:read"}, op.tenant);
    const std::string body = R"({"subject":"s","body":"b"})";
    ASSERT_EQ(post(body, {key1}, op.token).status, 201);
    const std::string changed = R"({"subject":"s","body":"other"})";
    struct Case {
        std::string token;
        long status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", 401, "unauthorized"},
        {random_token(), 401, "unauthorized"},
        {reader.token, 403, "forbidden"},
        {op.token, 409, "idempotency_conflict"},
    };
    for (const auto& c : cases) {
        auto r = post(changed, {key1}, c.token);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}");
    }
    // A key belongs to the user who used it: another operator of the tenant
    // creates a ticket of its own with the same key.
    Operator colleague = make_operator(db, {"tickets:write"}, op.tenant);
    EXPECT_EQ(post(changed, {key1}, colleague.token).status, 201);
    EXPECT_EQ(count("tickets"), "2");
}

TEST_F(CreateTicket, ChecksTheAssetWithinTheTenantAfterTheReplay) {
    Operator stranger = make_operator(db, {"tickets:write"});
    auto& su = db.superuser();
    const std::string own = su.scalar("INSERT INTO assets(tenant_id, hostname, os_family) VALUES('" + op.tenant +
                                      "', 'pc-1', 'windows') RETURNING id");
    const std::string foreign = su.scalar("INSERT INTO assets(tenant_id, hostname, os_family) VALUES('" +
                                          stranger.tenant + "', 'pc-2', 'linux') RETURNING id");
    auto refused = post(R"({"subject":"s","body":"b","asset_id":")" + foreign + "\"}", {key1}, op.token);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, R"({"error":"not_found"})");
    EXPECT_EQ(count("tickets"), "0");
    EXPECT_EQ(count("ticket_api_requests"), "0");

    std::string upper = own;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto created = post(R"({"subject":"s","body":"b","asset_id":"{)" + own + "}\"}", {key1}, op.token);
    ASSERT_EQ(created.status, 201) << created.body << created.error;
    EXPECT_NE(created.body.find("{\"asset_id\":\"" + own + "\","), std::string::npos) << created.body;
    // The digest covers the normalised id: another spelling replays.
    auto replay = post(R"({"subject":"s","body":"b","asset_id":")" + upper + "\"}", {key1}, op.token);
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.body, created.body);

    // Once the key is taken, the replay answers before the asset is looked at.
    su.exec("UPDATE tickets SET asset_id = NULL; DELETE FROM assets WHERE id = '" + own + "'");
    auto after_delete = post(R"({"subject":"s","body":"b","asset_id":")" + own + "\"}", {key1}, op.token);
    EXPECT_EQ(after_delete.status, 200) << after_delete.body;
}

TEST_F(CreateTicket, TriageRaisesTheSeverityBeforeTheAnswer) {
    auto r = post(R"({"subject":"smoke","body":"battery is swollen"})", {key1}, op.token);
    ASSERT_EQ(r.status, 201);
    EXPECT_NE(r.body.find(R"("severity":"critical")"), std::string::npos) << r.body;
    EXPECT_EQ(db.superuser().scalar("SELECT result->>'severity' FROM desk_triage"), "critical");
}

TEST_F(CreateTicket, TenConcurrentRetriesMakeOneTicket) {
    const std::string body = R"({"subject":"concurrent","body":"retry storm"})";
    for (auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        const std::string key = version == HttpVersion::http1_1 ? "11111111-1111-4111-8111-111111111111"
                                                                : "22222222-2222-4222-8222-222222222222";
        std::vector<HttpRequest> requests(10, post_request(body, {key}, op.token, version));
        auto answers = send_all(requests);
        std::multiset<long> statuses;
        std::set<std::string> bodies;
        for (const auto& a : answers) {
            EXPECT_TRUE(a.status == 200 || a.status == 201) << a.status << " " << a.body << a.error;
            statuses.insert(a.status);
            bodies.insert(a.body);
        }
        EXPECT_EQ(statuses.count(201), 1u);
        EXPECT_EQ(statuses.count(200), 9u);
        EXPECT_EQ(bodies.size(), 1u);
        EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM ticket_api_requests WHERE request_key = '" + key + "'"),
                  "1");
    }
    EXPECT_EQ(count("tickets"), "2");
    EXPECT_EQ(count("audit_log"), "2");
    EXPECT_TRUE(db.audit_chains_valid());
}

TEST_F(CreateTicket, AFailingStatementLeavesNothingBehind) {
    // A NUL cannot be stored in a text column: the body is refused before any
    // database work, as a request that can never succeed (not one to retry).
    auto nul = post(R"({"subject":"nul","body":"before\u0000after"})", {key1}, op.token);
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(nul.body, R"({"error":"invalid_request"})");

    // The last write of the request fails: the ticket, its triage and its
    // journal row go with it.
    db.superuser().exec(
        "CREATE FUNCTION public.refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'audit refused'; END$$;"
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION public.refuse_audit()");
    auto failed = post(R"({"subject":"s","body":"b"})", {key1}, op.token);
    EXPECT_EQ(failed.status, 503);
    for (const char* table : {"tickets", "ticket_api_requests", "desk_triage", "audit_log"})
        EXPECT_EQ(count(table), "0") << table;

    db.superuser().exec("DROP TRIGGER refuse_audit ON audit_log");
    EXPECT_EQ(post(R"({"subject":"s","body":"b"})", {key1}, op.token).status, 201);
}

}  // namespace
}  // namespace qel::test
