// Integration administration through the route handlers: what is refused
// before any database work, the capabilities document, the credential
// lifecycle and webhook inspection on the real functions, the status of every
// database failure, and the routes through the server binary over HTTP/1.1 and
// HTTP/2. Companies, principals, memberships, sessions and recipients are made
// as the owner in SQL.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "integrations/administration.hpp"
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

// The rows' handlers, as the route table has them.
const Handler capabilities_route = endpoint::endpoint<read_integration_capabilities, endpoint::None{}>;
const Handler list_route = endpoint::endpoint<list_company_integrations, endpoint::Company{}>;
const Handler admin_route = endpoint::endpoint<administer_company_integrations, endpoint::Company{}, endpoint::NoStore>;
const Handler inspect_route = endpoint::endpoint<inspect_webhook_subscription, endpoint::Company{}>;

const std::string forbidden = R"({"error":"forbidden"})";
const std::string conflict = R"({"error":"idempotency_conflict"})";
const std::string invalid = R"({"error":"invalid_request"})";
const std::string unavailable = R"({"error":"service_unavailable"})";

const std::string capabilities_document =
    R"({"api_version":"1","credential_lifetime_seconds":300,"mcp_enabled":false,"permissions":[)"
    R"({"description":"Read device IDs, names, OS family and status in the selected company/group.",)"
    R"("scope":"assets:read"},)"
    R"({"description":"Read finding IDs, signal, severity and time; excludes free-text evidence.",)"
    R"("scope":"findings:read"},)"
    R"({"description":"Read ticket IDs, numbers, device references, status and severity; excludes bodies, )"
    R"(notes and attachments.","scope":"tickets:read"}],)"
    R"("rotation":"Old credentials stop immediately. Lost issuance responses require rotation; secrets cannot )"
    R"(be retrieved.","tickets_create_enabled":false})";

using test::TextBody;

struct Call {
    Handler handler;
    std::vector<std::string> params;  // raw path segments
    std::string token;                // empty: no authorization header
    std::optional<std::string> body;  // POST only
    std::string content_type = "application/json";
};

struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::string content_type;
    std::size_t cache_control = 0;
};

Answer invoke(test::Runtime& rt, const core::AppState& state, const Call& call) {
    TextBody body;
    core::Request request;
    request.method = call.body ? "POST" : "GET";
    for (const auto& p : call.params) request.params.push_back(p);
    if (!call.token.empty()) request.headers.push_back({"authorization", "Bearer " + call.token});
    if (call.body) {
        body.text = *call.body;
        if (!call.content_type.empty()) request.headers.push_back({"content-type", call.content_type});
        request.body = &body;
    }
    auto response = rt.run(call.handler(state, request));
    Answer answer;
    answer.status = response.status;
    answer.body = response.body;
    answer.content_type = std::string(response.header("content-type").value_or(""));
    for (const auto& h : response.headers)
        if (h.name == "cache-control") ++answer.cache_control;
    return answer;
}

const std::string A = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string B = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string C = "5f0e6a4c-1b2d-4c3e-8f9a-0b1c2d3e4f50";
const std::string Nil = "00000000-0000-0000-0000-000000000000";

std::string create_body(const std::string& id, const std::string& name = "\"Sync\"",
                        const std::string& scopes = R"(["assets:read","tickets:read"])",
                        const std::string& extra = "") {
    return R"({"action":"create","id":")" + id + R"(","name":)" + name + R"(,"scopes":)" + scopes +
           R"(,"audience":"qel-integrations-v1")" + extra + "}";
}

std::string change_body(const std::string& action, const std::string& id, const std::string& revision,
                        const std::string& extra = "") {
    return R"({"action":")" + action + R"(","id":")" + id + R"(","expected_revision":)" + revision + extra + "}";
}

std::string subscribe_body(const std::string& id, const std::string& revision, const std::string& subscription,
                           const std::string& endpoint) {
    return change_body("subscribe", id, revision,
                       R"(,"subscription_id":")" + subscription + R"(","endpoint_id":")" + endpoint + R"(")");
}

