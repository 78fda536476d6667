// GET /api/v1/tickets/{id}/learning and /routing, handlers called in-process.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <thread>

#include "app/routes.hpp"
#include "core/json/write.hpp"
#include "learning_fixture.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using test::LearningTest;

std::string body_of(const core::Response& r) {
    return std::to_string(r.status) + " " + std::string(r.header("content-type").value_or("-")) + " " + r.body;
}

std::string plain(int status, const std::string& text) {
    return std::to_string(status) + " text/plain; charset=utf-8 " + text;
}

std::string json(int status, const std::string& text) { return std::to_string(status) + " application/json " + text; }

class LearningRoutesTest : public LearningTest {
protected:
    std::string ticket =
        make_ticket(op.tenant, triage_of(R"(["printer"])"), "NULL", "statement_timestamp()+interval '1 day'");
};

TEST_F(LearningRoutesTest, RefusesBadPathsAndQueriesBeforeAuthentication) {
    const auto learn = [&](const std::string& id, const std::string& query) {
        return body_of(call(endpoint::endpoint<learning::read_ticket_learning, endpoint::Operator{"tickets:read"}>, id,
                            "learning", query, std::nullopt));
    };
    const std::string prefix = "Failed to deserialize query string: ";
    EXPECT_EQ(learn(ticket, "foo=1"), plain(400, prefix + "unknown field `foo`, expected `technician_id`"));
    EXPECT_EQ(learn(ticket, "technician_id=" + op.user + "&technician_id=" + op.user),
              plain(400, prefix + "duplicate field `technician_id`"));
    EXPECT_EQ(learn(ticket, "technician_id=").rfind(plain(400, prefix + "UUID parsing failed: "), 0), 0u);
    EXPECT_EQ(learn(ticket, "technician_id=zz").rfind(plain(400, prefix + "UUID parsing failed: "), 0), 0u);
    EXPECT_EQ(learn("not-a-uuid", "").rfind(plain(400, "Invalid URL: Cannot parse `id` with value `not-a-uuid`"), 0),
              0u);
    EXPECT_EQ(body_of(call(endpoint::endpoint<learning::recommend_ticket_routing, endpoint::Operator{"tickets:read"}>,
                           "123", "routing", "foo=1", std::nullopt))
                  .rfind(plain(400, "Invalid URL: Cannot parse `id` with value `123`"), 0),
              0u);
    // Well-formed but without credentials: 401 (routing ignores any query).
    EXPECT_EQ(learn(ticket, "technician_id=" + op.user), json(401, R"({"error":"unauthorized"})"));
    EXPECT_EQ(learn(ticket, ""), json(401, R"({"error":"unauthorized"})"));
    EXPECT_EQ(body_of(call(endpoint::endpoint<learning::recommend_ticket_routing, endpoint::Operator{"tickets:read"}>,
                           ticket, "routing", "foo=1&foo=2", std::nullopt)),
              json(401, R"({"error":"unauthorized"})"));
}

TEST_F(LearningRoutesTest, NeedsTheTicketsReadScope) {
    test::Operator writer = test::make_operator(db, {"tickets:write", "assets:read"}, op.tenant);
    EXPECT_EQ(body_of(call(endpoint::endpoint<learning::read_ticket_learning, endpoint::Operator{"tickets:read"}>,
                           ticket, "learning", std::nullopt, writer.token)),
              json(403, R"({"error":"forbidden"})"));
    EXPECT_EQ(body_of(routing(ticket, writer.token)), json(403, R"({"error":"forbidden"})"));
    EXPECT_EQ(body_of(call(endpoint::endpoint<learning::read_ticket_learning, endpoint::Operator{"tickets:read"}>,
                           ticket, "learning", std::nullopt, test::random_token())),
              json(401, R"({"error":"unauthorized"})"));
}

TEST_F(LearningRoutesTest, AnswersTheCallersOwnAssessmentOrTheNamedTechnicians) {
    core::Response own = learning(ticket);
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.header("content-type"), "application/json");
    auto own_json = boost::json::parse(own.body);
    EXPECT_EQ(own_json.at("technician_id").as_string(), std::string_view(op.user));
    EXPECT_EQ(own_json.at("decision"), "train_and_keep");
    EXPECT_EQ(own_json.at("training_minutes"), 180);
    // The body is the writer's bytes of the parsed answer: keys in order.
    EXPECT_EQ(core::json::to_json(own_json), own.body);

    make_user(op.tenant, test::user_id(7), "Named");
    set_level(op.tenant, test::user_id(7), "os-fundamentals", 2, 2);
    set_level(op.tenant, test::user_id(7), "printer", 1, 1);
    // Any UUID spelling names the technician; the answer uses the lowercase hyphenated form.
    const std::string upper = boost::algorithm::to_upper_copy(test::user_id(7));
    for (const std::string& spelling : {test::user_id(7), "{" + upper + "}", "urn:uuid:" + test::user_id(7)}) {
        core::Response named = learning(ticket, "technician_id=" + spelling);
        ASSERT_EQ(named.status, 200) << spelling << named.body;
        auto named_json = boost::json::parse(named.body);
        EXPECT_EQ(named_json.at("technician_id").as_string(), std::string_view(test::user_id(7)));
        EXPECT_EQ(named_json.at("decision"), "proceed");
        EXPECT_EQ(named_json.at("routing_eligible"), true);
    }
}

