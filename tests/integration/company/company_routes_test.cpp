// The company routes against the real database: what is refused before any
// database work, each route's error table (a company function replaced, as the
// owner, in the test's own database), the real functions' refusals and what
// they store, the delegated customer assets page by page, and one pass through
// the server binary over HTTP/1.1 and HTTP/2. Companies, principals and
// sessions come from scripts/token, as an operator would issue them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "company/access.hpp"
#include "company/companies.hpp"
#include "company/customer_assets.hpp"
#include "core/result.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"
#include "support/text_body.hpp"

namespace qel::company {
namespace {

using Handler = Task<core::Response> (*)(core::AppState, core::Request&);

// The rows' handlers, as the route table has them.
const Handler memberships_route = endpoint::endpoint<list_company_memberships, endpoint::Company{}>;
const Handler directory_route = endpoint::endpoint<read_company_directory, endpoint::Company{}>;
// invoke compares handler pointers with accept_route and access_route to choose POST, so each of
// these instantiations has to stay a distinct function with its own address.
const Handler accept_route = endpoint::endpoint<accept_company_invitation, endpoint::Company{}>;
const Handler access_route = endpoint::endpoint<manage_company_access, endpoint::Company{}>;
const Handler assets_route = endpoint::endpoint<list_customer_assets, endpoint::Company{}>;

// The error bodies are compared byte for byte with what the handlers return, and the cases expect
// each of them with the content type application/json.
const std::string forbidden = R"({"error":"forbidden"})";
const std::string invalid = R"({"error":"invalid_request"})";
const std::string unavailable = R"({"error":"service_unavailable"})";
const std::string unauthorized = R"({"error":"unauthorized"})";

using test::TextBody;

// One handler invocation as invoke builds it. The HTTP method is not a field: invoke derives it
// from which handler is named.
struct Call {
    Handler handler = nullptr;
    std::vector<std::string> params{};  // raw path segments
    std::string token{};                // empty: no authorization header
    std::optional<std::string> body{};  // a body (JSON unless content_type says otherwise)
    std::string query{};                // the query string, without '?'
    // This is sent as the content-type header only together with a body. A case that sets it must
    // also spell out the query before it, as the text/plain cases do with "".
    std::string content_type = "application/json";
};

// What invoke hands back: the status, the body text, the content-type header (empty when there is
// none) and whether the handler consumed the request body. That last flag lets the tests check
// that the accept route never reads a body.
struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::string content_type;
    bool body_read = false;
};

// Builds a core::Request from the Call, runs the handler to completion on the test runtime and
// copies out what the tests compare. The TextBody lives in this frame and the request only holds
// its address. That works because rt.run returns only after the handler has finished.
Answer invoke(test::Runtime& rt, const core::AppState& state, const Call& call) {
    TextBody body;
    core::Request request;
    // POST goes only to the two routes that act on a command or an invitation, and GET to every
    // other handler. The handler pointer is the only thing that decides it.
    const bool post = call.handler == access_route || call.handler == accept_route;
    request.method = post ? "POST" : "GET";
    // The path is always "/x", because the route's segments are supplied separately through
    // params. A query is appended after '?' only when one is given, so "limit=2" gives
    // "/x?limit=2" and an empty query gives plain "/x".
    request.target = "/x" + (call.query.empty() ? std::string() : "?" + call.query);
    for (const auto& p : call.params) request.params.push_back(p);
    // An empty token sends no authorization header at all. The no-credential cases rely on this to
    // reach 401 rather than a refusal of a malformed header.
    if (!call.token.empty()) request.headers.push_back({"authorization", "Bearer " + call.token});
    if (call.body) {
        body.text = *call.body;
        // The content-type header goes out only with a body, so body-less GET calls carry no
        // content type.
        request.headers.push_back({"content-type", call.content_type});
        request.body = &body;
    }
    auto response = rt.run(call.handler(state, request));
    // body.read is taken from the TextBody after the run, so it is true only if the handler pulled
    // the body during that call.
    return {response.status, response.body, std::string(response.header("content-type").value_or("")), body.read};
}

// Two fixed version-4 uuids. They serve as unknown company or invitation ids, as directory record
// ids and as unknown principal ids, depending on the case.
const std::string A = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string B = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// The command bodies are built by plain concatenation without escaping. Their arguments therefore
// must not contain quotes or backslashes, and every value passed here is a uuid, a known word or a
// run of one letter.
std::string offboard_body(const std::string& principal) {
    return R"({"action":"offboard","principal_id":")" + principal + "\"}";
}
std::string invite_body(const std::string& principal, const std::string& role) {
    return R"({"action":"invite","principal_id":")" + principal + R"(","role":")" + role + "\"}";
}
// The parent_id member is left out entirely when parent is empty, rather than sent as null. For
// example, put_body(A, "site", "HQ") ends with "name":"HQ"} and carries no parent_id.
std::string put_body(const std::string& record, const std::string& kind, const std::string& name,
                     const std::string& parent = "") {
    return R"({"action":"directory_put","record_id":")" + record + R"(","kind":")" + kind + R"(","name":")" + name +
           "\"" + (parent.empty() ? std::string() : R"(,"parent_id":")" + parent + "\"") + "}";
}
// enabled is written as a bare JSON literal, true or false, not as a string.
std::string delegate_body(const std::string& provider, bool enabled) {
    return R"({"action":"delegate","provider_tenant_id":")" + provider + R"(","enabled":)" +
           (enabled ? "true" : "false") + "}";
}
// Names the customer and the provider's staff member whose assignment to that customer is switched
// on or off.
std::string assign_body(const std::string& customer, const std::string& principal, bool enabled) {
    return R"({"action":"assign_customer","customer_tenant_id":")" + customer + R"(","principal_id":")" + principal +
           R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}

