#include "learning/learning_routes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/result.hpp"
#include "learning/assessment.hpp"

namespace qel::learning {
namespace {

constexpr std::uint16_t not_found = 404;
constexpr std::uint16_t unavailable = 503;

// The ticket's share lock: nothing changes or deletes it while it is assessed.
Task<Expected<void, std::uint16_t>> lock_ticket(pg::Transaction& tx, const core::Uuid& ticket) {
    auto rows = co_await tx.query(learning_ticket_sql, pg::Param::uuid(ticket));
    if (!rows) co_return unexpected(unavailable);
    if (rows->empty()) co_return unexpected(not_found);
    co_return Expected<void, std::uint16_t>{};
}

// Waits for any learning operation or assessment on the technician to end
// (bounded by the transaction's statement timeout).
Task<Expected<void, std::uint16_t>> lock_technician(pg::Transaction& tx, const core::Uuid& technician) {
    auto rows = co_await tx.query(technician_lock_sql, pg::Param::text(core::uuid_text(technician)));
    if (!rows) co_return unexpected(unavailable);
    co_return Expected<void, std::uint16_t>{};
}

}  // namespace

boost::json::object RoutingCandidate::json() const {
    boost::json::object out;
    out.reserve(5);
    out["decision"] = decision;
    out["display_name"] = display_name;
    out["routing_eligible"] = routing_eligible;
    out["technician_id"] = core::uuid_text(technician_id);
    out["training_minutes"] = training_minutes;
    return out;
}

bool routing_candidate_before(const RoutingCandidate& a, const RoutingCandidate& b) noexcept {
    if (a.routing_eligible != b.routing_eligible) return a.routing_eligible;
    return a.training_minutes < b.training_minutes;
}

Task<core::Response> read_ticket_learning(core::AppState state, core::Request& request) {
    auto ticket = core::json::path_uuid(request, "id");
    if (!ticket) co_return std::move(ticket.error());
    auto query = core::json::extract_query<LearningQuery>(request);
    if (!query) co_return std::move(query.error());

    auto tx = co_await auth::require_operator(state, request, "tickets:read");
    if (!tx) co_return core::api_error_response(tx.error());

    core::Uuid technician;
    if (query->technician_id) {
        technician = *query->technician_id;
    } else {
        auto caller = co_await tx->query(learning_caller_sql);
        if (!caller) co_return core::api_error_response(unavailable);
        auto id = caller->get<core::Uuid>(0, 0);
        if (!id) co_return core::api_error_response(unavailable);
        technician = *id;
    }

    if (auto locked = co_await lock_ticket(*tx, *ticket); !locked) co_return core::api_error_response(locked.error());
    if (auto locked = co_await lock_technician(*tx, technician); !locked) co_return core::api_error_response(locked.error());

    auto assessment = co_await assess_ticket_learning(*tx, *ticket, technician);
    if (!assessment) co_return core::api_error_response(assessment.error());
    if (auto committed = co_await tx->commit(); !committed) co_return core::api_error_response(unavailable);
    co_return core::into_api_response(core::limit_json_response(std::move(assessment->json)));
}

Task<core::Response> recommend_ticket_routing(core::AppState state, core::Request& request) {
    auto ticket = core::json::path_uuid(request, "id");
    if (!ticket) co_return std::move(ticket.error());

    auto tx = co_await auth::require_operator(state, request, "tickets:read");
    if (!tx) co_return core::api_error_response(tx.error());

    if (auto locked = co_await lock_ticket(*tx, *ticket); !locked) co_return core::api_error_response(locked.error());

    auto rows = co_await tx->query(routing_candidates_sql);
    if (!rows) co_return core::api_error_response(unavailable);
    const auto count = static_cast<std::size_t>(rows->size());
    const bool truncated = count > routing_limit;

    // Ascending user id: the advisory locks are always taken in one order.
    std::vector<RoutingCandidate> candidates;
    candidates.reserve(std::min(count, routing_limit));
    for (int i = 0; i < rows->size() && static_cast<std::size_t>(i) < routing_limit; ++i) {
        auto id = rows->get<core::Uuid>(i, 0);
        if (!id) co_return core::api_error_response(unavailable);
        if (auto locked = co_await lock_technician(*tx, *id); !locked) co_return core::api_error_response(locked.error());
        // Any candidate's failure is the answer: no partial list.
        auto assessment = co_await assess_ticket_learning(*tx, *ticket, *id);
        if (!assessment) co_return core::api_error_response(assessment.error());
        auto display_name = rows->get<std::string>(i, 1);
        if (!display_name) co_return core::api_error_response(unavailable);
        candidates.push_back({*id, std::move(*display_name), assessment->routing_eligible(),
                              decision_text(assessment->decision), assessment->training_minutes});
    }
    std::stable_sort(candidates.begin(), candidates.end(), routing_candidate_before);

    boost::json::array listed;
    listed.reserve(candidates.size());
    for (const auto& candidate : candidates) listed.emplace_back(candidate.json());
    boost::json::object out;
    out["automatically_assigned"] = false;
    out["candidates"] = std::move(listed);
    out["limit"] = routing_limit;
    out["scope"] = routing_scope;
    out["truncated"] = truncated;
    if (auto committed = co_await tx->commit(); !committed) co_return core::api_error_response(unavailable);
    co_return core::into_api_response(core::limit_json_response(std::move(out)));
}

}  // namespace qel::learning