TEST_F(LearningRoutesTest, AnswersNotFoundForOtherTenantsTicketsAndIneligibleTechnicians) {
    test::Operator other = test::make_operator(db, {"tickets:read"});
    std::string foreign = make_ticket(other.tenant, triage_of("[]"));
    const std::string not_found = json(404, R"({"error":"not_found"})");
    EXPECT_EQ(body_of(learning(foreign)), not_found);
    EXPECT_EQ(body_of(routing(foreign, op.token)), not_found);
    EXPECT_EQ(body_of(learning(test::user_id(404))), not_found);
    EXPECT_EQ(body_of(routing(test::user_id(404), op.token)), not_found);
    // The ticket exists; the named user is not desk staff here.
    make_user(op.tenant, test::user_id(3), "Viewer", "viewer");
    EXPECT_EQ(body_of(learning(ticket, "technician_id=" + test::user_id(3))), not_found);
    EXPECT_EQ(body_of(learning(ticket, "technician_id=" + other.user)), not_found);
    // Even with a triage that would be refused as 400.
    std::string retired = make_ticket(op.tenant, triage_of(R"(["retired-tag"])"));
    EXPECT_EQ(body_of(learning(retired, "technician_id=" + test::user_id(3))), not_found);
    EXPECT_EQ(body_of(learning(retired)), json(400, R"({"error":"invalid_request"})"));
}

