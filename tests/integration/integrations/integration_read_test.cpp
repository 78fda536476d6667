// The integration read API and the OTLP findings export through their route
// handlers: what is refused before any database work, pages of each kind with
// credentials issued through the administration route, every refusal of the
// database function, the export of stored findings, the pages of a replaced
// function at every rule of the export, and both routes through the server
// binary over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integrations/administration.hpp"
#include "integrations/read_api.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"
#include "support/text_body.hpp"

namespace qel::integrations {
namespace {

using Handler = Task<core::Response> (*)(core::AppState, core::Request&);

// The read route serves the kind named by its path parameter; called directly like this, its
// answers carry no cache-control header, which the assets page test checks.
const Handler read_route = endpoint::endpoint<read_integration_records, endpoint::None{}>;
// NoStore is seen by the tests as exactly one "cache-control: no-store" header on a 200 export and
// none on a refused one.
const Handler export_route = endpoint::endpoint<export_findings_otlp, endpoint::None{}, endpoint::NoStore>;
// The administration route takes the company id as its path parameter and a company session as
// bearer; the fixture uses it to create, rotate and revoke integrations.
const Handler admin_route = endpoint::endpoint<administer_company_integrations, endpoint::Company{}, endpoint::NoStore>;

// Whole refusal bodies, compared exactly, so a test fails if any further detail appears in an
// answer.
const std::string unauthorized = R"({"error":"unauthorized"})";
const std::string forbidden = R"({"error":"forbidden"})";
const std::string invalid = R"({"error":"invalid_request"})";
const std::string unavailable = R"({"error":"service_unavailable"})";
// Sixty-four lower-case hex digits: "qeli_" followed by them has the accepted credential shape,
// while a change of case or of length by one makes it malformed.
const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A copy of a handler's response, so tests compare status, body and headers after the task has
// finished.
struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::vector<core::Header> headers;

    // Returns the first header of that name, or "" when there is none, so an absent header and an
    // empty value compare the same.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.name == name) return h.value;
        return "";
    }
    // Counts every header of that name, which lets a test prove a header is set once and not
    // duplicated.
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& h : headers) n += h.name == name;
        return n;
    }
};

// A GET of one of the read routes: `kind` empty for the export.
Answer get(test::Runtime& rt, const core::AppState& state, const std::string& kind, const std::string& query,
           const std::vector<core::Header>& headers) {
    // Built by hand with no router in between: method, target, path parameter and headers are all
    // the handler sees.
    core::Request request;
    request.method = "GET";
    // The target carries the query string, which the handler parses itself; kind "assets" with
    // query "?limit=1" gives "/integrations/v1/assets?limit=1".
    request.target = (kind.empty() ? "/integrations/v1/findings/export/otlp" : "/integrations/v1/" + kind) + query;
    // Only the read route has a path parameter, the kind; the export's path is fixed, so it gets
    // none.
    if (!kind.empty()) request.params.push_back(kind);
    request.headers = headers;
    // rt.run drives the handler's task to completion on the test runtime and returns its response.
    auto response = rt.run((kind.empty() ? export_route : read_route)(state, request));
    return {response.status, response.body, response.headers};
}

// One authorization header with exactly one space after "Bearer", the only spacing the malformed
// cases below do not break.
std::vector<core::Header> bearer(const std::string& credential) { return {{"authorization", "Bearer " + credential}}; }

// Every check here must finish without a database: the pool points at a port where nothing
// listens, so a 401 or 400 proves the refusal came before any query, while a 503 proves the
// request got that far.
TEST(IntegrationReadWithoutDatabase, FormAndLimitComeBeforeAnyDatabaseWork) {
    test::Runtime rt;
    // Nothing listens there: any database work answers 503.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), "postgresql://qel_app@127.0.0.1:1/none")};
    // A credential of the accepted form that was never issued.
    const std::string good = "qeli_" + digits;
    std::string upper = digits;
    // Index 3 of the hex part becomes 'F'; the length stays 64 but only lower-case hex is
    // accepted, so this credential is malformed.
    upper[3] = 'F';
    // Each header set must answer 401 with the unauthorized body: none or two headers, the
    // scheme's case, doubled or trailing spaces, upper-case hex, 63 or 65 digits, and a session
    // token in place of an integration credential.
    const std::vector<std::pair<std::string, std::vector<core::Header>>> malformed = {
        {"no header", {}},
        {"two headers", {{"authorization", "Bearer " + good}, {"authorization", "Bearer " + good}}},
        {"lower-case bearer", {{"authorization", "bearer " + good}}},
        {"two spaces", {{"authorization", "Bearer  " + good}}},
        {"trailing space", {{"authorization", "Bearer " + good + " "}}},
        {"upper-case hex", {{"authorization", "Bearer qeli_" + upper}}},
        {"63 digits", {{"authorization", "Bearer qeli_" + digits.substr(1)}}},
        {"65 digits", {{"authorization", "Bearer " + good + "0"}}},
        {"a session token", {{"authorization", "Bearer " + test::random_token()}}},
    };
    // An empty kind selects the export, so both routes are held to the same order of checks.
    for (const std::string kind : {"assets", ""}) {
        for (const auto& [name, headers] : malformed) {
            // The limits 0 and 101 are out of range, yet these malformed credentials still answer
            // 401, so the credential's form is judged before the limit's range.
            for (const std::string query : {"", "?limit=0", "?limit=101"}) {
                auto a = get(rt, state, kind, query, headers);
                EXPECT_EQ(a.status, 401) << kind << " " << name << query;
                EXPECT_EQ(a.body, unauthorized) << name;
            }
        }
        // With a well-formed credential the range check is reached: 0 and 101 fall outside 1 to
        // 100 and answer 400 invalid_request, while 1 and 100 below go on to the database and its
        // 503.
        for (const std::string query : {"?limit=0", "?limit=101"}) {
            auto a = get(rt, state, kind, query, bearer(good));
            EXPECT_EQ(a.status, 400) << kind << query;
            EXPECT_EQ(a.body, invalid) << kind << query;
        }
        // A well-formed credential reaches the database, which is not there.
        for (const std::string query : {"", "?limit=1", "?limit=100"})
            EXPECT_EQ(get(rt, state, kind, query, bearer(good)).status, 503) << kind << query;
        // The query string is read before the credential is looked at.
        const std::string id = digits.substr(0, 32);
        // None of these parses as a query: a word as limit, an empty limit, 4294967296 (one past
        // the largest 32-bit unsigned value), a repeated after, an unknown cursor field and an
        // empty target.
        const std::vector<std::string> bad_queries = {
            "?limit=abc", "?limit=", "?limit=4294967296", "?after=" + id + "&after=" + id, "?cursor=x", "?target="};
        for (const auto& query : bad_queries) {
            // No authorization header at all, yet the answer is 400 rather than 401: the query
            // string is parsed before the credential is looked at.
            auto a = get(rt, state, kind, query, {});
            EXPECT_EQ(a.status, 400) << kind << query;
            // A text/plain body with the parser's message marks the query parser's own refusal,
            // unlike the JSON invalid_request body of a limit out of range.
            EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8") << query;
            EXPECT_EQ(a.body.rfind("Failed to deserialize query string: ", 0), 0u) << query << a.body;
        }
    }
}