// The pool points at a port where nothing listens, so any case that reaches the database answers
// 503 service_unavailable. A case answering 400, 401, 415 or 422 while carrying a session token
// therefore shows that check runs before any database work and before the credential is looked up.
TEST(CompanyRoutesWithoutDatabase, ShapeAndLimitAreCheckedBeforeTheCredential) {
    test::Runtime rt;
    // Nothing listens there: any database work would answer 503.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), "postgresql://qel_app@127.0.0.1:1/none")};
    // A random token that no database issued. Since the database is never reached, the cases
    // carrying it only show whether a route stopped at a shape check or went on to database work.
    const std::string session = test::random_token();
    // A well-formed offboard command. It is used wherever the body must not be the reason for a
    // refusal.
    const std::string ok = offboard_body(A);
    struct Case {
        std::string name;
        Call call;
        std::uint16_t status;
        std::string body;  // exact, when given
        std::string content_type;
    };
    // The shape refusals here come as plain text, and their bodies are not compared. The named
    // JSON errors come as application/json with exact bodies.
    const std::string plain = "text/plain; charset=utf-8";
    const std::string json = "application/json";
    // The limit must lie within 1..100: limit=0 and limit=101 give the JSON invalid_request, while
    // limit=100 without a token gets as far as 401. A negative limit, an unknown key or a non-uuid
    // after fails earlier, as plain text. A brace-opened customer id without its closing brace is
    // refused, although a fully braced id is accepted later.
    const Case cases[] = {
        {"directory path", {directory_route, {"nope"}, session}, 400, "", plain},
        {"accept path", {accept_route, {"nope"}, session}, 400, "", plain},
        {"access path", {access_route, {"nope"}, session, ok}, 400, "", plain},
        {"assets provider", {assets_route, {"nope", A}, session}, 400, "", plain},
        {"assets customer", {assets_route, {A, "{" + B}, session}, 400, "", plain},
        {"limit 0", {assets_route, {A, B}, "", std::nullopt, "limit=0"}, 400, invalid, json},
        {"limit 101", {assets_route, {A, B}, "", std::nullopt, "limit=101"}, 400, invalid, json},
        {"limit -1", {assets_route, {A, B}, "", std::nullopt, "limit=-1"}, 400, "", plain},
        {"unknown query key", {assets_route, {A, B}, "", std::nullopt, "page=2"}, 400, "", plain},
        {"after not a uuid", {assets_route, {A, B}, "", std::nullopt, "after=x"}, 400, "", plain},
        {"text/plain body", {access_route, {A}, session, ok, "", "text/plain"}, 415, "", plain},
        {"malformed body", {access_route, {A}, session, "{"}, 400, "", plain},
        {"capital action",
         {access_route, {A}, session, R"({"action":"Offboard","principal_id":")" + A + "\"}"},
         422,
         "",
         plain},
        {"extra member",
         {access_route, {A}, session, R"({"action":"offboard","principal_id":")" + A + R"(","x":1})"},
         422,
         "",
         plain},
        {"no credential", {access_route, {A}, "", ok}, 401, unauthorized, json},
        {"memberships, no credential", {memberships_route, {}, ""}, 401, unauthorized, json},
        {"assets 100, no credential", {assets_route, {A, B}, "", std::nullopt, "limit=100"}, 401, unauthorized, json},
        {"access", {access_route, {A}, session, ok}, 503, unavailable, json},
        {"memberships", {memberships_route, {}, session}, 503, unavailable, json},
        {"directory", {directory_route, {A}, session}, 503, unavailable, json},
        // The accept route reads no body, so neither its type nor its size matter.
        {"accept with a body",
         {accept_route, {A}, session, std::string(30'000, '{'), "text/plain"},
         503,
         unavailable,
         json},
        {"assets", {assets_route, {A, B}, session}, 503, unavailable, json},
    };
    // Every case runs against the same unreachable pool, so their order does not matter.
    for (const auto& c : cases) {
        auto a = invoke(rt, state, c.call);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        // A body is compared only when the case names one; the plain-text refusals leave it empty.
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body) << c.name;
        }
        EXPECT_EQ(a.content_type, c.content_type) << c.name;
        // The accept route must leave the body unread in every case, including the 30 000-byte
        // text/plain one that still ends at 503.
        EXPECT_FALSE(c.call.handler == accept_route && a.body_read) << c.name;
    }
}

using test::token_tool;

// A principal id together with one of its session tokens, as issued by scripts/token.
struct Member {
    std::string principal;
    std::string token;
};

// gtest builds a new fixture object for each test, so each test gets its own TestDatabase, pool
// and three members. The members are the customer's administrator and the provider's administrator
// and technician.
class CompanyTest : public ::testing::Test {
protected:
    test::TestDatabase db;
    test::Runtime rt{3};
    // state is declared after db and rt, and members initialise in declaration order. So the pool
    // is created only once the executor and db.url() exist.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    std::string customer;  // a customer company
    std::string provider;  // a provider company
    Member ann;            // administrator of the customer
    Member bob;            // administrator of the provider
    Member tec;            // technician of the provider