TEST(IntegrationRoutesWithoutDatabase, ChecksComeBeforeAnyDatabaseWork) {
    test::Runtime rt;
    // Nothing listens there: any database work would answer 503.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), "postgresql://qel_app@127.0.0.1:1/none")};
    const std::string session = test::random_token();
    struct Case {
        std::string name;
        std::string body;
        std::uint16_t status;  // 0: passes every check (401 without a session, 503 with one)
    };
    const Case cases[] = {
        {"100-byte name", create_body(A, '"' + std::string(100, 'n') + '"'), 0},
        {"spaced 100-byte name", create_body(A, "\" " + std::string(98, 'n') + " \""), 0},
        {"repeated scope", create_body(A, "\"N\"", R"(["assets:read","assets:read"])"), 0},
        {"largest revision", change_body("rotate", A, "9223372036854775807"), 0},
        {"nil group", create_body(A, "\"N\"", R"(["assets:read"])", R"(,"group_id":")" + Nil + R"(")"), 0},
        {"nil subscription and endpoint", subscribe_body(A, "1", Nil, Nil), 0},
        {"101-byte name", create_body(A, '"' + std::string(101, 'n') + '"'), 400},
        {"spaced 101-byte name", create_body(A, "\" " + std::string(99, 'n') + " \""), 400},
        {"empty name", create_body(A, "\"\""), 400},
        {"spaces only", create_body(A, "\"   \""), 400},
        {"TAB in the name", create_body(A, R"("a\tb")"), 400},
        {"U+0085 in the name", create_body(A, R"("a\u0085b")"), 400},
        {"no scopes", create_body(A, "\"N\"", "[]"), 400},
        {"four scopes", create_body(A, "\"N\"", R"(["assets:read","assets:read","assets:read","assets:read"])"), 400},
        {"scope in capitals", create_body(A, "\"N\"", R"(["Assets:read"])"), 400},
        {"scope with a trailing space", create_body(A, "\"N\"", R"(["assets:read "])"), 400},
        {"audience of another version",
         R"({"action":"create","id":")" + A +
             R"(","name":"N","scopes":["assets:read"],"audience":"qel-integrations-v2"})",
         400},
        {"audience in capitals",
         R"({"action":"create","id":")" + A +
             R"(","name":"N","scopes":["assets:read"],"audience":"QEL-integrations-v1"})",
         400},
        {"nil id on create", create_body(Nil), 400},
        {"nil id on revoke", change_body("revoke", Nil, "1"), 400},
        {"revision 0", change_body("rotate", A, "0"), 400},
        {"revision -1", change_body("revoke", A, "-1"), 400},
        {"revision 2^63", change_body("rotate", A, "9223372036854775808"), 422},
        {"revision 1.5", change_body("rotate", A, "1.5"), 422},
        {"action in capitals", change_body("Rotate", A, "1"), 422},
        {"rotate carrying name", change_body("rotate", A, "1", R"(,"name":"N")"), 422},
        {"create without audience", R"({"action":"create","id":")" + A + R"(","name":"N","scopes":["assets:read"]})",
         422},
        {"not JSON", "{", 400},
    };
    for (const auto& c : cases) {
        for (bool with_session : {false, true}) {
            auto a = invoke(rt, state, {admin_route, {B}, with_session ? session : "", c.body});
            const std::uint16_t expected = c.status != 0 ? c.status : (with_session ? 503 : 401);
            EXPECT_EQ(a.status, expected) << c.name << (with_session ? " (session)" : "");
            if (c.status == 400 && c.body != "{") {
                EXPECT_EQ(a.body, invalid) << c.name;
            }
            if (c.status == 422 || c.body == "{") {
                EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.name;
            }
        }
    }
    // Without a JSON content type, and paths that are no UUID, before the session.
    Call no_type{admin_route, {B}, session, create_body(A)};
    no_type.content_type = "";
    EXPECT_EQ(invoke(rt, state, no_type).status, 415);
    auto bad_company = invoke(rt, state, {admin_route, {"xyz"}, "", std::string("{")});
    EXPECT_EQ(bad_company.status, 400);
    EXPECT_EQ(bad_company.body.rfind("Invalid URL: Cannot parse `company` with value `xyz`", 0), 0u);
    EXPECT_EQ(invoke(rt, state, {list_route, {"xyz"}, session, std::nullopt}).status, 400);
    auto bad_segment = invoke(rt, state, {inspect_route, {B, "nope"}, "", std::nullopt});
    EXPECT_EQ(bad_segment.status, 400);
    EXPECT_EQ(bad_segment.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(bad_segment.body.rfind("Invalid URL: Cannot parse `subscription` with value `nope`", 0), 0u);
    EXPECT_EQ(invoke(rt, state, {inspect_route, {B, A}, "", std::nullopt}).status, 401);
    EXPECT_EQ(invoke(rt, state, {inspect_route, {B, Nil}, session, std::nullopt}).status, 503);
    EXPECT_EQ(invoke(rt, state, {list_route, {Nil}, "", std::nullopt}).status, 401);
    // The capabilities need neither a session nor a database.
    auto capabilities = invoke(rt, state, {capabilities_route, {}, session, std::nullopt});
    EXPECT_EQ(capabilities.status, 200);
    EXPECT_EQ(capabilities.content_type, "application/json");
    EXPECT_EQ(capabilities.body, capabilities_document);
}

