// The consented-intake path of ticket creation, through `open_ticket` itself.
#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"
#include "tickets/open_ticket.hpp"

namespace qel::test {
namespace {

class IntakePath : public ::testing::Test {
protected:
    TestDatabase db;
    Runtime rt;
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    Operator op = make_operator(db, {"tickets:write"});

    // The status and, on success, the ticket id of one call.
    std::pair<std::uint16_t, std::string> open(const std::string& key, const std::string& subject, bool intake) {
        core::Request request;
        request.headers = {{"authorization", "Bearer " + op.token}, {"idempotency-key", key}};
        tickets::TicketInput input{subject, "problem text", std::nullopt};
        auto result = rt.run(tickets::open_ticket(state, request, input, intake));
        if (!result) return {core::status_code(result.status()), ""};
        return {core::status_code(result.success_status()), std::string(result->at("ticket_id").as_string())};
    }
    static std::string key(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return text;
    }
};

TEST_F(IntakePath, LimitsFiveRequestsAnHourAndKeepsThePathsApart) {
    // A key first used by the plain route cannot be replayed as intake.
    auto plain = open(key(1), "printer", false);
    ASSERT_EQ(plain.first, 201);
    EXPECT_EQ(open(key(1), "printer", true).first, 409);

    std::vector<std::string> tickets;
    for (int i = 2; i <= 5; ++i) {
        auto made = open(key(i), "intake " + std::to_string(i), true);
        ASSERT_EQ(made.first, 201) << i;
        tickets.push_back(made.second);
    }
    // Five requests recorded within the hour (both paths count): the sixth is refused.
    EXPECT_EQ(open(key(6), "intake 6", true).first, 429);
    // A replay comes before the limit.
    auto replay = open(key(3), "intake 3", true);
    EXPECT_EQ(replay, (std::pair<std::uint16_t, std::string>{200, tickets[1]}));
    // An intake key replayed through the plain route is a conflict too.
    EXPECT_EQ(open(key(3), "intake 3", false).first, 409);

    auto& su = db.superuser();
    EXPECT_EQ(su.scalar("SELECT count(*) FROM tickets"), "5");
    // Every intake ticket has its creation entry and then its consent entry.
    auto entries = su.rows("SELECT action, detail::text FROM audit_log WHERE target_id = '" + tickets[0] +
                           "' ORDER BY chain_sequence");
    EXPECT_EQ(
        entries,
        (std::vector<std::vector<std::string>>{
            {"ticket.created", "{\"request_key\": \"" + key(2) + "\"}"},
            {"intake.consent", "{\"ai_used\": false, \"transcript_stored\": false, \"request_consent_version\": 1}"}}));
    EXPECT_EQ(su.scalar("SELECT count(*) FROM audit_log WHERE action = 'intake.consent'"), "4");
    EXPECT_EQ(su.scalar("SELECT count(*) FROM audit_log WHERE target_id = '" + plain.second + "'"), "1");
    EXPECT_TRUE(db.audit_chains_valid());

    // Requests older than an hour no longer count.
    su.exec("UPDATE ticket_api_requests SET created_at = created_at - interval '61 minutes'");
    EXPECT_EQ(open(key(6), "intake 6", true).first, 201);
}

TEST_F(IntakePath, ValidatesBeforeAuthentication) {
    core::Request request;
    request.headers = {{"idempotency-key", key(1)}};
    auto blank = rt.run(tickets::open_ticket(state, request, {" ", "", std::nullopt}, true));
    EXPECT_EQ(core::status_code(blank.status()), 400);
    EXPECT_FALSE(blank.ok());
    auto unauthenticated = rt.run(tickets::open_ticket(state, request, {"s", "", std::nullopt}, true));
    EXPECT_EQ(core::status_code(unauthenticated.status()), 401);
}

}  // namespace
}  // namespace qel::test