// Each test gets a test database holding two tenants and three assets: one in a group, one in no
// group, one of the other tenant; the handlers' pool and the owner connection used for seeding
// reach the same database.
class IntegrationReadTest : public ::testing::Test {
protected:
    test::TestDatabase db;
    test::Runtime rt{3};
    // No session in the state; the pool uses db.url(), so the handlers read what the owner seeded.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    std::string company;
    std::string other;
    std::string admin;
    std::string group;
    // Fixed ids so expected bodies can be written out and their order known: a1 sorts before a2,
    // which the paging checks rely on.
    std::string grouped_asset = "00000000-0000-4000-8000-0000000000a1";
    std::string plain_asset = "00000000-0000-4000-8000-0000000000a2";
    std::string foreign_asset = "00000000-0000-4000-8000-0000000000a3";

    void SetUp() override {
        // create_tenant returns the new tenant's id; company is the tenant whose admin issues
        // integrations by default.
        company = db.owner().scalar("SELECT control_plane_admin.create_tenant('Acme Ltd')");
        other = db.owner().scalar("SELECT control_plane_admin.create_tenant('Other Co')");
        // admin holds the raw session token of an active company_admin of company.
        admin = member(company);
        // RETURNING id hands back the group id the database chose.
        group = as_tenant(company, "INSERT INTO asset_groups(tenant_id) VALUES('" + company + "') RETURNING id");
        // grouped_asset gets a status and an inventory holding "secret"; later pages are checked
        // to contain no "secret", so inventory never reaches an integration.
        as_tenant(company, "INSERT INTO assets(id,tenant_id,group_id,hostname,os_family,status,inventory) VALUES('" +
                               grouped_asset + "','" + company + "','" + group + "','alpha','windows','online'," +
                               "'{\"secret\":1}') RETURNING id");
        // No status is given, so the column's default applies, which the assets page shows as
        // "pending".
        as_tenant(company, "INSERT INTO assets(id,tenant_id,hostname,os_family) VALUES('" + plain_asset + "','" +
                               company + "','beta','linux') RETURNING id");
        // foreign_asset belongs to other and must never show up in company's pages.
        as_tenant(other, "INSERT INTO assets(id,tenant_id,hostname,os_family) VALUES('" + foreign_asset + "','" +
                             other + "','theirs','macos') RETURNING id");
    }

    // Runs one statement as the owner with app.tenant_id set to tenant and returns its single
    // value; set_config with true makes the setting local, so COMMIT ends it and later owner
    // statements run without it.
    std::string as_tenant(const std::string& tenant, const std::string& sql) {
        auto& owner = db.owner();
        owner.exec("BEGIN; SELECT set_config('app.tenant_id','" + tenant + "',true)");
        std::string value = owner.scalar(sql);
        owner.exec("COMMIT");
        return value;
    }

    // Makes a new principal an active company_admin of `of` and issues it a one-hour session
    // stored only as the SHA-256 of the token; the raw token is returned for use as a bearer.
    std::string member(const std::string& of) {
        const std::string principal = db.owner().scalar("SELECT control_plane_admin.create_principal('Pat')");
        db.owner().exec("SELECT control_plane_admin.set_company_membership('" + of + "', '" + principal +
                        "', 'company_admin', 'active')");
        const std::string token = test::random_token();
        db.owner().exec("SELECT control_plane_admin.issue_company_session('" + principal + "', sha256(convert_to('" +
                        token + "', 'UTF8')), interval '1 hour', statement_timestamp())");
        return token;
    }

    // A created integration's id and its raw credential, taken from the create answer.
    struct Issued {
        std::string id;
        std::string credential;
    };

    // Reads a string member out of an answer by finding `"name":"` and taking the text up to the
    // next double quote; returns "" when the member is absent.
    static std::string member_of(const std::string& json, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const auto at = json.find(key);
        if (at == std::string::npos) return "";
        const auto start = at + key.size();
        return json.substr(start, json.find('"', start) - start);
    }

    // Posts a JSON command to the administration route for company `of` (company when empty) as
    // `token` (admin when empty).
    Answer command(const std::string& body, const std::string& of = "", const std::string& token = "") {
        test::TextBody text;
        text.text = body;
        core::Request request;
        request.method = "POST";
        request.params.push_back(of.empty() ? company : of);
        request.headers = {{"authorization", "Bearer " + (token.empty() ? admin : token)},
                           {"content-type", "application/json"}};
        // The request holds only a pointer to text, which stays alive until rt.run has finished
        // the handler.
        request.body = &text;
        auto response = rt.run(admin_route(state, request));
        return {response.status, response.body, response.headers};
    }