class IntegrationAdminTest : public ::testing::Test {
protected:
    test::TestDatabase db;
    test::Runtime rt{3};
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    std::string company;

    void SetUp() override { company = new_company("Acme Ltd"); }

    std::string new_company(const std::string& name) {
        return db.owner().scalar("SELECT control_plane_admin.create_tenant('" + name + "')");
    }
    std::string new_id() { return db.owner().scalar("SELECT gen_random_uuid()"); }

    // A session of a new principal holding that membership; its MFA passed
    // `mfa_minutes_ago` minutes ago.
    std::string member(const std::string& of, const std::string& role, const std::string& status = "active",
                       int mfa_minutes_ago = 0) {
        const std::string principal = db.owner().scalar("SELECT control_plane_admin.create_principal('Pat')");
        db.owner().exec("SELECT control_plane_admin.set_company_membership('" + of + "', '" + principal + "', '" +
                        role + "', '" + status + "')");
        const std::string token = test::random_token();
        db.owner().exec("SELECT control_plane_admin.issue_company_session('" + principal + "', sha256(convert_to('" +
                        token + "', 'UTF8')), interval '1 hour', statement_timestamp() - " + "make_interval(mins => " +
                        std::to_string(mfa_minutes_ago) + "))");
        return token;
    }

    std::string recipient(const std::string& of, const std::string& label) {
        return db.owner().scalar("SELECT control_plane_admin.create_webhook_recipient('" + of + "', '" + label +
                                 "', 'https://hooks.example.com/' || translate('" + label + "', ' ', '-'))");
    }

    Answer command(const std::string& token, const std::string& body, const std::string& of = "") {
        return invoke(rt, state, {admin_route, {of.empty() ? company : of}, token, body});
    }
    Answer list(const std::string& token, const std::string& of = "") {
        return invoke(rt, state, {list_route, {of.empty() ? company : of}, token, std::nullopt});
    }
    Answer inspect(const std::string& token, const std::string& subscription, const std::string& of = "") {
        return invoke(rt, state, {inspect_route, {of.empty() ? company : of, subscription}, token, std::nullopt});
    }

    std::string owner_scalar(const std::string& sql) { return db.owner().scalar(sql); }

    // The number of rows, in every table of our schemas, whose text holds `needle`.
    int rows_holding(const std::string& needle) {
        int found = 0;
        for (const auto& t : db.owner().rows("SELECT schemaname||'.'||tablename FROM pg_tables "
                                             "WHERE schemaname IN ('public','control_plane_private')"))
            found += std::stoi(
                db.owner().scalar("SELECT count(*) FROM " + t[0] + " x WHERE x::text LIKE '%" + needle + "%'"));
        return found;
    }

    // Replaces an integration function by a double with the same arguments.
    void replace(const std::string& name, const std::string& args, const std::string& returns,
                 const std::string& body) {
        db.owner().exec("DROP FUNCTION control_plane_private." + name + "(" + args + ");" +
                        "CREATE FUNCTION control_plane_private." + name + "(" + args + ") RETURNS " + returns +
                        " LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ BEGIN " +
                        body + " END $f$;" + "GRANT EXECUTE ON FUNCTION control_plane_private." + name + "(" + args +
                        ") TO qel_app;");
    }
};

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The value of a top-level string member of a compact JSON object.
std::string member_of(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
}

