// Learning operations against the real database, run the way the desk's
// workflow command runs them: the operator's transaction from require_operator
// (tickets:write), the ticket row locked with the desk's statement, the
// executor, then commit on success or drop on failure. Fixtures write rows
// directly as the superuser (bypassing row-level security).
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/string_generator.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/operator.hpp"
#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/json/decode.hpp"
#include "core/json/write.hpp"
#include "learning/catalogue.hpp"
#include "learning/operation.hpp"
#include "learning/operation_exec.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"

namespace qel::test {

// What the desk would answer: 200 with the event and entity, or the status.
struct Answer {
    std::uint16_t status = 0;
    std::string event;
    std::string entity;  // hyphenated id, or "null"
    friend bool operator==(const Answer&, const Answer&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << a.status << " " << a.event << " " << a.entity;
}

inline Answer refused(std::uint16_t status) { return {status, "", ""}; }

inline core::Uuid to_uuid(const std::string& text) { return boost::uuids::string_generator()(text); }

// The operation from its JSON text, decoded as the desk decodes its `request`.
inline learning::LearningOperation operation(std::string_view json) {
    auto content = core::json::decode_json<core::json::Content>(json);
    if (!content) throw std::runtime_error("not JSON: " + std::string(json));
    auto op = learning::decode_learning_operation(*content);
    if (!op) throw std::runtime_error("does not decode: " + op.error());
    return std::move(*op);
}

// The desk's statement that locks the ticket row and reads its status.
inline constexpr std::string_view desk_ticket_lock = "SELECT status FROM tickets WHERE id=$1 FOR UPDATE";

inline Task<Answer> perform(core::AppState state, std::string token, core::Uuid ticket,
                            learning::LearningOperation op) {
    core::Request request;
    request.method = "POST";
    request.headers.push_back({"authorization", "Bearer " + token});
    auto tx = co_await auth::require_operator(state, request, "tickets:write");
    if (!tx) co_return refused(core::status_code(tx.status()));
    auto rows = co_await tx->query(desk_ticket_lock, pg::Param::uuid(ticket));
    if (!rows) co_return refused(503);
    if (rows->empty()) co_return refused(404);
    auto status = rows->get<std::string>(0, 0);
    if (!status) co_return refused(503);
    auto outcome = co_await learning::execute_learning_operation(*tx, ticket, *status, std::move(op));
    if (!outcome.ok())
        co_return refused(core::status_code(outcome.status()));  // dropping the transaction rolls it back
    if (auto committed = co_await tx->commit(); !committed) co_return refused(503);
    co_return Answer{200, std::string(outcome->event),
                     outcome->entity_id ? core::uuid_text(*outcome->entity_id) : std::string("null")};
}

class LearnOpsTest : public ::testing::Test {
protected:
    TestDatabase db;
    Runtime rt{4};
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    Operator op = make_operator(db, {"tickets:write"});

    Sql& sql() { return db.superuser(); }
    std::string scalar(const std::string& q) { return sql().scalar(q); }
    std::string count(const std::string& table, const std::string& where = "true") {
        return scalar("SELECT count(*) FROM " + table + " WHERE " + where);
    }

    Answer run(const Operator& who, const std::string& ticket, std::string_view json) {
        return rt.run(perform(state, who.token, to_uuid(ticket), operation(json)));
    }
    Answer run(const std::string& ticket, std::string_view json) { return run(op, ticket, json); }
    std::future<Answer> start(const Operator& who, const std::string& ticket, std::string_view json) {
        return rt.start(perform(state, who.token, to_uuid(ticket), operation(json)));
    }

    // Another operator of the same tenant (eligible desk staff unless told otherwise).
    Operator colleague(const std::string& role = "technician", bool mfa = true) {
        return make_operator(db, {"tickets:write"}, op.tenant, role, mfa);
    }

    // A ticket of the operator's tenant; `triage_tags` (a JSON array) stores a
    // triage result under the current catalogue, none when empty.
    std::string make_ticket(const std::string& triage_tags = "", const std::string& status = "new",
                            const std::string& severity = "normal", const std::string& subject = "printer jam",
                            const std::string& resolve_by = "NULL") {
        std::string id = scalar(
            "INSERT INTO tickets(tenant_id,source,subject,status,severity,sla_resolve_by) VALUES('" + op.tenant +
            "','operator','" + subject + "','" + status + "','" + severity + "'," + resolve_by + ") RETURNING id");
        if (!triage_tags.empty()) store_triage(id, triage_of(triage_tags));
        return id;
    }

    void store_triage(const std::string& ticket, const std::string& result, const std::string& reviewer = "NULL",
                      const std::string& hash = learning::compute_catalogue_hash()) {
        sql().exec("INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash,reviewed_by) VALUES('" + ticket +
                   "','" + op.tenant + "','" + result + "','" + hash + "'," + reviewer + ")");
    }

    // A stored triage result naming these tags.
    static std::string triage_of(const std::string& tags_json, const std::string& severity = "normal") {
        return R"({"base_severity":"low","escalations":[],"evidence":[],"llm_status":"disabled","needs_human":false,)"
               R"("severity":")" +
               severity + R"(","tags":)" + tags_json + "}";
    }

    std::string assignment(const std::string& ticket, const std::string& technician,
                           const std::string& release_reason = "") {
        return scalar(
            "INSERT INTO ticket_assignments(tenant_id,ticket_id,technician_id,released_at,release_reason) "
            "VALUES('" +
            op.tenant + "','" + ticket + "','" + technician + "'," +
            (release_reason.empty() ? "NULL,NULL" : "statement_timestamp(),'" + release_reason + "'") +
            ") RETURNING id");
    }

    std::string time_entry(const std::string& assignment_id, const std::string& technician, bool running) {
        return scalar("INSERT INTO time_entries(tenant_id,assignment_id,technician_id,ended_at) VALUES('" + op.tenant +
                      "','" + assignment_id + "','" + technician + "'," + (running ? "NULL" : "statement_timestamp()") +
                      ") RETURNING id");
    }

    void set_levels(const std::string& user, const std::string& tag, int comfort, int demonstrated) {
        sql().exec("INSERT INTO learning_profiles(tenant_id,user_id,tag,comfort,demonstrated) VALUES('" + op.tenant +
                   "','" + user + "','" + tag + "'," + std::to_string(comfort) + "," + std::to_string(demonstrated) +
                   ") ON CONFLICT(tenant_id,user_id,tag) DO UPDATE SET comfort=excluded.comfort,"
                   "demonstrated=excluded.demonstrated");
    }

    // A JSON value read back from the database, written the way the server writes it.
    std::string json_of(const std::string& query) {
        auto v = core::json::parse_value(scalar(query));
        if (!v) throw std::runtime_error("not JSON from " + query);
        return core::json::to_json(*v);
    }

    // Waits until `n` advisory locks are being waited for.
    bool advisory_waiters(int n) {
        for (int i = 0; i < 500; ++i) {
            if (scalar("SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND NOT granted AND "
                       "database=(SELECT oid FROM pg_database WHERE datname=current_database())") == std::to_string(n))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace qel::test