    // A new integration of the company with these scopes (and group), through the administration route.
    Issued issue(const std::string& scopes, const std::string& group_id = "", const std::string& of = "",
                 const std::string& token = "") {
        // The id is chosen before the create command, which carries it; the database only supplies
        // a random uuid.
        const std::string id = db.owner().scalar("SELECT gen_random_uuid()");
        // With group_id the integration is bound to that asset group; the audience literal is what
        // the read function later receives as its second argument.
        auto a = command(R"({"action":"create","id":")" + id + R"(","name":"Sync","scopes":)" + scopes +
                             (group_id.empty() ? "" : R"(,"group_id":")" + group_id + "\"") +
                             R"(,"audience":"qel-integrations-v1"})",
                         of, token);
        // EXPECT rather than ASSERT: a failed create still returns, with an empty credential that
        // makes the test's later reads fail too.
        EXPECT_EQ(a.status, 200) << a.body;
        return {id, member_of(a.body, "credential")};
    }

    // A GET of a read route as the given credential.
    Answer read(const std::string& credential, const std::string& kind, const std::string& query = "") {
        return get(rt, state, kind, query, bearer(credential));
    }

    // Inserts a finding of tenant; signal and detected_at are spliced in as SQL expressions, so
    // callers pass quoted literals or calls; the reason "secret reason" must never appear in a
    // page.
    std::string seed_finding(const std::string& tenant, const std::string& id, const std::string& asset,
                             const std::string& signal, const std::string& severity, const std::string& detected_at) {
        return as_tenant(tenant,
                         "INSERT INTO findings(id,tenant_id,asset_id,signal,severity,reason,detected_at,value) "
                         "VALUES('" +
                             id + "','" + tenant + "','" + asset + "'," + signal + ",'" + severity +
                             "','secret reason'," + detected_at + ",0.5) RETURNING id");
    }

    // Inserts a high-severity ticket on asset with the body "secret body" and returns the number
    // the database gives it, which the tickets page lists.
    std::string seed_ticket(const std::string& tenant, const std::string& id, const std::string& asset) {
        return as_tenant(tenant, "INSERT INTO tickets(id,tenant_id,source,subject,body,asset_id,severity) VALUES('" +
                                     id + "','" + tenant + "','api','subject','secret body','" + asset +
                                     "','high') RETURNING number");
    }

    // Replaces the read function by a double with the same arguments.
    void replace(const std::string& body) {
        // The read function's signature: credential digest, audience, kind, target, after and
        // limit, read as $1 to $6 by the recording double.
        const std::string args = "bytea, text, text, uuid, uuid, integer";
        // Drops and recreates the function with the same signature as SECURITY DEFINER with a
        // fixed search_path; the grant to qel_app is made again because the drop removes it.
        db.owner().exec("DROP FUNCTION control_plane_private.integration_read(" + args +
                        ");"
                        "CREATE FUNCTION control_plane_private.integration_read(" +
                        args +
                        ") RETURNS jsonb LANGUAGE plpgsql SECURITY DEFINER "
                        "SET search_path = pg_catalog, pg_temp AS $f$ BEGIN " +
                        body + " END $f$; GRANT EXECUTE ON FUNCTION control_plane_private.integration_read(" + args +
                        ") TO qel_app;");
    }
};