    void SetUp() override {
        // The customer gets no company-kind command, while the provider is marked provider. The
        // memberships answers later report the customer with kind "customer".
        customer = token_tool(db, "tenant 'Cust Ltd'");
        provider = token_tool(db, "tenant 'Prov Ltd'");
        token_tool(db, "company-kind --company " + provider + " --kind provider");
        ann = member(customer, "company_admin");
        bob = member(provider, "company_admin");
        tec = member(provider, "technician");
    }

    // A new principal with that membership and a session whose MFA passed
    // `mfa_age` ago (now when empty).
    Member member(const std::string& of, const std::string& role, const std::string& mfa_age = "") {
        Member m;
        // Every principal is named 'Pat', so the tests tell them apart only by the ids the tool
        // returns.
        m.principal = token_tool(db, "principal 'Pat'");
        token_tool(db, "membership --company " + of + " --principal " + m.principal + " --role " + role);
        m.token = session(m.principal, mfa_age);
        return m;
    }

    // Another session of the principal.
    std::string session(const std::string& principal, const std::string& mfa_age = "") {
        std::string mfa;
        if (!mfa_age.empty())
            mfa = " --mfa-at '" + db.owner().scalar("SELECT statement_timestamp() - interval '" + mfa_age + "'") + "'";
        // With no --mfa-at option the tool is left to its own default, which the comment on member
        // takes as now.
        return token_tool(db, "company-session --principal " + principal + mfa);
    }

    Answer call(const Call& c) { return invoke(rt, state, c); }
    // Posts one command body to the access route of the given company, on behalf of the given
    // member.
    Answer access(const Member& who, const std::string& company, const std::string& body) {
        return call({access_route, {company}, who.token, body});
    }
    // A GET of the delegated customer assets, with the provider segment first and the customer
    // segment second, plus an optional query.
    Answer assets(const Member& who, const std::string& prov, const std::string& cust, const std::string& query = "") {
        return call({assets_route, {prov, cust}, who.token, std::nullopt, query});
    }

    // Every row the company functions write, as one text.
    std::string stored() {
        std::string out;
        for (const char* table : {"company_invitations", "company_memberships", "company_delegations",
                                  "company_assignments", "company_directory_entries"})
            out += db.owner().scalar(std::string("SELECT coalesce(string_agg(t::text, ';' ORDER BY t::text), '') "
                                                 "FROM control_plane_private.") +
                                     table + " t") +
                   "|";
        return out;
    }

    // Replaces a company function (dropped first, so its result type may change).
    void replace(const std::string& signature, const std::string& returns, const std::string& body) {
        // DROP FUNCTION needs the exact argument list, which is why the callers pass full
        // signatures. Dropping the function also drops its privileges, so EXECUTE is granted to
        // qel_app again after the new body is created.
        const std::string f = "control_plane_private." + signature;
        db.owner().exec("DROP FUNCTION " + f + "; CREATE FUNCTION " + f + " RETURNS " + returns +
                        " LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ BEGIN " +
                        body + " END $f$; GRANT EXECUTE ON FUNCTION " + f + " TO qel_app;");
    }

    // The insert runs in a transaction where app.tenant_id is set with is_local true, so the
    // setting ends at COMMIT. The time 1000000000.0005 is half a millisecond past a whole second.
    // The answers later expect enrolled_at_ms 1000000000000, so that fraction does not appear.
    std::string make_asset(const std::string& of, const std::string& id, const std::string& hostname) {
        db.owner().exec("BEGIN; SELECT set_config('app.tenant_id', '" + of +
                        "', true); INSERT INTO public.assets (id, tenant_id, hostname, os_family, status, enrolled_at) "
                        "VALUES ('" +
                        id + "', '" + of + "', '" + hostname +
                        "', 'windows', 'online', to_timestamp(1000000000.0005)); COMMIT");
        return id;
    }
};

