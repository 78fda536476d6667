// Company security reviews through the route handlers: what is refused before
// any database work, the status of every refusal the database function may
// raise, and the real functions end to end (in process, and through the
// server binary over HTTP/1.1 and HTTP/2). Companies, principals, memberships
// and sessions come from scripts/token, as an operator would issue them.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "pg/pool.hpp"
#include "security_reviews/security_reviews.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"
#include "support/text_body.hpp"

namespace qel::security_reviews {
namespace {

using Handler = Task<core::Response> (*)(core::AppState, core::Request&);

// The two rows' handlers, as the route table has them.
const Handler submit_route = endpoint::endpoint<submit_security_review, endpoint::Company{}, endpoint::BodyFirst>;
const Handler inspect_route = endpoint::endpoint<inspect_security_review, endpoint::Company{}>;

const std::string forbidden = R"({"error":"forbidden"})";
const std::string conflict = R"({"error":"idempotency_conflict"})";
const std::string invalid = R"({"error":"invalid_request"})";

using test::TextBody;

struct Call {
    std::vector<std::string> params;  // raw path segments: company[, review]
    std::string token;                // empty: no authorization header
    std::vector<std::string> keys;    // idempotency-key headers, in order
    std::optional<std::string> body;  // POST only: a JSON body
};

struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::string content_type;
    bool retry_after = false;
};

Answer invoke(test::Runtime& rt, const core::AppState& state, const Call& call) {
    TextBody body;
    core::Request request;
    const bool post = call.body.has_value();
    request.method = post ? "POST" : "GET";
    for (const auto& p : call.params) request.params.push_back(p);
    if (!call.token.empty()) request.headers.push_back({"authorization", "Bearer " + call.token});
    for (const auto& k : call.keys) request.headers.push_back({"idempotency-key", k});
    if (post) {
        body.text = *call.body;
        request.headers.push_back({"content-type", "application/json"});
        request.body = &body;
    }
    Handler handler = post ? submit_route : inspect_route;
    auto response = rt.run(handler(state, request));
    Answer answer;
    answer.status = response.status;
    answer.body = response.body;
    answer.content_type = std::string(response.header("content-type").value_or(""));
    answer.retry_after = response.header("retry-after").has_value();
    return answer;
}

const std::string A = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string B = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string K = "5f0e6a4c-1b2d-4c3e-8f9a-0b1c2d3e4f50";

std::string request_body(const std::string& id, const std::string& asset, const std::string& kind = "scan_quick",
                         const std::string& reference = "edr:case-1", const std::string& reason = "Beaconing") {
    return R"({"action":"request","id":")" + id + R"(","asset_id":")" + asset + R"(","kind":")" + kind +
           R"(","provider_reference":")" + reference + R"(","reason":")" + reason + R"("})";
}

std::string decision_body(const std::string& action, const std::string& id, const std::string& revision,
                          const std::string& reason = "Reviewed") {
    return R"({"action":")" + action + R"(","id":")" + id + R"(","expected_revision":)" + revision + R"(,"reason":")" +
           reason + R"("})";
}