// Pages of assets, findings and tickets in id order with cursor, target and group, and nothing of
// the other tenant or of any column marked "secret".
TEST_F(IntegrationReadTest, PagesOfEachKindWithinTheGrant) {
    // all may read every kind across the company; grouped may read assets of one group only.
    const auto all = issue(R"(["assets:read","findings:read","tickets:read"])");
    const auto grouped = issue(R"(["assets:read"])", group);
    const std::string f1 = "00000000-0000-4000-8000-0000000000f1";
    const std::string f2 = "00000000-0000-4000-8000-0000000000f2";
    const std::string f3 = "00000000-0000-4000-8000-0000000000f3";
    // f1 and f3 lie on grouped_asset and f2 on plain_asset; the other tenant's finding has the
    // signal "theirs", so a leak would show in a body.
    seed_finding(company, f1, grouped_asset, "'cpu'", "warn", "statement_timestamp()");
    seed_finding(company, f2, plain_asset, "'disk'", "info", "statement_timestamp()");
    seed_finding(company, f3, grouped_asset, "'ram'", "critical", "statement_timestamp()");
    seed_finding(other, "00000000-0000-4000-8000-0000000000f4", foreign_asset, "'theirs'", "warn",
                 "statement_timestamp()");
    const std::string t1 = "00000000-0000-4000-8000-0000000000c1";
    const std::string t2 = "00000000-0000-4000-8000-0000000000c2";
    // Ticket numbers come from the database and are read back to write the expected body.
    const std::string n1 = seed_ticket(company, t1, grouped_asset);
    const std::string n2 = seed_ticket(company, t2, plain_asset);
    seed_ticket(other, "00000000-0000-4000-8000-0000000000c3", foreign_asset);

    // Assets: exactly the documented fields, in id order, 50 by default.
    const std::string alpha =
        R"({"hostname":"alpha","id":")" + grouped_asset + R"(","os_family":"windows","status":"online"})";
    // beta's status is "pending", the default its insert left in place.
    const std::string beta =
        R"({"hostname":"beta","id":")" + plain_asset + R"(","os_family":"linux","status":"pending"})";
    // Both assets fit in the default page of 50, so next_cursor is null.
    auto assets = read(all.credential, "assets");
    ASSERT_EQ(assets.status, 200) << assets.body;
    EXPECT_EQ(assets.header("content-type"), "application/json");
    EXPECT_EQ(assets.count("cache-control"), 0u);  // the router-wide layer sets it
    // tenant_id is company's id, taken from the credential, since the request names no tenant.
    EXPECT_EQ(assets.body, R"({"api_version":"1","items":[)" + alpha + "," + beta + R"(],"next_cursor":null,)" +
                               R"("tenant_id":")" + company + R"("})");
    // Page by page with the cursor.
    auto first = read(all.credential, "assets", "?limit=1");
    // With limit=1 the cursor is the id of the page's last item, grouped_asset, because more items
    // follow.
    EXPECT_EQ(first.body, R"({"api_version":"1","items":[)" + alpha + R"(],"next_cursor":")" + grouped_asset +
                              R"(","tenant_id":")" + company + R"("})");
    // after resumes past the cursor: the second page holds beta and, with nothing left, the cursor
    // is null again.
    auto second = read(all.credential, "assets", "?limit=1&after=" + grouped_asset);
    EXPECT_EQ(second.body,
              R"({"api_version":"1","items":[)" + beta + R"(],"next_cursor":null,"tenant_id":")" + company + R"("})");
    // target selects one asset by id and returns it as a one-item page.
    EXPECT_EQ(read(all.credential, "assets", "?target=" + plain_asset).body,
              R"({"api_version":"1","items":[)" + beta + R"(],"next_cursor":null,"tenant_id":")" + company + R"("})");
    // A group narrows the assets; another tenant's asset is never found.
    EXPECT_EQ(read(grouped.credential, "assets").body,
              R"({"api_version":"1","items":[)" + alpha + R"(],"next_cursor":null,"tenant_id":")" + company + R"("})");
    // Targeting an asset outside the credential's group answers 200 with no items, not a refusal.
    EXPECT_NE(read(grouped.credential, "assets", "?target=" + plain_asset).body.find(R"("items":[])"),
              std::string::npos);
    // For each kind, a foreign target gives an empty page, and a full page of 100 holds no
    // "theirs", no id of the other tenant, and no inventory, reason or ticket body marked
    // "secret".
    for (const std::string kind : {"assets", "findings", "tickets"}) {
        auto foreign = read(all.credential, kind, "?target=" + foreign_asset);
        EXPECT_EQ(foreign.status, 200) << kind;
        EXPECT_NE(foreign.body.find(R"("items":[],"next_cursor":null)"), std::string::npos) << foreign.body;
        auto whole = read(all.credential, kind, "?limit=100");
        EXPECT_EQ(whole.body.find("theirs"), std::string::npos) << whole.body;
        EXPECT_EQ(whole.body.find(other), std::string::npos) << whole.body;
        EXPECT_EQ(whole.body.find("secret"), std::string::npos) << whole.body;
    }

    // Findings of one asset, paged; only the documented fields.
    auto findings = read(all.credential, "findings", "?target=" + grouped_asset + "&limit=1");
    // ASSERT stops here because the key check below hands the body to the database as jsonb and
    // needs a page to parse.
    ASSERT_EQ(findings.status, 200) << findings.body;
    // The cursor is f1, the one item returned; f2 lies on another asset, so it is absent from the
    // page.
    EXPECT_NE(findings.body.find(R"("next_cursor":")" + f1 + "\""), std::string::npos) << findings.body;
    EXPECT_NE(findings.body.find(R"("id":")" + f1 + "\""), std::string::npos);
    EXPECT_EQ(findings.body.find(f2), std::string::npos);
    // The owner parses the page as jsonb and lists the first item's keys in order, showing that
    // reason and value are never sent.
    EXPECT_EQ(db.owner().scalar("SELECT string_agg(k, ',' ORDER BY k) FROM jsonb_object_keys(('" + findings.body +
                                "'::jsonb)->'items'->0) k"),
              "asset_id,detected_at,id,observed_at_unix_ms,severity,signal");
    // Resuming after f1 yields f3, the remaining finding of grouped_asset, with a null cursor.
    auto rest = read(all.credential, "findings", "?target=" + grouped_asset + "&after=" + f1);
    EXPECT_NE(rest.body.find(R"("id":")" + f3 + "\""), std::string::npos) << rest.body;
    EXPECT_NE(rest.body.find(R"("next_cursor":null)"), std::string::npos) << rest.body;
    EXPECT_EQ(rest.body.find(f1), std::string::npos);

    // Tickets: id, number, asset, status and severity.
    auto tickets = read(all.credential, "tickets");
    // Both tickets carry their numbers and the default status "new"; subject and body are not
    // sent.
    EXPECT_EQ(tickets.body, R"({"api_version":"1","items":[{"asset_id":")" + grouped_asset + R"(","id":")" + t1 +
                                R"(","number":)" + n1 + R"(,"severity":"high","status":"new"},{"asset_id":")" +
                                plain_asset + R"(","id":")" + t2 + R"(","number":)" + n2 +
                                R"(,"severity":"high","status":"new"}],"next_cursor":null,"tenant_id":")" + company +
                                R"("})");
    // A target narrows tickets to that asset's: t2 appears, t1 does not.
    EXPECT_NE(read(all.credential, "tickets", "?target=" + plain_asset).body.find(t2), std::string::npos);
    EXPECT_EQ(read(all.credential, "tickets", "?target=" + plain_asset).body.find(t1), std::string::npos);
}