// Each case swaps one company function for a body that raises a chosen SQLSTATE or returns a
// chosen value or result type, then calls its route once. 42501 maps to 403, and 22023, 23503 and
// 23514 map to 400 where map_company_error applies. Any other code, a NULL, an empty set or a
// wrong result type maps to 503.
TEST_F(CompanyTest, EachRoutesErrorTable) {
    // Each case completes this with a five-character SQLSTATE and "';". For example, raise +
    // "42501';" raises with the code 42501.
    const std::string raise = "RAISE EXCEPTION 'no' USING ERRCODE = '";
    // The same uuid in two spellings. A function returning the upper-case text is answered with
    // the lower-case one, so the route formats the uuid value rather than echoing the function's
    // text.
    const std::string upper = "A0B1C2D3-E4F5-4A6B-8C7D-8E9F0A1B2C3D";
    const std::string lower = "a0b1c2d3-e4f5-4a6b-8c7d-8e9f0a1b2c3d";
    const Call memberships{memberships_route, {}, ann.token};
    const Call directory{directory_route, {customer}, ann.token};
    const Call accept{accept_route, {A}, ann.token};
    const Call invite{access_route, {customer}, ann.token, invite_body(B, "technician")};
    const Call put{access_route, {customer}, ann.token, put_body(A, "site", "HQ")};
    // ann is the customer's administrator. Her token is enough to reach the replaced function,
    // whatever its real rules would say.
    const Call access_check{assets_route, {provider, customer}, ann.token};
    const std::string memberships_fn = "company_memberships(bytea)";
    const std::string directory_fn = "company_directory(bytea, uuid)";
    const std::string accept_fn = "company_accept(bytea, uuid)";
    const std::string invite_fn = "company_invite(bytea, uuid, uuid, text)";
    const std::string put_fn = "company_directory_put(bytea, uuid, uuid, text, text, uuid)";
    const std::string access_fn = "company_customer_access(bytea, uuid, uuid)";
    struct Case {
        std::string function;
        std::string returns;
        std::string body;
        Call call;
        std::uint16_t status;
        std::string answer;
    };
    // A json-returning memberships function is answered with its keys sorted ("a" before "b", "y"
    // before "z") and with "é" kept. A jsonb 'null' is passed through as null, not treated as SQL
    // NULL. A put returning text NULL still answers 200 with the request's record id, so that
    // result is never read.
    const Case cases[] = {
        // GET /api/v1/companies tells no failure apart.
        {memberships_fn, "jsonb", raise + "42501';", memberships, 503, unavailable},
        {memberships_fn, "jsonb", raise + "22023';", memberships, 503, unavailable},
        {memberships_fn, "jsonb", "RETURN NULL;", memberships, 503, unavailable},
        {memberships_fn, "text", "RETURN '[]';", memberships, 503, unavailable},
        {memberships_fn, "SETOF jsonb", "RETURN;", memberships, 503, unavailable},
        {memberships_fn, "jsonb", "RETURN 'null'::jsonb;", memberships, 200,
         R"({"memberships":null,"production_identity_admitted":false})"},
        {memberships_fn, "json", R"(RETURN '{"b":1,"a":[{"z":2,"y":"é"}]}';)", memberships, 200,
         R"({"memberships":{"a":[{"y":"é","z":2}],"b":1},"production_identity_admitted":false})"},
        // map_company_error on the directory.
        {directory_fn, "jsonb", raise + "42501';", directory, 403, forbidden},
        {directory_fn, "jsonb", raise + "22023';", directory, 400, invalid},
        {directory_fn, "jsonb", raise + "23503';", directory, 400, invalid},
        {directory_fn, "jsonb", raise + "23514';", directory, 400, invalid},
        {directory_fn, "jsonb", raise + "23505';", directory, 503, unavailable},
        {directory_fn, "jsonb", raise + "54000';", directory, 503, unavailable},
        {directory_fn, "jsonb", raise + "22P02';", directory, 503, unavailable},
        {directory_fn, "jsonb", "RETURN NULL;", directory, 503, unavailable},
        {directory_fn, "uuid", "RETURN gen_random_uuid();", directory, 503, unavailable},
        {directory_fn, "jsonb", "RETURN '[]'::jsonb;", directory, 200, "[]"},
        {directory_fn, "jsonb", R"(RETURN '{"k":[3,1]}'::jsonb;)", directory, 200, R"({"k":[3,1]})"},
        // ... on accept, whose column must be a uuid.
        {accept_fn, "uuid", "RETURN '" + upper + "';", accept, 200,
         R"({"membership_accepted":true,"tenant_id":")" + lower + "\"}"},
        {accept_fn, "uuid", raise + "42501';", accept, 403, forbidden},
        {accept_fn, "uuid", raise + "22023';", accept, 400, invalid},
        {accept_fn, "uuid", raise + "23505';", accept, 503, unavailable},
        {accept_fn, "uuid", "RETURN NULL;", accept, 503, unavailable},
        {accept_fn, "text", "RETURN '" + lower + "';", accept, 503, unavailable},
        {accept_fn, "SETOF uuid", "RETURN;", accept, 503, unavailable},
        // ... on the access commands: only an invitation reads its result.
        {invite_fn, "uuid", "RETURN '" + upper + "';", invite, 200,
         R"({"email_sent":false,"invitation_id":")" + lower + "\"}"},
        {invite_fn, "uuid", raise + "42501';", invite, 403, forbidden},
        {invite_fn, "uuid", raise + "23514';", invite, 400, invalid},
        {invite_fn, "uuid", raise + "23505';", invite, 503, unavailable},
        {invite_fn, "uuid", "RETURN NULL;", invite, 503, unavailable},
        {invite_fn, "SETOF uuid", "RETURN;", invite, 503, unavailable},
        {invite_fn, "text", "RETURN '" + lower + "';", invite, 503, unavailable},
        {put_fn, "uuid", "RETURN '" + upper + "';", put, 200, R"({"record_id":")" + A + "\"}"},
        {put_fn, "text", "RETURN NULL;", put, 200, R"({"record_id":")" + A + "\"}"},
        {put_fn, "void", raise + "22023';", put, 400, invalid},
        {put_fn, "void", raise + "23503';", put, 400, invalid},
        {put_fn, "void", raise + "23505';", put, 503, unavailable},
        // The delegated assets tell no failure apart; only false is 403.
        {access_fn, "boolean", "RETURN false;", access_check, 403, forbidden},
        {access_fn, "boolean", "RETURN NULL;", access_check, 503, unavailable},
        {access_fn, "boolean", raise + "42501';", access_check, 503, unavailable},
        {access_fn, "text", "RETURN 'true';", access_check, 503, unavailable},
        {access_fn, "SETOF boolean", "RETURN;", access_check, 503, unavailable},
    };
    for (const auto& c : cases) {
        // Each case starts from the previous case's replacement, so each replacement must be
        // complete on its own.
        replace(c.function, c.returns, c.body);
        // New connections: a connection's cached statement would refuse the changed result type.
        core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
        // Every case uses its own fresh pool, while the fixture's state is left untouched.
        auto a = invoke(rt, fresh, c.call);
        // The failure messages print the function, result type and body, since those three
        // identify a case.
        EXPECT_EQ(a.status, c.status) << c.function << ' ' << c.returns << ' ' << c.body;
        EXPECT_EQ(a.body, c.answer) << c.function << ' ' << c.returns << ' ' << c.body;
    }
}