TEST(SecurityReviewWithoutDatabase, ValuesAndKeyAreCheckedBeforeAnyDatabaseWork) {
    test::Runtime rt;
    // Nothing listens there: any database work would answer 503.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), "postgresql://qel_app@127.0.0.1:1/none")};
    const std::string session = test::random_token();
    struct Case {
        std::string name;
        std::string company;
        std::string body;
        std::vector<std::string> keys;
        std::uint16_t status;  // 0: passes every check (401 without a session, 503 with one)
        std::string text;      // the exact body, when given
    };
    const std::string ok_request = request_body(A, B);
    const Case cases[] = {
        {"valid request", B, ok_request, {K}, 0, ""},
        {"valid deny", B, decision_body("deny", A, "1"), {K}, 0, ""},
        {"revision 2^63 - 2", B, decision_body("approve", A, "9223372036854775806"), {K}, 0, ""},
        {"revision 0", B, decision_body("approve", A, "0"), {K}, 400, invalid},
        {"revision 2^63 - 1", B, decision_body("approve", A, "9223372036854775807"), {K}, 400, invalid},
        {"revision 2^64 - 1", B, decision_body("escalate", A, "18446744073709551615"), {K}, 400, invalid},
        {"negative revision", B, decision_body("approve", A, "-1"), {K}, 422, ""},
        {"fractional revision", B, decision_body("approve", A, "1.5"), {K}, 422, ""},
        {"kind in capitals", B, request_body(A, B, "SCAN_QUICK"), {K}, 400, invalid},
        {"reference with a space", B, request_body(A, B, "scan_full", "edr case"), {K}, 400, invalid},
        {"121-byte reference", B, request_body(A, B, "scan_full", std::string(121, 'r')), {K}, 400, invalid},
        {"120-byte reference", B, request_body(A, B, "scan_full", std::string(120, 'r')), {K}, 0, ""},
        {"reason of spaces", B, request_body(A, B, "remediation", "r", "    "), {K}, 400, invalid},
        {"2000-byte reason", B, request_body(A, B, "remediation", "r", std::string(2000, 'x')), {K}, 0, ""},
        {"2001-byte reason", B, request_body(A, B, "remediation", "r", std::string(2001, 'x')), {K}, 400, invalid},
        {"reason with a line feed", B, request_body(A, B, "remediation", "r", "a\\nb"), {K}, 400, invalid},
        {"approve carrying asset_id",
         B,
         R"({"action":"approve","id":")" + A + R"(","asset_id":")" + B + R"(","expected_revision":1,"reason":"r"})",
         {K},
         422,
         ""},
        {"action twice",
         B,
         R"({"action":"deny","action":"deny","id":")" + A + R"(","expected_revision":1,"reason":"r"})",
         {K},
         422,
         ""},
        {"no key", B, ok_request, {}, 400, invalid},
        {"two keys", B, ok_request, {K, K}, 400, invalid},
        {"key not a UUID", B, ok_request, {"not-a-key"}, 400, invalid},
        {"key with a DEL byte", B, ok_request, {K + "\x7f"}, 400, invalid},
        {"key with a non-ASCII byte", B, ok_request, {"\xc3\xa9" + K}, 400, invalid},
        {"braced key", B, ok_request, {"{" + K + "}"}, 0, ""},
        {"URN key", B, ok_request, {"urn:uuid:" + K}, 0, ""},
        // Values before the key, the body's shape before both, the path before all.
        {"bad value and no key", B, request_body(A, B, "reboot"), {}, 400, invalid},
        {"malformed JSON and no key", B, "{", {}, 400, ""},
        {"bad path and bad body",
         "xyz",
         "{",
         {},
         400,
         "Invalid URL: Cannot parse `company` with value `xyz`: UUID parsing failed: invalid character: "
         "found `x` at 1"},
    };
    for (const auto& c : cases) {
        for (bool with_session : {false, true}) {
            Call call{{c.company}, with_session ? session : "", c.keys, c.body};
            auto a = invoke(rt, state, call);
            const std::uint16_t expected = c.status != 0 ? c.status : (with_session ? 503 : 401);
            EXPECT_EQ(a.status, expected) << c.name << (with_session ? " (session)" : "");
            if (!c.text.empty()) {
                EXPECT_EQ(a.body, c.text) << c.name;
            }
            if (c.status == 422 || c.name == "malformed JSON and no key") {
                EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.name;
            }
        }
    }
    // The read checks its two path parameters before the session.
    auto bad_review = invoke(rt, state, {{B, "nope"}, session, {}, std::nullopt});
    EXPECT_EQ(bad_review.status, 400);
    EXPECT_EQ(bad_review.body.rfind("Invalid URL: Cannot parse `review` with value `nope`", 0), 0u);
    EXPECT_EQ(invoke(rt, state, {{B, A}, "", {}, std::nullopt}).status, 401);
    EXPECT_EQ(invoke(rt, state, {{B, A}, session, {}, std::nullopt}).status, 503);
}

using test::token_tool;

struct Member {
    std::string principal;
    std::string token;
};

class SecurityReviewTest : public ::testing::Test {
protected:
    test::TestDatabase db;
    test::Runtime rt{3};
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    std::string company;
    std::string asset;

    void SetUp() override {
        company = token_tool(db, "tenant 'Acme Ltd'");
        asset = make_asset(company);
    }