// An integration bound to a group reads the findings and tickets of that
// group's assets only; a ticket without an asset belongs to no group. Without
// a group the whole company is read.
TEST_F(IntegrationReadTest, TheGroupBoundsEveryKind) {
    // A second group holding asset2, so a grouped credential must leave out another group's assets
    // and not merely assets of no group.
    const std::string group2 =
        as_tenant(company, "INSERT INTO asset_groups(tenant_id) VALUES('" + company + "') RETURNING id");
    const std::string asset2 = "00000000-0000-4000-8000-0000000000b2";
    as_tenant(company, "INSERT INTO assets(id,tenant_id,group_id,hostname,os_family) VALUES('" + asset2 + "','" +
                           company + "','" + group2 + "','gamma','linux') RETURNING id");
    const std::string f_g1 = "00000000-0000-4000-8000-0000000000f1";    // on the group's asset
    const std::string f_g2 = "00000000-0000-4000-8000-0000000000f2";    // on the other group's asset
    const std::string f_none = "00000000-0000-4000-8000-0000000000f3";  // on an asset of no group
    seed_finding(company, f_g1, grouped_asset, "'in group'", "warn", "statement_timestamp()");
    seed_finding(company, f_g2, asset2, "'other group'", "critical", "statement_timestamp()");
    seed_finding(company, f_none, plain_asset, "'no group'", "info", "statement_timestamp()");
    const std::string t_g1 = "00000000-0000-4000-8000-0000000000c1";
    const std::string t_g2 = "00000000-0000-4000-8000-0000000000c2";
    const std::string t_none = "00000000-0000-4000-8000-0000000000c3";
    const std::string t_assetless = "00000000-0000-4000-8000-0000000000c4";
    seed_ticket(company, t_g1, grouped_asset);
    seed_ticket(company, t_g2, asset2);
    seed_ticket(company, t_none, plain_asset);
    as_tenant(company, "INSERT INTO tickets(id,tenant_id,source,subject,body,severity) VALUES('" + t_assetless + "','" +
                           company + "','api','subject','body','high') RETURNING number");

    const std::string scopes = R"(["assets:read","findings:read","tickets:read"])";
    const auto grouped = issue(scopes, group);
    const auto whole = issue(scopes);
    // Each case is checked against all of these ids: the listed ones must appear in the answer and
    // the rest must not.
    const std::vector<std::string> every = {grouped_asset, asset2, plain_asset, f_g1,   f_g2,
                                            f_none,        t_g1,   t_g2,        t_none, t_assetless};
    // Asset ids count as seen in finding, ticket and export answers because their items carry
    // asset_id; the assetless ticket appears only for the whole company.
    struct Case {
        std::string credential;
        std::string kind;  // "" for the OTLP export
        std::string target;
        std::vector<std::string> seen;  // of `every`, the ids the answer holds
    };
    const std::vector<Case> cases = {
        {grouped.credential, "assets", "", {grouped_asset}},
        {grouped.credential, "assets", asset2, {}},
        {grouped.credential, "findings", "", {grouped_asset, f_g1}},
        {grouped.credential, "findings", grouped_asset, {grouped_asset, f_g1}},
        {grouped.credential, "findings", asset2, {}},
        {grouped.credential, "findings", plain_asset, {}},
        {grouped.credential, "tickets", "", {grouped_asset, t_g1}},
        {grouped.credential, "tickets", grouped_asset, {grouped_asset, t_g1}},
        {grouped.credential, "tickets", asset2, {}},
        {grouped.credential, "", "", {grouped_asset, f_g1}},
        {grouped.credential, "", asset2, {}},
        {whole.credential, "assets", "", {grouped_asset, asset2, plain_asset}},
        {whole.credential, "findings", "", {grouped_asset, asset2, plain_asset, f_g1, f_g2, f_none}},
        {whole.credential, "findings", asset2, {asset2, f_g2}},
        {whole.credential, "tickets", "", {grouped_asset, asset2, plain_asset, t_g1, t_g2, t_none, t_assetless}},
        {whole.credential, "tickets", asset2, {asset2, t_g2}},
        {whole.credential, "", "", {grouped_asset, asset2, plain_asset, f_g1, f_g2, f_none}},
    };
    for (const auto& c : cases) {
        // Label for failure messages, naming the credential, the route and the target.
        const std::string label = (c.credential == grouped.credential ? "group " : "company ") +
                                  (c.kind.empty() ? "export" : c.kind) + " target=" + c.target;
        // An empty target sends no query string at all, so the default page applies.
        auto a = get(rt, state, c.kind, c.target.empty() ? "" : "?target=" + c.target, bearer(c.credential));
        ASSERT_EQ(a.status, 200) << label << " " << a.body;
        for (const auto& id : every) {
            // Whether this id is one the case lists, which its presence in the body must match.
            const bool expected = std::find(c.seen.begin(), c.seen.end(), id) != c.seen.end();
            EXPECT_EQ(a.body.find(id) != std::string::npos, expected) << label << " " << id << " " << a.body;
        }
    }
}

// Refusals decided by the database: scope, kind, unissued, expired, rotated and revoked
// credentials, and one tenant's credential kept to its tenant.
TEST_F(IntegrationReadTest, CredentialsTheDatabaseRefuses) {
    const auto assets_only = issue(R"(["assets:read"])");
    EXPECT_EQ(read(assets_only.credential, "assets").status, 200);
    // Missing scope; an unknown kind; a well-formed credential never issued.
    EXPECT_EQ(read(assets_only.credential, "findings").body, forbidden);
    // A missing scope answers 403 forbidden, not 400 or 401.
    EXPECT_EQ(read(assets_only.credential, "tickets").body, forbidden);
    // The export needs findings:read as well, so an assets-only credential is refused there too.
    EXPECT_EQ(get(rt, state, "", "", bearer(assets_only.credential)).body, forbidden);
    // An unknown kind answers 400 invalid_request for a valid credential.
    EXPECT_EQ(read(assets_only.credential, "devices").status, 400);
    EXPECT_EQ(read(assets_only.credential, "devices").body, invalid);
    // Kinds are matched by case: "Assets" is as unknown as "devices".
    EXPECT_EQ(read(assets_only.credential, "Assets").body, invalid);
    // A well-formed credential never issued is 403, not 401; with it even an unknown kind answers
    // forbidden, so the credential is judged before the kind.
    EXPECT_EQ(read("qeli_" + digits, "assets").body, forbidden);
    EXPECT_EQ(read("qeli_" + digits, "devices").body, forbidden);

    // Expiry: the owner moves it into the past.
    const auto expiring = issue(R"(["assets:read"])");
    EXPECT_EQ(read(expiring.credential, "assets").status, 200);
    // issued_at moves back an hour along with the expiry, keeping it before the new expires_at one
    // second in the past.
    db.owner().exec(
        "UPDATE control_plane_private.integration_credentials SET issued_at = issued_at - interval '1 hour', "
        "expires_at = statement_timestamp() - interval '1 second' WHERE digest = sha256(convert_to('" +
        expiring.credential + "', 'UTF8'))");
    EXPECT_EQ(read(expiring.credential, "assets").body, forbidden);

    // Rotation stops the old credential at once; revocation stops every one.
    const auto rotating = issue(R"(["assets:read"])");
    // A new integration is at revision 1; rotation returns a new credential and takes it to 2, the
    // revision revoke then expects.
    auto rotated = command(R"({"action":"rotate","id":")" + rotating.id + R"(","expected_revision":1})");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string fresh = member_of(rotated.body, "credential");
    EXPECT_EQ(read(rotating.credential, "assets").body, forbidden);
    EXPECT_EQ(read(fresh, "assets").status, 200);
    ASSERT_EQ(command(R"({"action":"revoke","id":")" + rotating.id + R"(","expected_revision":2})").status, 200);
    EXPECT_EQ(read(fresh, "assets").body, forbidden);

    // Another company's credential reads that company only.
    const auto theirs = issue(R"(["assets:read"])", "", other, member(other));
    auto page = read(theirs.credential, "assets");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(foreign_asset), std::string::npos);
    EXPECT_EQ(page.body.find(grouped_asset), std::string::npos);
    // The page names other as its tenant; four issues and one rotation leave five credential rows,
    // so the reads added none.
    EXPECT_NE(page.body.find(other), std::string::npos);
    // Nothing was written by any read.
    EXPECT_EQ(db.owner().scalar("SELECT count(*) FROM control_plane_private.integration_credentials"), "5");
}