TEST_F(IntegrationAdminTest, CredentialLifecycleKeepsOnlyDigests) {
    const std::string admin = member(company, "company_admin");
    const std::string id = new_id();

    auto created = command(admin, create_body(id, "\" Sync \"", R"(["tickets:read","assets:read","assets:read"])"));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.content_type, "application/json");
    EXPECT_EQ(created.cache_control, 1u);
    const std::string first = member_of(created.body, "credential");
    EXPECT_TRUE(std::regex_match(first, std::regex("^qeli_[0-9a-f]{64}$"))) << created.body;
    EXPECT_NE(created.body.find(R"("revision":1)"), std::string::npos) << created.body;
    EXPECT_NE(created.body.find(R"("credential_expires_at":")"), std::string::npos) << created.body;
    EXPECT_EQ(owner_scalar("SELECT round(extract(epoch FROM expires_at - issued_at)) "
                           "FROM control_plane_private.integration_credentials"),
              "300");

    // The database holds the SHA-256 of the 69 bytes and nothing else of it.
    EXPECT_EQ(owner_scalar("SELECT count(*) FROM control_plane_private.integration_credentials WHERE digest = "
                           "sha256(convert_to('" +
                           first + "', 'UTF8')) AND revoked_at IS NULL"),
              "1");
    EXPECT_EQ(rows_holding(first.substr(5)), 0);
    // The name as received, the scopes as a set.
    EXPECT_EQ(owner_scalar("SELECT name FROM control_plane_private.integrations"), " Sync ");
    EXPECT_EQ(
        owner_scalar("SELECT string_agg(scope, ',' ORDER BY scope) FROM control_plane_private.integration_scopes"),
        "assets:read,tickets:read");

    auto listed = list(admin);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.body.find("qeli_"), std::string::npos);
    EXPECT_EQ(listed.body.find(first.substr(5)), std::string::npos);
    EXPECT_NE(listed.body.find(R"("name":" Sync ")"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"("scopes":["assets:read","tickets:read"])"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"("group_id":null)"), std::string::npos) << listed.body;

    // The same id again, a stale revision: 409, nothing changes.
    EXPECT_EQ(command(admin, create_body(id)).body, conflict);
    EXPECT_EQ(command(admin, change_body("rotate", id, "2")).body, conflict);
    EXPECT_EQ(owner_scalar("SELECT revision FROM control_plane_private.integrations"), "1");

    // Rotate: the old credential stops in the same transaction, a new one lives.
    auto rotated = command(admin, change_body("rotate", id, "1"));
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string second = member_of(rotated.body, "credential");
    EXPECT_TRUE(std::regex_match(second, std::regex("^qeli_[0-9a-f]{64}$"))) << rotated.body;
    EXPECT_NE(second, first);
    EXPECT_NE(rotated.body.find(R"("revision":2)"), std::string::npos) << rotated.body;
    EXPECT_EQ(owner_scalar("SELECT string_agg((digest = sha256(convert_to('" + second +
                           "', 'UTF8')))::text || ':' || (revoked_at IS NULL)::text, ',' ORDER BY issued_at, "
                           "revoked_at IS NULL) FROM control_plane_private.integration_credentials"),
              "false:false,true:true");
    EXPECT_EQ(rows_holding(second.substr(5)), 0);

    // Revoke: every credential stops; the integration takes no rotation after it.
    auto revoked = command(admin, change_body("revoke", id, "2"));
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(member_of(revoked.body, "credential"), "");
    EXPECT_EQ(owner_scalar("SELECT count(*) FROM control_plane_private.integration_credentials "
                           "WHERE revoked_at IS NULL"),
              "0");
    EXPECT_EQ(command(admin, change_body("rotate", id, "3")).body, conflict);
    auto after = list(admin);
    EXPECT_NE(after.body.find(R"("credential_expires_at":null)"), std::string::npos) << after.body;
    EXPECT_NE(after.body.find(R"("revision":3,"scopes")"), std::string::npos) << after.body;
    EXPECT_EQ(after.body.find("qeli_"), std::string::npos);
}