    // A new principal with that membership of the company and a live session.
    Member member(const std::string& of, const std::string& role, const std::string& status = "active") {
        Member m;
        m.principal = token_tool(db, "principal 'Pat'");
        token_tool(db, "membership --company " + of + " --principal " + m.principal + " --role " + role + " --status " +
                           status);
        m.token = token_tool(db, "company-session --principal " + m.principal);
        return m;
    }

    std::string make_asset(const std::string& of) {
        const std::string id = db.owner().scalar("SELECT gen_random_uuid()");
        db.owner().exec("BEGIN; SELECT set_config('app.tenant_id', '" + of +
                        "', true); INSERT INTO public.assets (id, tenant_id, hostname, os_family) VALUES ('" + id +
                        "', '" + of + "', 'ws-1', 'windows'); COMMIT");
        return id;
    }

    // Runs owner SQL on the company's review tables (forced tenant policy).
    std::string as_company(const std::string& of, const std::string& sql) {
        db.owner().exec("BEGIN; SELECT set_config('app.tenant_id', '" + of + "', true)");
        std::string out = db.owner().scalar(sql);
        db.owner().exec("COMMIT");
        return out;
    }

    Answer submit(const Member& who, const std::string& body, const std::string& key) {
        return invoke(rt, state, {{company}, who.token, {key}, body});
    }
    Answer read(const Member& who, const std::string& review, const std::string& of = "") {
        return invoke(rt, state, {{of.empty() ? company : of, review}, who.token, {}, std::nullopt});
    }
    std::string new_id() { return db.owner().scalar("SELECT gen_random_uuid()"); }

    // Replaces a review function by a double with the same arguments.
    void replace(const std::string& name, const std::string& args, const std::string& returns,
                 const std::string& body) {
        db.owner().exec("DROP FUNCTION control_plane_private." + name + "(" + args + ");" +
                        "CREATE FUNCTION control_plane_private." + name + "(" + args + ") RETURNS " + returns +
                        " LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ BEGIN " +
                        body + " END $f$;" + "GRANT EXECUTE ON FUNCTION control_plane_private." + name + "(" + args +
                        ") TO qel_app;");
    }
};

const std::string change_args = "bytea, uuid, uuid, jsonb";
const std::string read_args = "bytea, uuid, uuid";

TEST_F(SecurityReviewTest, TheFunctionReceivesTheCommandInKeyOrder) {
    const Member admin = member(company, "company_admin");
    replace("security_review_change", change_args, "jsonb",
            "RETURN jsonb_build_object('command', $4, 'company', $2, 'key', $3, "
            "'digest_bytes', octet_length($1), 'session', control_plane_private.company_actor($1) IS NOT NULL);");
    const std::string reordered = R"({"reason":"Not needed","id":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
                                  R"("expected_revision":3,"action":"deny"})";
    auto a = submit(admin, reordered, "{" + K + "}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body,
              R"({"command":{"action":"deny","expected_revision":3,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("reason":"Not needed"},"company":")" +
                  company + R"(","digest_bytes":32,"key":")" + K + R"(","session":true})");
}

TEST_F(SecurityReviewTest, EveryDatabaseRefusalHasItsStatus) {
    const Member admin = member(company, "company_admin");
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
        {raise("54000"), 429, R"({"error":"rate_limited"})"},
        {raise("P0001"), 503, R"({"error":"service_unavailable"})"},
        {raise("40001"), 503, R"({"error":"service_unavailable"})"},
        {"RETURN NULL;", 503, R"({"error":"service_unavailable"})"},
        // No size guard on the function's answer: 2 MiB pass through.
        {"RETURN jsonb_build_object('blob', repeat('x', 2097152));", 200,
         R"({"blob":")" + std::string(2'097'152, 'x') + R"("})"},
    };
    for (const auto& c : cases) {
        replace("security_review_change", change_args, "jsonb", c.body);
        replace("security_review_read", read_args, "jsonb", c.body);
        // New connections: a connection's cached statement would refuse the replaced function.
        core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
        auto changed = invoke(rt, fresh, {{company}, admin.token, {K}, request_body(A, asset)});
        auto read_back = invoke(rt, fresh, {{company, A}, admin.token, {}, std::nullopt});
        for (const auto* a : {&changed, &read_back}) {
            EXPECT_EQ(a->status, c.status) << c.body;
            EXPECT_EQ(a->body, c.answer) << c.body.substr(0, 80);
            EXPECT_FALSE(a->retry_after) << c.body;
        }
    }
    // A json (not jsonb) answer is passed on with its keys in byte order; text is no answer.
    replace("security_review_read", read_args, "json", R"(RETURN '{"b":1,"a":{"d":null,"c":[true]}}';)");
    replace("security_review_change", change_args, "text", R"(RETURN '{"a":1}';)");
    core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(invoke(rt, fresh, {{company, A}, admin.token, {}, std::nullopt}).body,
              R"({"a":{"c":[true],"d":null},"b":1})");
    EXPECT_EQ(invoke(rt, fresh, {{company}, admin.token, {K}, request_body(A, asset)}).status, 503);
}