// The OTLP body built from stored findings, its headers, paging through x-qel-next-cursor and an
// empty page.
TEST_F(IntegrationReadTest, ExportsStoredFindings) {
    // findings:read alone is enough for the export.
    const auto reader = issue(R"(["findings:read"])");
    const std::string f1 = "00000000-0000-4000-8000-0000000000f1";
    const std::string f2 = "00000000-0000-4000-8000-0000000000f2";
    // A capture time of 0 and a signal holding control characters are cleaned at the source.
    seed_finding(company, f1, grouped_asset, "'cpu.load'", "warn", "'2026-01-02 03:04:05.678+00'");
    // f2's signal is "disk", a line feed, "full" and 70 two-byte 'é', 151 bytes in all, and its
    // detected time is 0.
    seed_finding(company, f2, plain_asset, "E'disk\\nfull' || repeat('é', 70)", "critical", "to_timestamp(0)");
    // The expected signal: three bytes take the line feed's place, then 'é' is added two bytes at
    // a time while the total stays within 128, ending at 127 bytes (11 + 2 × 58), so no character
    // is split.
    std::string cleaned =
        "disk\xEF\xBF\xBD"
        "full";
    while (cleaned.size() + 2 <= 128) cleaned += "é";

    // An empty kind sends the request to the export route.
    auto a = get(rt, state, "", "", bearer(reader.credential));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("content-type"), "application/json");
    // Exactly one cache-control, from NoStore, on a 200 export.
    EXPECT_EQ(a.count("cache-control"), 1u);
    EXPECT_EQ(a.header("cache-control"), "no-store");
    // A page that holds every finding has no next page, so the cursor header is absent.
    EXPECT_EQ(a.count("x-qel-next-cursor"), 0u);
    // One resource naming the service and tenant, one gauge whose points are the findings in id
    // order; asInt is the severity number (warn 1, critical 2), timeUnixNano is the time in ms
    // times 1,000,000, and f2's time 0 is exported as 1 ms, "1000000".
    EXPECT_EQ(
        a.body,
        R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"qel-control-plane"}},)"
        R"({"key":"qel.tenant.id","value":{"stringValue":")" +
            company +
            R"("}}]},"scopeMetrics":[{"metrics":[{"description":"Recorded finding severity: info=0, warn=1, )"
            R"(critical=2. Not a current device-health attestation.","gauge":{"dataPoints":[)"
            R"({"asInt":"1","attributes":[{"key":"qel.finding.id","value":{"stringValue":")" +
            f1 + R"("}},{"key":"qel.asset.id","value":{"stringValue":")" + grouped_asset +
            R"("}},{"key":"qel.signal","value":{"stringValue":"cpu.load"}}],"timeUnixNano":"1767323045678000000"},)"
            R"({"asInt":"2","attributes":[{"key":"qel.finding.id","value":{"stringValue":")" +
            f2 + R"("}},{"key":"qel.asset.id","value":{"stringValue":")" + plain_asset +
            R"("}},{"key":"qel.signal","value":{"stringValue":")" + cleaned +
            R"("}}],"timeUnixNano":"1000000"}]},"name":"qel.finding.severity","unit":"1"}],)"
            R"("scope":{"name":"qel.integrations","version":"1"}}]}]})");

    // limit=1: the next page's cursor in the header.
    auto paged = get(rt, state, "", "?limit=1", bearer(reader.credential));
    // ASSERT here, as the cursor checks below mean nothing for a refused page.
    ASSERT_EQ(paged.status, 200) << paged.body;
    // The export gives the cursor in a header, here f1, the last id of the one-point page.
    EXPECT_EQ(paged.header("x-qel-next-cursor"), f1);
    EXPECT_EQ(paged.body.find(f2), std::string::npos);
    // The page after f1 holds f2 and, being the last, no cursor header.
    auto last = get(rt, state, "", "?limit=1&after=" + f1, bearer(reader.credential));
    EXPECT_EQ(last.count("x-qel-next-cursor"), 0u);
    EXPECT_NE(last.body.find(f2), std::string::npos);

    // An empty page: no points, resource and scope still there.
    auto empty = get(rt, state, "", "?target=" + foreign_asset, bearer(reader.credential));
    // Targeting a foreign asset is allowed and simply yields no points.
    ASSERT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find(R"("gauge":{"dataPoints":[]})"), std::string::npos) << empty.body;
    EXPECT_NE(empty.body.find(R"("scope":{"name":"qel.integrations","version":"1"})"), std::string::npos);
    // The resource still names company as tenant though no point was found.
    EXPECT_NE(empty.body.find(company), std::string::npos);
    // A wrong credential: 401 exactly as on the read route.
    EXPECT_EQ(get(rt, state, "", "", bearer("qeli_" + digits.substr(1))).body, unauthorized);
}

