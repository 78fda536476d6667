// Stored triage: recorded once, severity raised only while unreviewed, and
// resolved against the current catalogue.
#include <gtest/gtest.h>

#include <future>

#include "core/json/write.hpp"
#include "core/uuid.hpp"
#include "learning/catalogue.hpp"
#include "learning/triage_store.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

class TriageStore : public ::testing::Test {
protected:
    TestDatabase db;
    Runtime rt{4};
    std::shared_ptr<pg::Pool> pool = pg::Pool::create(rt.executor(), db.url());
    Operator op = make_operator(db, {"tickets:write"});
    const std::string hash = learning::load_embedded_catalogue().hash();
    const std::string old_hash = std::string(64, 'a');

    std::string ticket(const std::string& subject, const std::string& severity) {
        return db.superuser().scalar("INSERT INTO tickets(tenant_id, source, subject, body, severity) VALUES('" +
                                     op.tenant + "', 'api', '" + subject + "', '', '" + severity + "') RETURNING id");
    }
    std::string stored(const std::string& id, const std::string& result, const std::string& catalogue, bool reviewed) {
        db.superuser().exec(
            "INSERT INTO desk_triage(ticket_id, tenant_id, result, catalogue_hash, reviewed_by) "
            "VALUES('" +
            id + "', '" + op.tenant + "', '" + result + "', '" + catalogue + "', " +
            (reviewed ? "'" + op.user + "'" : "NULL") + ")");
        return id;
    }

    std::uint16_t record(const std::string& id) {
        auto uuid = *core::parse_uuid(id);
        return rt.run([&, uuid]() -> Task<std::uint16_t> {
            auto tx = co_await pool->begin();
            co_await tx->query("SELECT set_config('app.tenant_id',$1,true),set_config('app.user_id',$2,true)",
                               pg::Param::text(op.tenant), pg::Param::text(op.user));
            auto status = co_await learning::record_ticket_triage(*tx, uuid);
            if (!status) co_return core::status_code(status.status());
            co_return (co_await tx->commit()) ? 0 : 503;
        }());
    }
    std::string resolve(const std::string& id) {
        auto uuid = *core::parse_uuid(id);
        return rt.run([&, uuid]() -> Task<std::string> {
            auto tx = co_await pool->begin();
            co_await tx->query("SELECT set_config('app.tenant_id',$1,true),set_config('app.user_id',$2,true)",
                               pg::Param::text(op.tenant), pg::Param::text(op.user));
            auto result = co_await learning::resolve_ticket_triage(*tx, uuid);
            if (!result) co_return std::to_string(core::status_code(result.status()));
            co_return core::json::to_json(result->json());
        }());
    }
    std::string severity(const std::string& id) {
        return db.superuser().scalar("SELECT severity FROM tickets WHERE id = '" + id + "'");
    }
};

TEST_F(TriageStore, RaisesTheSeverityNeverLowersItAndStopsAfterReview) {
    struct Case {
        std::string subject;
        std::string before;
        bool reviewed;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"smoke", "low", false, "critical"},
        {"smoke", "normal", false, "critical"},
        {"nothing matches here", "low", false, "normal"},
        {"nothing matches here", "high", false, "high"},
        {"not urgent", "critical", false, "critical"},  // triage says high
        {"smoke", "low", true, "low"},
    };
    for (const auto& c : cases) {
        auto id = ticket(c.subject, c.before);
        if (c.reviewed) stored(id, R"({"severity":"critical"})", hash, true);
        EXPECT_EQ(record(id), 0);
        EXPECT_EQ(severity(id), c.after) << c.subject << " " << c.before;
    }
    EXPECT_EQ(record("00000000-0000-0000-0000-000000000000"), 404);
}

TEST_F(TriageStore, TheFirstRowWinsUnderConcurrency) {
    auto id = ticket("printer jam", "normal");
    // Eight transactions triage the same new ticket at once: none fails, one row stays.
    auto uuid = *core::parse_uuid(id);
    std::vector<std::future<std::uint16_t>> runs;
    for (int i = 0; i < 8; ++i)
        // The coroutine takes what it needs as parameters: a lambda's captures
        // would die with the lambda before the coroutine ends.
        runs.push_back(
            rt.start([](auto pool, core::Uuid uuid, std::string tenant, std::string user) -> Task<std::uint16_t> {
                auto tx = co_await pool->begin();
                co_await tx->query("SELECT set_config('app.tenant_id',$1,true),set_config('app.user_id',$2,true)",
                                   pg::Param::text(tenant), pg::Param::text(user));
                auto status = co_await learning::record_ticket_triage(*tx, uuid);
                if (!status) co_return core::status_code(status.status());
                co_return (co_await tx->commit()) ? 0 : 503;
            }(pool, uuid, op.tenant, op.user)));
    for (auto& r : runs) EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM desk_triage WHERE ticket_id = '" + id + "'"), "1");

    // An existing row is never replaced, not even one under an older catalogue.
    auto kept = stored(ticket("smoke", "low"), R"({"severity":"low","marker":1})", old_hash, false);
    EXPECT_EQ(record(kept), 0);
    EXPECT_EQ(db.superuser().scalar("SELECT result::text || catalogue_hash FROM desk_triage WHERE ticket_id = '" +
                                    kept + "'"),
              R"({"marker": 1, "severity": "low"})" + old_hash);
    // The recomputed result (critical for "smoke") still raises the ticket.
    EXPECT_EQ(severity(kept), "critical");
}

TEST_F(TriageStore, ResolvesByCatalogueHashAndReview) {
    const std::string marker = R"({"severity":"low","tags":["marker"]})";
    auto current = stored(ticket("smoke", "normal"), marker, hash, false);
    auto reviewed_old = stored(ticket("smoke", "normal"), marker, old_hash, true);
    auto unreviewed_old = stored(ticket("nothing matches", "normal"), marker, old_hash, false);
    EXPECT_EQ(resolve(current), R"({"catalogue_review_required":false,"severity":"low","tags":["marker"]})");
    EXPECT_EQ(resolve(reviewed_old), R"({"catalogue_review_required":true,"severity":"low","tags":["marker"]})");
    EXPECT_EQ(resolve(unreviewed_old),
              R"({"base_severity":"normal","escalations":[],"evidence":[],"llm_status":"disabled",)"
              R"("needs_human":true,"severity":"normal","tags":[]})");
    // Recomputed, not written back.
    EXPECT_EQ(db.superuser().scalar("SELECT result::text FROM desk_triage WHERE ticket_id = '" + unreviewed_old + "'"),
              R"({"tags": ["marker"], "severity": "low"})");
    EXPECT_EQ(resolve("00000000-0000-0000-0000-000000000000"), "404");
}

}  // namespace
}  // namespace qel::test