TEST_F(SecurityReviewTest, RequestIndependentDecisionAndReadBack) {
    const Member requester = member(company, "company_admin");
    const Member approver = member(company, "company_admin");
    const Member technician = member(company, "technician");
    const Member dispatcher = member(company, "dispatcher");
    const std::string id = new_id();

    auto requested =
        submit(requester, request_body(id, asset, "quarantine_restore", "edr:Q-17", "False positive"), new_id());
    ASSERT_EQ(requested.status, 200) << requested.body;
    const std::string at = as_company(
        company,
        "SELECT to_jsonb(requested_at AT TIME ZONE 'UTC') #>> '{}' FROM control_plane_private.security_reviews");
    const std::string expires = as_company(
        company, "SELECT to_jsonb(expires_at AT TIME ZONE 'UTC') #>> '{}' FROM control_plane_private.security_reviews");
    EXPECT_EQ(requested.body, R"({"asset_id":")" + asset + R"(","company_id":")" + company +
                                  R"(","decisions":[],"execution_authorized":false,"expires_at":")" + expires +
                                  R"(+00:00","id":")" + id +
                                  R"(","kind":"quarantine_restore","provider_reference":"edr:Q-17","qualified":false,)"
                                  R"("reason":"False positive","requested_at":")" +
                                  at + R"(+00:00","requested_by":")" + requester.principal +
                                  R"(","revision":1,"state":"requested"})");
    EXPECT_EQ(as_company(company,
                         "SELECT expires_at - requested_at = interval '72 hours' "
                         "FROM control_plane_private.security_reviews"),
              "t");

    // Nobody decides their own request; a technician does not approve at all.
    EXPECT_EQ(submit(requester, decision_body("approve", id, "1"), new_id()).body, forbidden);
    EXPECT_EQ(submit(technician, decision_body("approve", id, "1"), new_id()).body, forbidden);
    EXPECT_EQ(submit(dispatcher, decision_body("escalate", id, "1"), new_id()).body, forbidden);

    // A technician escalates, an administrator approves the escalated review.
    auto escalated = submit(technician, decision_body("escalate", id, "1", "Needs a second look"), new_id());
    ASSERT_EQ(escalated.status, 200) << escalated.body;
    EXPECT_NE(escalated.body.find(R"("revision":2,"state":"escalated")"), std::string::npos) << escalated.body;
    const std::string key = new_id();
    auto approved = submit(approver, decision_body("approve", id, "2", "Confirmed benign"), key);
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_NE(approved.body.find(R"("qualified":true)"), std::string::npos) << approved.body;
    EXPECT_NE(approved.body.find(R"("execution_authorized":false)"), std::string::npos);
    EXPECT_NE(approved.body.find(R"("revision":3,"state":"approved")"), std::string::npos) << approved.body;
    EXPECT_NE(approved.body.find(R"({"action":"approve","actor_id":")" + approver.principal + R"(","at":")"),
              std::string::npos)
        << approved.body;

    // The identical command again: the stored answer, nothing changes.
    auto replayed = submit(approver, decision_body("approve", id, "2", "Confirmed benign"), key);
    EXPECT_EQ(replayed.status, 200);
    EXPECT_EQ(replayed.body, approved.body);
    // The same key with another body, and the same command under a new key (now stale).
    EXPECT_EQ(submit(approver, decision_body("approve", id, "2", "Other words"), key).body, conflict);
    EXPECT_EQ(submit(approver, decision_body("approve", id, "2", "Confirmed benign"), new_id()).body, conflict);
    EXPECT_EQ(as_company(company, "SELECT count(*) FROM control_plane_private.security_review_decisions"), "2");

    // Read back by another member; customers and billing read nothing.
    auto read_back = read(dispatcher, id);
    EXPECT_EQ(read_back.status, 200);
    EXPECT_EQ(read_back.body, approved.body);
    EXPECT_EQ(read(member(company, "customer"), id).body, forbidden);
    EXPECT_EQ(read(member(company, "billing"), id).body, forbidden);

    // The requester revokes; the revoked review takes no further decision.
    auto revoked = submit(requester, decision_body("revoke", id, "3", "Withdrawn"), new_id());
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_NE(revoked.body.find(R"("qualified":false)"), std::string::npos);
    EXPECT_NE(revoked.body.find(R"("revision":4,"state":"revoked")"), std::string::npos) << revoked.body;
    for (const std::string action : {"approve", "deny", "revoke"})
        EXPECT_EQ(submit(approver, decision_body(action, id, "4"), new_id()).body, conflict) << action;
    // A request reusing the review's id.
    EXPECT_EQ(submit(requester, request_body(id, asset), new_id()).body, conflict);
}