TEST_F(IntegrationAdminTest, OnlyAdministratorsWithFreshMfaCommand) {
    const std::string admin = member(company, "company_admin");
    const std::string id = new_id();
    ASSERT_EQ(command(admin, create_body(id)).status, 200);
    const std::string other = new_company("Other Co");
    const std::string other_admin = member(other, "company_admin");
    const std::string other_id = new_id();
    ASSERT_EQ(command(other_admin, create_body(other_id), other).status, 200);

    struct Case {
        std::string name;
        std::string token;
        bool lists;  // may read the listing
    };
    const Case cases[] = {
        {"technician", member(company, "technician"), false},
        {"inactive administrator", member(company, "company_admin", "suspended"), false},
        {"administrator of another company", other_admin, false},
        {"MFA 16 minutes ago", member(company, "company_admin", "active", 16), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command(c.token, change_body("rotate", id, "1")).body, forbidden) << c.name;
        EXPECT_EQ(command(c.token, create_body(new_id())).body, forbidden) << c.name;
        EXPECT_EQ(list(c.token).status, c.lists ? 200 : 403) << c.name;
    }
    // MFA 14 minutes ago is fresh enough.
    EXPECT_EQ(command(member(company, "company_admin", "active", 14), change_body("rotate", id, "1")).status, 200);
    // An integration of another company is refused like a missing one.
    EXPECT_EQ(command(admin, change_body("rotate", other_id, "1")).body, forbidden);
    EXPECT_EQ(command(admin, change_body("revoke", new_id(), "1")).body, forbidden);
    EXPECT_EQ(owner_scalar("SELECT count(*) FROM control_plane_private.integrations WHERE revision = 1"), "1");
    EXPECT_EQ(owner_scalar("SELECT count(*) FROM control_plane_private.integration_credentials"), "3");
}

TEST_F(IntegrationAdminTest, SubscriptionsNameApprovedRecipientsAndInspectTheLatestDeliveries) {
    const std::string admin = member(company, "company_admin");
    const std::string id = new_id();
    ASSERT_EQ(command(admin, create_body(id)).status, 200);
    const std::string hook = recipient(company, "Ops hook");
    const std::string other = new_company("Other Co");
    const std::string foreign = recipient(other, "Their hook");

    const std::string busy = new_id();
    const std::string quiet = new_id();
    EXPECT_EQ(command(admin, subscribe_body(id, "1", new_id(), foreign)).body, invalid);
    EXPECT_EQ(command(admin, subscribe_body(id, "1", new_id(), Nil)).body, invalid);
    auto subscribed = command(admin, subscribe_body(id, "1", busy, hook));
    ASSERT_EQ(subscribed.status, 200) << subscribed.body;
    ASSERT_EQ(command(admin, subscribe_body(id, "2", quiet, hook)).status, 200);
    EXPECT_EQ(command(admin, subscribe_body(id, "3", busy, hook)).body, conflict);

    auto listed = list(admin);
    EXPECT_NE(listed.body.find(R"("recipients":[{"id":")" + hook + R"(","label":"Ops hook"}])"), std::string::npos)
        << listed.body;
    EXPECT_NE(listed.body.find(busy), std::string::npos);
    EXPECT_EQ(listed.body.find("https://"), std::string::npos);
    EXPECT_EQ(listed.body.find(foreign), std::string::npos);

    // 25 deliveries, a minute apart; the newest holds ten attempts, an eleventh is refused.
    db.owner().exec(
        "INSERT INTO control_plane_private.webhook_deliveries(tenant_id, subscription_id, event_type, state, "
        "created_at) SELECT '" +
        company + "', '" + busy +
        "', 'ticket.updated', 'delivered', timestamptz '2026-01-01 00:00:00+00' + make_interval(mins => n) "
        "FROM generate_series(1, 25) n");
    const std::string newest = owner_scalar(
        "SELECT id FROM control_plane_private.webhook_deliveries "
        "ORDER BY created_at DESC LIMIT 1");
    db.owner().exec(
        "INSERT INTO control_plane_private.webhook_delivery_attempts(tenant_id, delivery_id, attempt, "
        "attempted_at, response_status, duration_ms, error) SELECT '" +
        company + "', '" + newest +
        "', n, timestamptz '2026-01-01 00:30:00+00', 500, 20, 'upstream' "
        "FROM generate_series(1, 10) n");
    EXPECT_EQ(db.owner().sqlstate_of(
                  "INSERT INTO control_plane_private.webhook_delivery_attempts(tenant_id, delivery_id, attempt, "
                  "attempted_at, duration_ms) VALUES ('" +
                  company + "', '" + newest + "', 11, statement_timestamp(), 1)"),
              "23514");
    EXPECT_EQ(db.owner().sqlstate_of("UPDATE control_plane_private.webhook_delivery_attempts SET error = 'x'"),
              "23514");

    auto inspected = inspect(admin, busy);
    ASSERT_EQ(inspected.status, 200) << inspected.body;
    EXPECT_EQ(inspected.cache_control, 0u);  // the router-wide layer adds it
    EXPECT_EQ(owner_scalar("SELECT jsonb_array_length('" + inspected.body + "'::jsonb)"), "20");
    EXPECT_EQ(owner_scalar("SELECT string_agg(jsonb_array_length(d->'attempts')::text, ',' ORDER BY n) FROM "
                           "jsonb_array_elements('" +
                           inspected.body + "'::jsonb) WITH ORDINALITY e(d, n)"),
              "10" + repeat(",0", 19));
    // Newest first: the first is minute 25, the last minute 6.
    EXPECT_EQ(owner_scalar("SELECT ('" + inspected.body + "'::jsonb)->0->>'id'"), newest);
    EXPECT_EQ(owner_scalar("SELECT ('" + inspected.body + "'::jsonb)->19->>'created_at'"), "2026-01-01T00:06:00+00:00");

    EXPECT_EQ(inspect(admin, quiet).body, "[]");
    // Another company's subscription and a missing one look alike; so does a non-administrator.
    const std::string other_admin = member(other, "company_admin");
    EXPECT_EQ(inspect(other_admin, busy, other).body, forbidden);
    EXPECT_EQ(inspect(admin, new_id()).body, forbidden);
    EXPECT_EQ(inspect(member(company, "technician"), busy).body, forbidden);

    // Unsubscribe keeps the history readable; a second unsubscribe finds nothing.
    ASSERT_EQ(command(admin, change_body("unsubscribe", id, "3", R"(,"subscription_id":")" + busy + R"(")")).status,
              200);
    EXPECT_EQ(command(admin, change_body("unsubscribe", id, "4", R"(,"subscription_id":")" + busy + R"(")")).body,
              forbidden);
    EXPECT_EQ(list(admin).body.find(busy), std::string::npos);
    EXPECT_EQ(inspect(admin, busy).status, 200);
}