TEST_F(LearningRoutesTest, TheRouteTableServesBothPaths) {
    auto router = app::build_router(state);
    const auto handle = [&](const std::string& method, const std::string& target, bool authorised) {
        return rt.run([&]() -> Task<core::Response> {
            core::Request r;
            r.method = method;
            r.target = target;
            if (authorised) r.headers.push_back({"authorization", "Bearer " + op.token});
            co_return co_await router->handle(r);
        }());
    };
    const std::string base = "/api/v1/tickets/" + ticket;
    core::Response learned = handle("GET", base + "/learning?technician_id=" + op.user, true);
    EXPECT_EQ(learned.status, 200);
    EXPECT_EQ(learned.header("cache-control"), "no-store");
    EXPECT_EQ(handle("GET", base + "/routing?anything=1", true).status, 200);
    EXPECT_EQ(handle("HEAD", base + "/routing", false).status, 401);
    EXPECT_EQ(body_of(handle("GET", base + "/learning?x=1", false)),
              plain(400, "Failed to deserialize query string: unknown field `x`, expected `technician_id`"));
    core::Response post = handle("POST", base + "/learning", true);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

class RoutingTest : public LearningTest {
protected:
    // The calling operator is a viewer: never a candidate.
    test::Operator viewer = test::make_operator(db, {"tickets:read"}, "", "viewer");
    std::string ticket =
        make_ticket(viewer.tenant, triage_of(R"(["printer"])"), "NULL", "statement_timestamp()+interval '1 day'");

    static std::string candidate(int n, const std::string& name, bool eligible, const std::string& decision,
                                 int minutes) {
        return R"({"decision":")" + decision + R"(","display_name":")" + name + R"(","routing_eligible":)" +
               (eligible ? "true" : "false") + R"(,"technician_id":")" + test::user_id(n) + R"(","training_minutes":)" +
               std::to_string(minutes) + "}";
    }
    static std::string answer(const std::string& candidates, bool truncated) {
        return json(200, R"({"automatically_assigned":false,"candidates":[)" + candidates +
                             R"(],"limit":25,"scope":"eligible local staff; capacity and calendar not evaluated",)"
                             R"("truncated":)" +
                             (truncated ? "true" : "false") + "}");
    }
    void make_staff(int from, int to) {
        sql().exec(
            "INSERT INTO users(id,tenant_id,role,display_name,mfa_enabled) SELECT ('00000000-0000-4000-8000-'||"
            "lpad(i::text,12,'0'))::uuid,'" +
            viewer.tenant +
            "','technician','Tech '||i,true FROM "
            "generate_series(" +
            std::to_string(from) + "," + std::to_string(to) + ") i");
    }
    std::string listing(int from, int to) {
        std::string out;
        for (int n = from; n <= to; ++n)
            out += (n > from ? "," : "") + candidate(n, "Tech " + std::to_string(n), false, "train_and_keep", 180);
        return out;
    }
};

TEST_F(RoutingTest, AnswersAnEmptyListWithoutCandidates) {
    make_user(viewer.tenant, test::user_id(1), "Dispatcher", "dispatcher");
    make_user(viewer.tenant, test::user_id(2), "No MFA", "technician", false);
    make_user(viewer.tenant, test::user_id(3), "Marketplace", "owner", true, true);
    EXPECT_EQ(body_of(routing(ticket, viewer.token)), answer("", false));
}

TEST_F(RoutingTest, RanksEligibleStaffFirstThenByTrainingTime) {
    make_user(viewer.tenant, test::user_id(1), "Ana");                      // nothing proven: 180
    make_user(viewer.tenant, test::user_id(2), "Bo", "owner");              // all proven: proceed
    make_user(viewer.tenant, test::user_id(3), "Cy", "admin");              // fundamentals proven: 60
    make_user(viewer.tenant, test::user_id(4), "Di", "technician", false);  // not a candidate
    set_level(viewer.tenant, test::user_id(2), "os-fundamentals", 2, 2);
    set_level(viewer.tenant, test::user_id(2), "printer", 1, 1);
    set_level(viewer.tenant, test::user_id(3), "os-fundamentals", 2, 2);
    // A query string is ignored.
    core::Response r = call(endpoint::endpoint<learning::recommend_ticket_routing, endpoint::Operator{"tickets:read"}>,
                            ticket, "routing", "technician_id=x", viewer.token);
    EXPECT_EQ(body_of(r),
              answer(candidate(2, "Bo", true, "proceed", 0) + "," + candidate(3, "Cy", false, "train_and_keep", 60) +
                         "," + candidate(1, "Ana", false, "train_and_keep", 180),
                     false));
    EXPECT_EQ(sql().scalar("SELECT count(*) FROM ticket_assignments"), "0");
}

TEST_F(RoutingTest, ShowsTwentyFiveAndSaysWhenThereAreMore) {
    make_staff(1, 25);
    EXPECT_EQ(body_of(routing(ticket, viewer.token)), answer(listing(1, 25), false));
    make_staff(26, 26);
    EXPECT_EQ(body_of(routing(ticket, viewer.token)), answer(listing(1, 25), true));
}

TEST_F(RoutingTest, OneRefusedCandidateFailsTheWholeAnswer) {
    make_staff(1, 3);
    // The eligibility function alone decides who is desk staff; here it refuses one candidate.
    sql().exec(
        "CREATE OR REPLACE FUNCTION control_plane_private.desk_staff_eligible(p_user_id uuid) RETURNS boolean "
        "LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp RETURN p_user_id <> '" +
        test::user_id(2) + "'::uuid");
    EXPECT_EQ(body_of(routing(ticket, viewer.token)), json(404, R"({"error":"not_found"})"));
    // A triage the catalogue cannot read fails it as well.
    sql().exec(
        "CREATE OR REPLACE FUNCTION control_plane_private.desk_staff_eligible(p_user_id uuid) RETURNS boolean "
        "LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp RETURN true");
    std::string retired = make_ticket(viewer.tenant, triage_of(R"(["retired-tag"])"));
    EXPECT_EQ(body_of(routing(retired, viewer.token)), json(400, R"({"error":"invalid_request"})"));
}

TEST_F(RoutingTest, WaitsForABusyTechnicianAndGivesUpAfterTheStatementTimeout) {
    make_staff(1, 2);
    test::Sql holder(db.conninfo("postgres"));
    const auto hold = [&] {
        holder.exec("BEGIN");
        holder.exec("SELECT pg_advisory_xact_lock(hashtextextended('" + test::user_id(2) + "',6113))");
    };
    const auto start = [&](Task<core::Response> task) { return rt.start(std::move(task)); };

    // The learning route locks the lowercase hyphenated text, however the query spelled the id.
    hold();
    const std::string upper = "technician_id=" + boost::algorithm::to_upper_copy(test::user_id(2));
    auto learning_wait =
        start(request(state, endpoint::endpoint<learning::read_ticket_learning, endpoint::Operator{"tickets:read"}>,
                      ticket, "learning", upper, viewer.token));
    EXPECT_EQ(learning_wait.wait_for(500ms), std::future_status::timeout);
    holder.exec("COMMIT");
    ASSERT_EQ(learning_wait.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(learning_wait.get().status, 200);

    // Held past the 5 s statement timeout: 503, and nothing is left locked.
    hold();
    const auto began = std::chrono::steady_clock::now();
    core::Response timed_out = routing(ticket, viewer.token);
    const auto waited = std::chrono::steady_clock::now() - began;
    holder.exec("COMMIT");
    EXPECT_EQ(body_of(timed_out), json(503, R"({"error":"service_unavailable"})"));
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 8s);
    EXPECT_EQ(routing(ticket, viewer.token).status, 200);
}

}  // namespace