TEST_F(SecurityReviewTest, RefusedTransitionsAndExpiry) {
    const Member requester = member(company, "dispatcher");
    const Member admin = member(company, "company_admin");
    const Member technician = member(company, "technician");
    struct Step {
        const Member* who;
        std::string action;
        std::string revision;
        std::uint16_t status;
    };
    struct Path {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Path> paths = {
        {"denied is final",
         {{&admin, "deny", "1", 200}, {&admin, "approve", "2", 409}, {&requester, "revoke", "2", 409}}},
        {"approved only revokes",
         {{&admin, "approve", "1", 200},
          {&technician, "escalate", "2", 409},
          {&admin, "deny", "2", 409},
          {&admin, "escalate", "2", 409},
          {&admin, "revoke", "2", 200}}},
        {"escalated is not escalated again",
         {{&technician, "escalate", "1", 200}, {&admin, "escalate", "2", 409}, {&admin, "deny", "2", 200}}},
        {"a technician revokes only their own", {{&technician, "revoke", "1", 403}, {&admin, "revoke", "1", 200}}},
        {"stale revisions", {{&admin, "approve", "2", 409}, {&admin, "approve", "9223372036854775806", 409}}},
    };
    for (const auto& p : paths) {
        const std::string id = new_id();
        ASSERT_EQ(submit(requester, request_body(id, asset), new_id()).status, 200) << p.name;
        for (const auto& s : p.steps) {
            auto a = submit(*s.who, decision_body(s.action, id, s.revision), new_id());
            EXPECT_EQ(a.status, s.status) << p.name << ": " << s.action << " " << a.body;
        }
    }

    // An approved review stops qualifying at its expiry, and takes no decision after it.
    const std::string id = new_id();
    ASSERT_EQ(submit(requester, request_body(id, asset), new_id()).status, 200);
    ASSERT_EQ(submit(admin, decision_body("approve", id, "1"), new_id()).status, 200);
    EXPECT_NE(read(admin, id).body.find(R"("qualified":true)"), std::string::npos);
    as_company(company,
               "UPDATE control_plane_private.security_reviews SET requested_at = requested_at - "
               "interval '73 hours', expires_at = expires_at - interval '73 hours' WHERE id = '" +
                   id + "' RETURNING id");
    EXPECT_NE(read(admin, id).body.find(R"("qualified":false,)"), std::string::npos);
    EXPECT_EQ(submit(admin, decision_body("revoke", id, "2"), new_id()).body, conflict);
    EXPECT_NE(read(admin, id).body.find(R"("revision":2,"state":"approved")"), std::string::npos);
}

TEST_F(SecurityReviewTest, ProbingOtherCompaniesLearnsNothing) {
    const Member admin = member(company, "company_admin");
    const Member approver = member(company, "company_admin");
    const std::string other = token_tool(db, "tenant 'Other Ltd'");
    const std::string other_asset = make_asset(other);
    const Member other_admin = member(other, "company_admin");
    const std::string other_review = new_id();
    ASSERT_EQ(invoke(rt, state, {{other}, other_admin.token, {K}, request_body(other_review, other_asset)}).status,
              200);
    const std::string own = new_id();
    ASSERT_EQ(submit(admin, request_body(own, asset), new_id()).status, 200);
    const std::string unknown = new_id();

    struct Case {
        std::string name;
        Call call;
    };
    const Case cases[] = {
        {"read another company's review", {{company, other_review}, admin.token, {}, std::nullopt}},
        {"read an unknown review", {{company, unknown}, admin.token, {}, std::nullopt}},
        {"read through the other company", {{other, own}, admin.token, {}, std::nullopt}},
        {"read through an unknown company", {{unknown, own}, admin.token, {}, std::nullopt}},
        {"decide another company's review",
         {{company}, approver.token, {new_id()}, decision_body("deny", other_review, "1")}},
        {"decide an unknown review", {{company}, approver.token, {new_id()}, decision_body("deny", unknown, "1")}},
        {"request on another company's device",
         {{company}, admin.token, {new_id()}, request_body(new_id(), other_asset)}},
        {"request on an unknown device", {{company}, admin.token, {new_id()}, request_body(new_id(), unknown)}},
        {"request in another company", {{other}, admin.token, {new_id()}, request_body(new_id(), other_asset)}},
        {"request in an unknown company", {{unknown}, admin.token, {new_id()}, request_body(new_id(), asset)}},
        {"suspended administrator",
         {{company}, member(company, "company_admin", "suspended").token, {new_id()}, request_body(new_id(), asset)}},
        {"invited technician",
         {{company}, member(company, "technician", "invited").token, {new_id()}, request_body(new_id(), asset)}},
        {"customer", {{company}, member(company, "customer").token, {new_id()}, request_body(new_id(), asset)}},
    };
    for (const auto& c : cases) {
        auto a = invoke(rt, state, c.call);
        EXPECT_EQ(a.status, 403) << c.name;
        EXPECT_EQ(a.body, forbidden) << c.name;
    }
    // Nothing was stored by the refusals, and the other company's review is untouched.
    EXPECT_EQ(as_company(company, "SELECT count(*) FROM control_plane_private.security_reviews"), "1");
    EXPECT_EQ(as_company(other, "SELECT state || revision FROM control_plane_private.security_reviews"), "requested1");
    // Review ids are the company's own: one used elsewhere is free here.
    EXPECT_EQ(submit(admin, request_body(other_review, asset), new_id()).status, 200);
    // A session that is no longer live is the gate's refusal.
    EXPECT_EQ(invoke(rt, state, {{company, own}, test::random_token(), {}, std::nullopt}).status, 401);
}

TEST_F(SecurityReviewTest, TheTablesAreTenantDataOutOfTheLoginRolesReach) {
    const std::string tables =
        "('control_plane_private.security_reviews'::regclass,"
        "'control_plane_private.security_review_decisions'::regclass,"
        "'control_plane_private.security_review_requests'::regclass)";
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM pg_class WHERE oid IN " + tables +
                                    " AND relrowsecurity AND relforcerowsecurity"),
              "3");
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM pg_policy WHERE polrelid IN " + tables), "3");
    test::Sql app(db.conninfo("qel_app"));
    for (const std::string table : {"security_reviews", "security_review_decisions", "security_review_requests"})
        EXPECT_EQ(app.sqlstate_of("SELECT * FROM control_plane_private." + table), "42501") << table;
    // The functions pin their search path and run as the owner.
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM pg_proc WHERE proname IN ('security_review_change',"
                                    "'security_review_read') AND prosecdef AND proowner = 'qel_owner'::regrole "
                                    "AND proconfig @> ARRAY['search_path=pg_catalog, pg_temp']"),
              "2");
    // The tenant each function sets for its own statements is gone once it returns.
    const Member admin = member(company, "company_admin");
    app.exec("BEGIN");
    EXPECT_EQ(app.sqlstate_of("SELECT control_plane_private.security_review_change(sha256(convert_to('" + admin.token +
                              "', 'UTF8')), '" + company + "', '" + K + "', '" + request_body(A, asset) + "')"),
              "");
    EXPECT_EQ(app.scalar("SELECT coalesce(current_setting('app.tenant_id', true), '')"), "");
    app.exec("ROLLBACK");
}