TEST_F(IntegrationAdminTest, EveryDatabaseFailureHasItsStatus) {
    const std::string admin = member(company, "company_admin");
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string answer;
    };
    auto raise = [](const std::string& code) { return "RAISE EXCEPTION 'no' USING ERRCODE = '" + code + "';"; };
    const Case cases[] = {
        {raise("42501"), 403, forbidden},
        {raise("23505"), 409, conflict},
        {raise("22023"), 400, invalid},
        {raise("23514"), 400, invalid},
        {raise("23503"), 400, invalid},
        {raise("23502"), 400, invalid},
        {raise("54000"), 429, R"({"error":"rate_limited"})"},
        {raise("22P02"), 503, unavailable},
        {raise("P0001"), 503, unavailable},
        {"RETURN NULL;", 503, unavailable},
    };
    for (const auto& c : cases) {
        replace("integration_list", "bytea, uuid", "jsonb", c.body);
        replace("integration_admin", "bytea, uuid, jsonb", "jsonb", c.body);
        replace("integration_inspect", "bytea, uuid, uuid", "jsonb", c.body);
        // New connections: a connection's cached statement would refuse the replaced function.
        core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
        const Answer answers[] = {
            invoke(rt, fresh, {list_route, {company}, admin, std::nullopt}),
            invoke(rt, fresh, {admin_route, {company}, admin, create_body(A)}),
            invoke(rt, fresh, {inspect_route, {company, B}, admin, std::nullopt}),
        };
        for (const auto& a : answers) {
            EXPECT_EQ(a.status, c.status) << c.body;
            EXPECT_EQ(a.body, c.answer) << c.body;
        }
    }
    // Over the size guard: the listing and the inspection 503, the command answer unchanged.
    const std::string big = "RETURN jsonb_build_object('blob', repeat('x', 1048577));";
    replace("integration_list", "bytea, uuid", "jsonb", big);
    replace("integration_admin", "bytea, uuid, jsonb", "jsonb", big);
    replace("integration_inspect", "bytea, uuid, uuid", "jsonb", big);
    // What the functions receive, in order; json (not jsonb) is read as well.
    core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(invoke(rt, fresh, {list_route, {company}, admin, std::nullopt}).body, unavailable);
    EXPECT_EQ(invoke(rt, fresh, {inspect_route, {company, B}, admin, std::nullopt}).body, unavailable);
    auto large = invoke(rt, fresh, {admin_route, {company}, admin, create_body(A)});
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body, R"({"blob":")" + std::string(1'048'577, 'x') + R"("})");
    EXPECT_EQ(large.cache_control, 1u);

    replace("integration_admin", "bytea, uuid, jsonb", "json",
            "RETURN json_build_object('z', octet_length($1), 'company', $2, 'command', $3);");
    replace("integration_inspect", "bytea, uuid, uuid", "jsonb",
            "RETURN jsonb_build_array($2, $3, control_plane_private.company_actor($1) IS NOT NULL);");
    replace("integration_list", "bytea, uuid", "text", "RETURN '[]';");
    core::AppState again{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    auto echoed = invoke(rt, again, {admin_route, {company}, admin, create_body(A, "\" N \"", R"(["assets:read"])")});
    EXPECT_EQ(echoed.body, R"({"command":{"action":"create","audience":"qel-integrations-v1","group_id":null,"id":")" +
                               A + R"(","name":" N ","scopes":["assets:read"]},"company":")" + company +
                               R"(","z":32})");
    EXPECT_EQ(invoke(rt, again, {inspect_route, {company, B}, admin, std::nullopt}).body,
              "[\"" + company + "\",\"" + B + "\",true]");
    EXPECT_EQ(invoke(rt, again, {list_route, {company}, admin, std::nullopt}).body, unavailable);
}