// Once the assets table is renamed, any asset read fails. The 403 on false therefore shows the
// route stops before reading. With true the route goes on to read, and the read on the missing
// table answers 503.
TEST_F(CompanyTest, AFalseAccessAnswerReadsNoAsset) {
    // Without the assets table, any asset read fails: false still answers 403.
    db.owner().exec("ALTER TABLE public.assets RENAME TO assets_elsewhere");
    const std::string access_fn = "company_customer_access(bytea, uuid, uuid)";
    replace(access_fn, "boolean", "RETURN false;");
    EXPECT_EQ(assets(tec, provider, customer).status, 403);
    replace(access_fn, "boolean", "RETURN true;");
    core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(invoke(rt, fresh, {assets_route, {provider, customer}, tec.token}).status, 503);
}

// A deferred constraint trigger fires only at COMMIT. The invitation's insert itself succeeds and
// the transaction's end fails. Even though 23514 raised inside a company function maps to 400 on
// this route, a refusal at commit answers 503.
TEST_F(CompanyTest, AFailedCommitStoresNothing) {
    // Checked at commit: the function's work succeeds, the commit does not.
    db.owner().exec(
        "CREATE FUNCTION control_plane_private.refuse_commit() RETURNS trigger LANGUAGE plpgsql AS "
        "$f$ BEGIN RAISE EXCEPTION 'refused at commit' USING ERRCODE = '23514'; END $f$;"
        "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON control_plane_private.company_invitations "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION control_plane_private.refuse_commit()");
    // A provider member invited into the customer, so the invitee is a real principal with no
    // customer membership yet.
    const Member newcomer = member(provider, "billing");
    // The snapshot is taken after the newcomer's own rows exist, so only the refused invitation
    // could change it.
    const std::string before = stored();
    auto refused = access(ann, customer, invite_body(newcomer.principal, "technician"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, unavailable);
    EXPECT_EQ(stored(), before);

    db.owner().exec("DROP TRIGGER refuse ON control_plane_private.company_invitations");
    // With the trigger gone, the same invitation is accepted, so the earlier refusal came from the
    // commit alone.
    auto invited = access(ann, customer, invite_body(newcomer.principal, "technician"));
    ASSERT_EQ(invited.status, 200) << invited.body;
    // The trigger now watches memberships, so an accept is refused at commit whether it inserts or
    // updates a membership row.
    db.owner().exec(
        "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT OR UPDATE ON control_plane_private.company_memberships "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION control_plane_private.refuse_commit()");
    const std::string invited_state = stored();
    // Only one invitation exists at this point, so scalar returns its id.
    const std::string invitation = db.owner().scalar("SELECT id FROM control_plane_private.company_invitations");
    auto accepted = call({accept_route, {invitation}, newcomer.token});
    EXPECT_EQ(accepted.status, 503);
    // An unchanged snapshot means the invitation also stays open, since its rows are part of the
    // text.
    EXPECT_EQ(stored(), invited_state);
}

TEST_F(CompanyTest, InviteAcceptDirectoryDelegateAssignAndOffboard) {
    const Member pat = member(provider, "billing");
    // Before any invitation, ann holds exactly one membership, of the customer, as company_admin.
    EXPECT_EQ(
        call({memberships_route, {}, ann.token}).body,
        R"({"memberships":[{"company_id":")" + customer +
            R"(","kind":"customer","name":"Cust Ltd","role":"company_admin"}],"production_identity_admitted":false})");

    auto invited = access(ann, customer, invite_body(pat.principal, "technician"));
    ASSERT_EQ(invited.status, 200) << invited.body;
    // The only invitation in the test database, so its id is the one the answer must report.
    const std::string invitation = db.owner().scalar("SELECT id FROM control_plane_private.company_invitations");
    EXPECT_EQ(invited.body, R"({"email_sent":false,"invitation_id":")" + invitation + "\"}");
    // Any body, of any type, is ignored.
    auto accepted = call({accept_route, {invitation}, pat.token, "not json", "text/plain"});
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.body, R"({"membership_accepted":true,"tenant_id":")" + customer + "\"}");
    EXPECT_FALSE(accepted.body_read);
    // Ordered by company id, then role.
    const bool customer_first = customer < provider;
    const std::string as_technician =
        R"({"company_id":")" + customer + R"(","kind":"customer","name":"Cust Ltd","role":"technician"})";
    const std::string as_billing =
        R"({"company_id":")" + provider + R"(","kind":"provider","name":"Prov Ltd","role":"billing"})";
    // The limit query is accepted on the memberships route as well; 5 is more than pat's two
    // memberships.
    EXPECT_EQ(call({memberships_route, {}, pat.token, std::nullopt, "limit=5"}).body,
              R"({"memberships":[)" +
                  (customer_first ? as_technician + "," + as_billing : as_billing + "," + as_technician) +
                  R"(],"production_identity_admitted":false})");

    // A directory entry without parent_id, then one under it; the answer echoes the record id.
    const std::string upper_b = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
    // The first entry has no parent, and the directory later reports its parent_id as null.
    EXPECT_EQ(access(ann, customer, put_body(A, "branch", "North")).body, R"({"record_id":")" + A + "\"}");
    // B is sent braced and in upper case as the record id, and the answer echoes it in canonical
    // lower case.
    EXPECT_EQ(access(ann, customer, put_body(upper_b, "team", "Desk", A)).body, R"({"record_id":")" + B + "\"}");
    EXPECT_EQ(call({directory_route, {customer}, ann.token}).body,
              R"([{"kind":"branch","name":"North","parent_id":null,"record_id":")" + A +
                  R"("},{"kind":"team","name":"Desk","parent_id":")" + A + R"(","record_id":")" + B + "\"}]");
    // Directory entries belong to their company, so the provider's directory stays empty after the
    // customer's two puts.
    EXPECT_EQ(call({directory_route, {provider}, bob.token}).body, "[]");

    // The delegation is first stored switched off, then switched on. Both commands answer with the
    // state they set.
    EXPECT_EQ(access(ann, customer, delegate_body(provider, false)).body, R"({"delegation_enabled":false})");
    EXPECT_EQ(access(ann, customer, delegate_body(provider, true)).body, R"({"delegation_enabled":true})");
    // The assignment is switched on and then off. The join below shows one delegation and one
    // assignment row for the pair, ending as "true,false".
    EXPECT_EQ(access(bob, provider, assign_body(customer, tec.principal, true)).body, R"({"assignment_enabled":true})");
    EXPECT_EQ(access(bob, provider, assign_body(customer, tec.principal, false)).body,
              R"({"assignment_enabled":false})");
    EXPECT_EQ(db.owner().scalar("SELECT d.enabled || ',' || a.enabled FROM control_plane_private.company_delegations d "
                                "JOIN control_plane_private.company_assignments a USING (customer_tenant_id, "
                                "provider_tenant_id)"),
              "true,false");

    // Offboarding removes pat's customer membership, after which only the provider billing
    // membership is listed.
    EXPECT_EQ(access(ann, customer, offboard_body(pat.principal)).body, R"({"offboarded":true})");
    EXPECT_EQ(call({memberships_route, {}, pat.token}).body,
              R"({"memberships":[)" + as_billing + R"(],"production_identity_admitted":false})");
}