TEST_F(SecurityReviewTest, TwentyNewRequestsAnHourPerPrincipal) {
    const Member busy = member(company, "technician");
    const Member other = member(company, "technician");
    const std::string first_key = new_id();
    const std::string first_id = new_id();
    for (int i = 0; i < 20; ++i) {
        const std::string id = i == 0 ? first_id : new_id();
        auto a = submit(busy, request_body(id, asset), i == 0 ? first_key : new_id());
        ASSERT_EQ(a.status, 200) << i << a.body;
    }
    auto limited = submit(busy, request_body(new_id(), asset), new_id());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"rate_limited"})");
    EXPECT_FALSE(limited.retry_after);
    // A replay is no new request; another principal has a count of its own.
    EXPECT_EQ(submit(busy, request_body(first_id, asset), first_key).status, 200);
    EXPECT_EQ(submit(other, request_body(new_id(), asset), new_id()).status, 200);
    // Requests older than an hour no longer count.
    as_company(company,
               "UPDATE control_plane_private.security_reviews SET requested_at = requested_at - "
               "interval '61 minutes', expires_at = expires_at - interval '61 minutes' WHERE id = '" +
                   first_id + "' RETURNING id");
    EXPECT_EQ(submit(busy, request_body(new_id(), asset), new_id()).status, 200);
    EXPECT_EQ(submit(busy, request_body(new_id(), asset), new_id()).status, 429);
}