TEST_F(IntegrationAdminTest, ThroughTheServer) {
    const std::string admin = member(company, "company_admin");
    auto server = test::ServerProcess::start({{"PGHOST", std::nullopt},
                                              {"PGPORT", std::nullopt},
                                              {"PGUSER", std::nullopt},
                                              {"PGDATABASE", std::nullopt},
                                              {"QEL_DATABASE_URL", db.url("qel_app")}});
    const std::string base = server->base_url();
    for (auto version : {test::HttpVersion::http1_1, test::HttpVersion::http2_prior_knowledge}) {
        // The capabilities: the same bytes whatever the headers and the query.
        const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> variants = {
            {"", {}},
            {"?x=1&x=2&limit=abc", {{"authorization", "Bearer " + admin}}},
            {"?", {{"authorization", "Bearer qeli_" + std::string(64, 'a')}, {"authorization", "junk"}}},
        };
        for (const auto& [query, headers] : variants) {
            test::HttpRequest get;
            get.url = base + "/api/v1/integrations/capabilities" + query;
            get.headers = headers;
            get.version = version;
            auto a = test::send(get);
            EXPECT_EQ(a.status, 200) << query;
            EXPECT_EQ(a.body, capabilities_document) << query;
            EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
            EXPECT_EQ(a.header_count("cache-control"), 1u);
        }

        const std::string id = new_id();
        test::HttpRequest post;
        post.method = "POST";
        post.url = base + "/api/v1/companies/" + company + "/integrations";
        post.headers = {{"authorization", "Bearer " + admin}, {"content-type", "application/json"}};
        post.body = create_body(id);
        post.version = version;
        auto created = test::send(post);
        ASSERT_EQ(created.status, 200) << created.body << created.error;
        EXPECT_EQ(created.header_count("cache-control"), 1u);
        EXPECT_EQ(created.header("cache-control").value_or(""), "no-store");
        EXPECT_TRUE(std::regex_search(created.body, std::regex("\"credential\":\"qeli_[0-9a-f]{64}\"")));

        test::HttpRequest get;
        get.url = post.url;
        get.headers = {{"authorization", "Bearer " + admin}};
        get.version = version;
        auto listed = test::send(get);
        EXPECT_EQ(listed.status, 200);
        EXPECT_NE(listed.body.find(id), std::string::npos);
        EXPECT_EQ(listed.body.find("qeli_"), std::string::npos);
        EXPECT_EQ(listed.header_count("cache-control"), 1u);

        // A bad segment is the plain-text 400 before authentication.
        test::HttpRequest bad;
        bad.url = base + "/api/v1/companies/" + company + "/webhooks/nope";
        bad.version = version;
        auto refused = test::send(bad);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body.rfind("Invalid URL: Cannot parse `subscription`", 0), 0u) << refused.body;
        bad.url = base + "/api/v1/companies/" + company + "/webhooks/" + id;
        EXPECT_EQ(test::send(bad).status, 401);
    }
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace qel::integrations