TEST_F(CompanyTest, RealFunctionsRefuseAndStoreNothing) {
    const Member pat = member(customer, "technician");
    // A 20-minute-old MFA refuses every command tried below with 403. A 13-hour-old one gives 401,
    // as a session past its lifetime.
    const Member stale = member(customer, "company_admin", "20 minutes");
    const Member expired = member(customer, "company_admin", "13 hours");
    const Member stranger = member(provider, "billing");
    // What the refusals below would change.
    ASSERT_EQ(access(ann, customer, put_body(A, "branch", "North")).status, 200);
    ASSERT_EQ(access(ann, customer, put_body(B, "site", "Depot", A)).status, 200);
    // A directory record of the provider, used below as a parent the customer may not point to.
    ASSERT_EQ(access(bob, provider, put_body("11111111-2222-4333-8444-555555555555", "site", "Far")).status, 200);
    auto invited = access(ann, customer, invite_body(stranger.principal, "billing"));
    ASSERT_EQ(invited.status, 200);
    const std::string invitation = db.owner().scalar("SELECT id FROM control_plane_private.company_invitations");
    // A second session of the invitee whose MFA is 16 minutes old; the accept below refuses it
    // with 403.
    const std::string stranger_stale = session(stranger.principal, "16 minutes");
    // The snapshot after setup: no refusal below may change it.
    const std::string before = stored();
    // One character over the 120 accepted at the end of this test.
    const std::string long_name(121, 'n');
    struct Case {
        std::string name;
        Call call;
        std::uint16_t status;
    };
    // An unknown invitation gives 403, like another principal's invitation, while accepting an
    // already accepted one gives 400. The "cycle" case puts A under B while B already sits under
    // A.
    const Case cases[] = {
        {"non-admin invites", {access_route, {customer}, pat.token, invite_body(stranger.principal, "billing")}, 403},
        {"non-admin reads the directory", {directory_route, {customer}, pat.token}, 403},
        {"admin of another company", {access_route, {customer}, bob.token, offboard_body(pat.principal)}, 403},
        {"stale MFA invites", {access_route, {customer}, stale.token, invite_body(tec.principal, "billing")}, 403},
        {"stale MFA offboards", {access_route, {customer}, stale.token, offboard_body(pat.principal)}, 403},
        {"stale MFA delegates", {access_route, {customer}, stale.token, delegate_body(provider, true)}, 403},
        {"session past its lifetime", {access_route, {customer}, expired.token, offboard_body(pat.principal)}, 401},
        {"unknown role", {access_route, {customer}, ann.token, invite_body(tec.principal, "owner")}, 400},
        {"unknown principal", {access_route, {customer}, ann.token, invite_body(A, "billing")}, 400},
        {"an open invitation again",
         {access_route, {customer}, ann.token, invite_body(stranger.principal, "billing")},
         400},
        {"an active member again",
         {access_route, {customer}, ann.token, invite_body(pat.principal, "technician")},
         400},
        {"last admin offboards", {access_route, {provider}, bob.token, offboard_body(bob.principal)}, 400},
        {"offboard a non-member", {access_route, {customer}, ann.token, offboard_body(tec.principal)}, 400},
        {"cycle", {access_route, {customer}, ann.token, put_body(A, "branch", "North", B)}, 400},
        {"own parent", {access_route, {customer}, ann.token, put_body(A, "branch", "North", A)}, 400},
        {"parent of another company",
         {access_route, {customer}, ann.token, put_body(B, "site", "Depot", "11111111-2222-4333-8444-555555555555")},
         400},
        {"unknown kind", {access_route, {customer}, ann.token, put_body(B, "floor", "Depot")}, 400},
        {"empty name", {access_route, {customer}, ann.token, put_body(B, "site", "")}, 400},
        {"name of 121 characters", {access_route, {customer}, ann.token, put_body(B, "site", long_name)}, 400},
        {"accept by another principal", {accept_route, {invitation}, pat.token}, 403},
        {"the invitee with a stale MFA", {accept_route, {invitation}, stranger_stale}, 403},
        {"accept an unknown invitation", {accept_route, {A}, stranger.token}, 403},
        {"assignment without delegation",
         {access_route, {provider}, bob.token, assign_body(customer, tec.principal, true)},
         403},
        {"a provider delegates", {access_route, {provider}, bob.token, delegate_body(customer, true)}, 400},
        {"delegate to a customer", {access_route, {customer}, ann.token, delegate_body(customer, true)}, 400},
    };
    for (const auto& c : cases) {
        auto a = call(c.call);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        // The body follows from the status alone: 401 unauthorized, 403 forbidden, and otherwise
        // invalid_request.
        EXPECT_EQ(a.body, c.status == 401 ? unauthorized : c.status == 403 ? forbidden : invalid) << c.name;
    }
    EXPECT_EQ(stored(), before);

    // The same values pass where the caller may: 120 characters, a fresh MFA.
    EXPECT_EQ(access(ann, customer, put_body(B, "site", std::string(120, 'n'))).status, 200);
    EXPECT_EQ(call({accept_route, {invitation}, stranger.token}).status, 200);
    // A second accept of the same invitation gives 400, because the invitation is no longer open.
    EXPECT_EQ(call({accept_route, {invitation}, stranger.token}).status, 400);  // no longer open
}