TEST_F(SecurityReviewTest, ThroughTheServerRacingApprovalsGetOneSuccess) {
    const Member requester = member(company, "technician");
    const Member first = member(company, "company_admin");
    const Member second = member(company, "company_admin");
    auto server = test::ServerProcess::start({{"PGHOST", std::nullopt},
                                              {"PGPORT", std::nullopt},
                                              {"PGUSER", std::nullopt},
                                              {"PGDATABASE", std::nullopt},
                                              {"QEL_DATABASE_URL", db.url("qel_app")}});
    const std::string base = server->base_url() + "/api/v1/companies/" + company + "/security-reviews";
    auto post = [&](const Member& who, const std::string& body, test::HttpVersion version) {
        test::HttpRequest r;
        r.method = "POST";
        r.url = base;
        r.headers = {{"authorization", "Bearer " + who.token},
                     {"content-type", "application/json"},
                     {"idempotency-key", new_id()}};
        r.body = body;
        r.version = version;
        return r;
    };
    for (auto version : {test::HttpVersion::http1_1, test::HttpVersion::http2_prior_knowledge}) {
        for (int round = 0; round < 4; ++round) {
            const std::string id = new_id();
            auto created = test::send(post(requester, request_body(id, asset), version));
            ASSERT_EQ(created.status, 200) << created.body << created.error;
            EXPECT_EQ(created.header("content-type").value_or(""), "application/json");
            auto answers = test::send_all({post(first, decision_body("approve", id, "1"), version),
                                           post(second, decision_body("approve", id, "1"), version)});
            std::multiset<long> statuses;
            for (const auto& a : answers) statuses.insert(a.status);
            EXPECT_EQ(statuses, (std::multiset<long>{200, 409})) << round;
            test::HttpRequest get;
            get.url = base + "/" + id;
            get.headers = {{"authorization", "Bearer " + requester.token}};
            get.version = version;
            auto back = test::send(get);
            EXPECT_EQ(back.status, 200);
            EXPECT_NE(back.body.find(R"("revision":2,"state":"approved")"), std::string::npos) << back.body;
            EXPECT_EQ(back.header_count("cache-control"), 1u);
        }
        // The order of checks over the wire: value, then key, then session.
        auto no_key = post(first, decision_body("approve", A, "1"), version);
        no_key.headers.pop_back();
        EXPECT_EQ(test::send(no_key).status, 400);
        auto bad_value = post(Member{"", test::random_token()}, decision_body("approve", A, "0"), version);
        EXPECT_EQ(test::send(bad_value).status, 400);
        auto stale_session = post(Member{"", test::random_token()}, decision_body("approve", A, "1"), version);
        EXPECT_EQ(test::send(stale_session).status, 401);
    }
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace qel::security_reviews