// Every rule the export holds a page to, run against doubles of the read function that return
// hand-built pages.
TEST_F(IntegrationReadTest, PagesOfAReplacedFunction) {
    struct Case {
        std::string name;
        std::string sql;       // the function's body
        std::uint16_t status;  // of the export
        std::string expected;  // a part of the export's body
        std::string cursor;    // the export's x-qel-next-cursor, "" for none
    };
    // A RETURN of a page of tenant 'T' with one item; extra appends further members such as
    // next_cursor.
    auto page = [](const std::string& item, const std::string& extra = "") {
        return "RETURN jsonb_build_object('tenant_id', 'T', 'items', jsonb_build_array(" + item + ")" + extra + ");";
    };
    auto finding = [](const std::string& id, const std::string& asset, const std::string& signal,
                      const std::string& severity, const std::string& ms) {
        return "jsonb_build_object('id', " + id + ", 'asset_id', " + asset + ", 'signal', " + signal +
               ", 'severity', " + severity + ", 'observed_at_unix_ms', " + ms + ")";
    };
    // A finding valid in every field except the named one, which gets value; the others are id
    // 'f', asset 'a', signal 's', severity warn and time 5 ms.
    auto good = [&](const std::string& field, const std::string& value) {
        return finding(field == "id" ? value : "'f'", field == "asset_id" ? value : "'a'",
                       field == "signal" ? value : "'s'", field == "severity" ? value : "'warn'",
                       field == "ms" ? value : "5");
    };
    // 9223372036854 ms is the largest whose nanoseconds, 9223372036854000000, fit a signed 64-bit
    // integer; one ms more answers 503. Times must be positive whole numbers: 0, -5, 1.5 and
    // 1000.0 are refused, unlike a stored time 0, which the read function turns into 1.
    const Case cases[] = {
        {"largest time", page(good("ms", "9223372036854")), 200, R"("timeUnixNano":"9223372036854000000")", ""},
        {"time 1", page(good("ms", "1")), 200, R"("timeUnixNano":"1000000")", ""},
        {"128-byte id", page(good("id", "repeat('i', 128)")), 200, "\"" + std::string(128, 'i') + "\"", ""},
        {"empty asset id", page(good("asset_id", "''")), 200, R"({"stringValue":""})", ""},
        {"a string cursor", page(good("ms", "5"), ", 'next_cursor', 'abc'"), 200, R"("asInt":"1")", "abc"},
        {"a numeric cursor", page(good("ms", "5"), ", 'next_cursor', 7"), 200, R"("asInt":"1")", ""},
        {"time 0", page(good("ms", "0")), 503, unavailable, ""},
        {"time -5", page(good("ms", "-5")), 503, unavailable, ""},
        {"time 1.5", page(good("ms", "1.5")), 503, unavailable, ""},
        {"time 1000.0", page(good("ms", "1000.0")), 503, unavailable, ""},
        {"time past the largest", page(good("ms", "9223372036855")), 503, unavailable, ""},
        {"severity Info", page(good("severity", "'Info'")), 503, unavailable, ""},
        {"severity error", page(good("severity", "'error'")), 503, unavailable, ""},
        {"129-byte id", page(good("id", "repeat('i', 129)")), 503, unavailable, ""},
        {"signal with a line feed", page(good("signal", "E'a\\nb'")), 503, unavailable, ""},
        {"signal with U+0085", page(good("signal", "'a' || chr(133)")), 503, unavailable, ""},
        {"tenant missing", "RETURN jsonb_build_object('items', '[]'::jsonb);", 503, unavailable, ""},
        {"tenant a number", "RETURN jsonb_build_object('tenant_id', 5, 'items', '[]'::jsonb);", 503, unavailable, ""},
        {"101 items",
         "RETURN jsonb_build_object('tenant_id', 'T', 'items', (SELECT jsonb_agg(" + good("ms", "5") +
             ") FROM generate_series(1, 101)));",
         503, unavailable, ""},
        {"a cursor with a control byte", page(good("ms", "5"), ", 'next_cursor', E'a\\nb'"), 500, unavailable, ""},
        {"a cursor with DEL", page(good("ms", "5"), ", 'next_cursor', 'a' || chr(127)"), 500, unavailable, ""},
    };
    // Never issued, but the doubles ignore their arguments, so every case reaches the export's
    // checks.
    const std::string credential = "qeli_" + digits;
    for (const auto& c : cases) {
        // Severity must be a lower-case name, ids at most 128 bytes, signals free of line feeds
        // and U+0085, tenant_id a string, items at most 100; a numeric cursor is dropped, and a
        // string cursor holding a control byte or DEL answers 500.
        replace(c.sql);
        // New connections: a connection's cached statement would refuse the replaced function.
        core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
        // The export through the new pool, so the replaced function is the one called.
        auto a = get(rt, fresh, "", "", bearer(credential));
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_NE(a.body.find(c.expected), std::string::npos) << c.name << ": " << a.body;
        EXPECT_EQ(a.header("x-qel-next-cursor"), c.cursor) << c.name;
        // cache-control appears only on a 200; the same page on the read route then answers 200,
        // as that route checks none of these rules.
        EXPECT_EQ(a.count("cache-control"), c.status == 200 ? 1u : 0u) << c.name;
        // The read route passes every one of them through.
        EXPECT_EQ(get(rt, fresh, "findings", "", bearer(credential)).status, 200) << c.name;
    }
}