TEST_F(CompanyTest, CustomerAssetsPageThroughDelegationAndAssignment) {
    // A third company with no kind command. It delegates to the provider below just as the
    // customer does.
    const std::string third = token_tool(db, "tenant 'Third Ltd'");
    const Member other = member(provider, "technician");
    const Member third_admin = member(third, "company_admin");
    // Ids in this order; the other tenants' assets sort between and around them.
    const std::string a1 = make_asset(customer, "10000000-0000-4000-8000-000000000001", "ws-1");
    // A 300-character hostname. The answer expects it cut to its first 255 characters.
    const std::string a2 = make_asset(customer, "30000000-0000-4000-8000-000000000003", std::string(300, 'h'));
    const std::string a3 = make_asset(customer, "50000000-0000-4000-8000-000000000005", "ws-3");
    make_asset(third, "20000000-0000-4000-8000-000000000002", "third-1");
    make_asset(third, "60000000-0000-4000-8000-000000000006", "third-2");
    make_asset(provider, "40000000-0000-4000-8000-000000000004", "own-1");
    // Every asset answer shares these fields. group_id and last_seen_ms are null, confirmed is
    // true, and tenant_id is the customer.
    auto item = [&](const std::string& id, const std::string& host) {
        return R"({"asset_id":")" + id +
               R"(","confirmed":true,"enrolled_at_ms":1000000000000,"group_id":null,"hostname":")" + host +
               R"(","last_seen_ms":null,"os_family":"windows","status":"online","tenant_id":")" + customer + "\"}";
    };
    const std::string i1 = item(a1, "ws-1"), i2 = item(a2, std::string(255, 'h')), i3 = item(a3, "ws-3");

    // Before any delegation: 403.
    EXPECT_EQ(assets(tec, provider, customer).status, 403);
    ASSERT_EQ(access(ann, customer, delegate_body(provider, true)).status, 200);
    // The third company is also delegated and assigned, so tec has access to two customers and the
    // pages must still hold only the customer's assets.
    ASSERT_EQ(access(third_admin, third, delegate_body(provider, true)).status, 200);
    EXPECT_EQ(assets(tec, provider, customer).status, 403);  // delegated, not assigned
    ASSERT_EQ(access(bob, provider, assign_body(customer, tec.principal, true)).status, 200);
    ASSERT_EQ(access(bob, provider, assign_body(third, tec.principal, true)).status, 200);

    // With limit=2 the next_cursor is the id of the page's last asset, here a2.
    const std::string first =
        R"({"assets":[)" + i1 + "," + i2 + R"(],"next_cursor":")" + a2 + R"(","privileged_access":false})";
    auto page = assets(tec, provider, customer, "limit=2");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, first);
    // Starting after a2, only a3 is left, and next_cursor is null.
    EXPECT_EQ(assets(tec, provider, customer, "limit=2&after=" + a2).body,
              R"({"assets":[)" + i3 + R"(],"next_cursor":null,"privileged_access":false})");
    const std::string all =
        R"({"assets":[)" + i1 + "," + i2 + "," + i3 + R"(],"next_cursor":null,"privileged_access":false})";
    // A page filled exactly by the three remaining assets still reports next_cursor null, as does
    // the listing with no limit.
    EXPECT_EQ(assets(tec, provider, customer, "limit=3").body, all);
    EXPECT_EQ(assets(tec, provider, customer).body, all);
    // An after id beyond every asset gives an empty list, not an error.
    EXPECT_EQ(assets(tec, provider, customer, "after=ffffffff-0000-4000-8000-000000000000").body,
              R"({"assets":[],"next_cursor":null,"privileged_access":false})");
    // The customer id in upper case or in braces: the same customer.
    std::string upper = customer;
    // The id is converted to upper case byte by byte; the cast to unsigned char keeps std::toupper
    // defined for every char value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(assets(tec, provider, upper, "limit=2").body, first);
    EXPECT_EQ(assets(tec, provider, "{" + customer + "}", "limit=2").body, first);

    // Who may not: 403 every time.
    struct Case {
        std::string name;
        // who refers to members of the fixture or of this test, all of which live until the loop
        // below ends.
        const Member& who;
        std::string provider;
        std::string customer;
    };
    // The third company is not one tec is staff of. The customer named as its own provider is
    // refused too, as are unassigned staff, the provider's administrator and the customer's own
    // administrator.
    const Case refused[] = {
        {"unassigned staff", other, provider, customer},
        {"provider administrator, unassigned", bob, provider, customer},
        {"the customer's own administrator", ann, provider, customer},
        {"through a company it is not staff of", tec, third, customer},
        {"the customer as provider", tec, customer, customer},
    };
    for (const auto& c : refused) {
        auto a = assets(c.who, c.provider, c.customer);
        EXPECT_EQ(a.status, 403) << c.name;
        EXPECT_EQ(a.body, forbidden) << c.name;
    }
    // The delegation switched off ends the access.
    ASSERT_EQ(access(ann, customer, delegate_body(provider, false)).status, 200);
    EXPECT_EQ(assets(tec, provider, customer).status, 403);
}