// How each error or result of the read function becomes a status and body, and which arguments the
// routes pass it.
TEST_F(IntegrationReadTest, EveryDatabaseFailureHasItsStatus) {
    const std::string credential = "qeli_" + digits;
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string answer;
    };
    // A function body raising the given SQLSTATE.
    auto raise = [](const std::string& code) { return "RAISE EXCEPTION 'no' USING ERRCODE = '" + code + "';"; };
    // 42501 gives 403, 23505 gives 409, 22023, 23514, 23503 and 23502 give 400, 54000 gives 429;
    // 22P02, P0001, a NULL result and a result with a string of 1,048,577 characters give 503.
    const Case cases[] = {
        {raise("42501"), 403, forbidden},
        {raise("23505"), 409, R"({"error":"idempotency_conflict"})"},
        {raise("22023"), 400, invalid},
        {raise("23514"), 400, invalid},
        {raise("23503"), 400, invalid},
        {raise("23502"), 400, invalid},
        {raise("54000"), 429, R"({"error":"rate_limited"})"},
        {raise("22P02"), 503, unavailable},
        {raise("P0001"), 503, unavailable},
        {"RETURN NULL;", 503, unavailable},
        {"RETURN jsonb_build_object('blob', repeat('x', 1048577));", 503, unavailable},
    };
    for (const auto& c : cases) {
        replace(c.body);
        core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
        // Both routes share this mapping, so each case is run on each.
        for (const std::string kind : {"assets", ""}) {
            auto a = get(rt, fresh, kind, "", bearer(credential));
            EXPECT_EQ(a.status, c.status) << kind << " " << c.body;
            EXPECT_EQ(a.body, c.answer) << kind << " " << c.body;
        }
    }
    // What the function receives: the digest, the audience literal, the kind as
    // written, NULL, NULL and 50 without a query; the page is answered as read.
    replace(
        "RETURN jsonb_build_object('digest', encode($1, 'hex'), 'audience', $2, 'kind', $3, 'target', $4, "
        "'after', $5, 'limit', $6, 'tenant', current_setting('app.tenant_id', true));");
    // A new pool again, as the function has just been replaced.
    core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    // The expected first argument: the hex SHA-256 of the credential's UTF-8 bytes, so the raw
    // credential is never sent to the function.
    const std::string hashed =
        db.owner().scalar("SELECT encode(sha256(convert_to('" + credential + "', 'UTF8')), 'hex')");
    // "devices" reaches the function unchanged and its JSON is answered as it came; target and
    // after are NULL, limit 50, and app.tenant_id is unset during the call.
    EXPECT_EQ(get(rt, fresh, "devices", "", bearer(credential)).body,
              R"({"after":null,"audience":"qel-integrations-v1","digest":")" + hashed +
                  R"(","kind":"devices","limit":50,"target":null,"tenant":null})");
    // The path parameter arrives percent-decoded, "a%20b" as "a b"; target, after and limit come
    // from the query.
    EXPECT_EQ(
        get(rt, fresh, "a%20b", "?target=" + grouped_asset + "&after=" + plain_asset + "&limit=100", bearer(credential))
            .body,
        R"({"after":")" + plain_asset + R"(","audience":"qel-integrations-v1","digest":")" + hashed +
            R"(","kind":"a b","limit":100,"target":")" + grouped_asset + R"(","tenant":null})");
    // The export asks for findings.
    replace(
        "IF $3 <> 'findings' THEN RAISE EXCEPTION 'no' USING ERRCODE = '22023'; END IF; "
        "RETURN jsonb_build_object('tenant_id', 'T', 'items', '[]'::jsonb);");
    // The double refuses any kind but findings with 22023, which would answer 400, so a 200 shows
    // the export asks for findings.
    core::AppState again{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(get(rt, again, "", "", bearer(credential)).status, 200);
}

// Both routes through the server binary and its router, with each HTTP version.
TEST_F(IntegrationReadTest, ThroughTheServer) {
    const auto reader = issue(R"(["assets:read","findings:read"])");
    seed_finding(company, "00000000-0000-4000-8000-0000000000f1", grouped_asset, "'cpu'", "warn",
                 "statement_timestamp()");
    seed_finding(company, "00000000-0000-4000-8000-0000000000f2", grouped_asset, "'ram'", "info",
                 "statement_timestamp()");
    // The PG variables are unset, so the server reaches the database only through
    // QEL_DATABASE_URL, as qel_app.
    auto server = test::ServerProcess::start({{"PGHOST", std::nullopt},
                                              {"PGPORT", std::nullopt},
                                              {"PGUSER", std::nullopt},
                                              {"PGDATABASE", std::nullopt},
                                              {"QEL_DATABASE_URL", db.url("qel_app")}});
    const std::string base = server->base_url();
    // The same checks over HTTP/1.1 and over HTTP/2 with prior knowledge.
    for (auto version : {test::HttpVersion::http1_1, test::HttpVersion::http2_prior_knowledge}) {
        auto send = [&](const std::string& path, const std::string& credential) {
            test::HttpRequest r;
            r.url = base + path;
            if (!credential.empty()) r.headers = {{"authorization", "Bearer " + credential}};
            r.version = version;
            return test::send(r);
        };
        // Two findings but one asset, so limit=1 returns the only asset and the cursor names
        // grouped_asset.
        auto assets = send("/integrations/v1/assets?limit=1", reader.credential);
        EXPECT_EQ(assets.status, 200) << assets.body << assets.error;
        EXPECT_NE(assets.body.find(R"("next_cursor":")" + grouped_asset + "\""), std::string::npos) << assets.body;
        // Through the server the read route has exactly one cache-control header.
        EXPECT_EQ(assets.header_count("cache-control"), 1u);

        auto exported = send("/integrations/v1/findings/export/otlp?limit=1", reader.credential);
        EXPECT_EQ(exported.status, 200) << exported.body;
        // Two findings and limit=1, so the cursor is the first finding's id.
        EXPECT_EQ(exported.header("x-qel-next-cursor").value_or(""), "00000000-0000-4000-8000-0000000000f1");
        EXPECT_EQ(exported.header_count("cache-control"), 1u);
        EXPECT_EQ(exported.header("cache-control").value_or(""), "no-store");
        EXPECT_EQ(exported.header("content-type").value_or(""), "application/json");

        // An unknown kind answers 400; the reader lacks tickets:read, so tickets answer 403.
        EXPECT_EQ(send("/integrations/v1/devices", reader.credential).status, 400);
        EXPECT_EQ(send("/integrations/v1/tickets", reader.credential).status, 403);
        // Sixty-five hex digits break the credential's form, so the export answers 401 before the
        // database.
        auto refused = send("/integrations/v1/findings/export/otlp", "qeli_" + digits + "0");
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, unauthorized);
        // No credential and an unparsable limit: the query parser's 400 comes first here too.
        auto plain = send("/integrations/v1/assets?limit=abc", "");
        EXPECT_EQ(plain.status, 400);
        EXPECT_EQ(plain.body.rfind("Failed to deserialize query string: ", 0), 0u) << plain.body;
    }
    // The server process must exit with status 0 when stopped.
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace qel::integrations