TEST_F(CompanyTest, ThroughTheServer) {
    // The server binary runs against this test's database; the other environment settings are left
    // to ServerProcess.
    auto server = test::ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
    const std::string base = server->base_url();
    // ann's token is used throughout, so the assets request gets 403 as the customer's own
    // administrator.
    const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + ann.token};
    const std::pair<std::string, std::string> json{"content-type", "application/json"};
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string method;
        std::string path;
        Headers headers;
        std::optional<std::string> body;
        long status;
        std::string answer;
    };
    // The accept with body "anything" and no content type reaches the database and gets 403 for
    // the unknown invitation A. limit=0 is refused with 400 even without a credential.
    const Case cases[] = {
        {"GET",
         "/api/v1/companies",
         {bearer},
         std::nullopt,
         200,
         R"({"memberships":[{"company_id":")" + customer +
             R"(","kind":"customer","name":"Cust Ltd","role":"company_admin"}],"production_identity_admitted":false})"},
        {"GET", "/api/v1/companies/" + customer + "/directory", {bearer}, std::nullopt, 200, "[]"},
        {"POST",
         "/api/v1/companies/" + customer + "/access",
         {bearer, {"content-type", "text/plain"}},
         delegate_body(provider, true),
         415,
         ""},
        {"POST",
         "/api/v1/companies/" + customer + "/access",
         {bearer, json},
         delegate_body(provider, true),
         200,
         R"({"delegation_enabled":true})"},
        {"POST", "/api/v1/company-invitations/" + A + "/accept", {bearer}, std::string("anything"), 403, forbidden},
        {"GET",
         "/api/v1/companies/" + provider + "/customers/" + customer + "/assets?limit=0",
         {},
         std::nullopt,
         400,
         invalid},
        {"GET",
         "/api/v1/companies/" + provider + "/customers/" + customer + "/assets",
         {bearer},
         std::nullopt,
         403,
         forbidden},
    };
    // The second pass repeats the delegate command on an already enabled delegation, and it must
    // still answer 200 with the same body.
    for (auto version : {test::HttpVersion::http1_1, test::HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            test::HttpRequest request;
            request.method = c.method;
            request.url = base + c.path;
            request.headers = c.headers;
            request.body = c.body;
            request.version = version;
            auto r = test::send(request);
            // r.error is printed with the method and path, so a failed request shows in the
            // message.
            EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.path << ' ' << r.error;
            // An empty answer skips the body check, as for the 415 case whose body is not fixed.
            if (!c.answer.empty()) {
                EXPECT_EQ(r.body, c.answer) << c.method << ' ' << c.path;
            }
        }
    }
    // The server must stop with a return value of 0 after both passes.
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace qel::company
