// The executor's frame (caller, learning event, technician, lock, dispatch)
// and the operations on triage and skills.
#include "learning/operation_exec.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <set>
#include <string>
#include <vector>

#include "learning/assessment.hpp"
#include "learning/catalogue.hpp"
#include "learning/operation_exec_internal.hpp"
#include "learning/operation_exec_sql.hpp"
#include "learning/triage.hpp"
#include "learning/triage_store.hpp"

namespace qel::learning {

namespace exec {

std::optional<bool> single_bool(const pg::Expected<pg::Rows>& rows) {
    if (!rows) return std::nullopt;
    auto value = rows->get<bool>(0, 0);
    if (!value) return std::nullopt;
    return *value;
}

std::optional<core::Uuid> first_uuid(const pg::Rows& rows) {
    auto value = rows.get<core::Uuid>(0, 0);
    if (!value) return std::nullopt;
    return *value;
}

// ---- triage --------------------------------------------------------------------------

// Statement T: the result stored as the ticket's triage (reviewer and reason
// NULL for the machine's own result).
static Task<bool> store_triage(Frame& f, const TriageResult& result, std::optional<core::Uuid> reviewer,
                               std::optional<std::string_view> reason) {
    pg::Param reviewed_by = reviewer ? pg::Param::uuid(*reviewer) : pg::Param::null(pg::oid::uuid);
    pg::Param review_reason = reason ? pg::Param::text(*reason) : pg::Param::null(pg::oid::text);
    auto stored = co_await f.tx.query(sql::store_triage, pg::Param::uuid(f.ticket), pg::Param::jsonb(result.json()),
                                      pg::Param::text(compute_catalogue_hash()), std::move(reviewed_by),
                                      std::move(review_reason));
    co_return static_cast<bool>(stored);
}

Task<LearningOutcome> run_triage(Frame& f) {
    auto reviewed = single_bool(co_await f.tx.query(sql::triage_reviewed, pg::Param::uuid(f.ticket)));
    if (!reviewed) co_return Status::unavailable;
    if (*reviewed) co_return Status::conflict;

    auto resolved = co_await resolve_ticket_triage(f.tx, f.ticket);
    if (!resolved) co_return resolved.status();
    const TriageResult& result = *resolved;
    // A stored result without a severity cannot set the ticket's.
    auto severity = result.severity();
    if (!severity) co_return Status::unavailable;

    if (!co_await store_triage(f, result, std::nullopt, std::nullopt)) co_return Status::unavailable;
    // The accepted triage's severity, also when it is lower than the ticket's.
    auto updated = co_await f.tx.query(sql::set_ticket_severity, pg::Param::uuid(f.ticket), pg::Param::text(*severity));
    if (!updated) co_return Status::unavailable;
    co_return LearningEvent{"triage.reviewed", std::nullopt};
}

// ---- review --------------------------------------------------------------------------

Task<LearningOutcome> run_review(Frame& f, const ops::Review& op) {
    // A triage that cannot be resolved answers first, whatever the members say.
    auto resolved = co_await resolve_ticket_triage(f.tx, f.ticket);
    if (!resolved) co_return resolved.status();
    const TriageResult& previous = *resolved;

    if (op.tags.size() > review_max_tags) co_return Status::bad_request;
    if (!parse_severity(op.severity)) co_return Status::bad_request;
    if (op.reason.size() > review_max_reason_bytes || trim_white_space(op.reason).size() < review_min_reason_bytes)
        co_return Status::bad_request;

    std::set<std::string> accepted;  // deduplicated, in byte order
    for (const auto& tag : op.tags) {
        if (find_catalogue_tag(tag) == nullptr) co_return Status::bad_request;
        accepted.insert(tag);
    }
    const std::vector<std::string> tags(accepted.begin(), accepted.end());

    std::string base = "normal";
    if (const auto* object = previous.json().if_object()) {
        if (const auto* b = object->if_contains("base_severity"); b && b->is_string())
            base = std::string(b->get_string());
    }
    boost::json::object reviewer;
    reviewer["reviewer"] = core::uuid_json(f.caller);
    reviewer["source"] = "human";
    boost::json::array evidence;
    evidence.emplace_back(std::move(reviewer));

    TriageResult result = assemble_triage_result(tags, base, boost::json::value(std::move(evidence)));
    // The reviewer's severity stands over the catalogue's floors.
    result.set_member("severity", boost::json::value(op.severity));
    result.set_member("severity_overridden", true);

    if (!co_await store_triage(f, result, f.caller, std::string_view(op.reason))) co_return Status::unavailable;
    auto updated =
        co_await f.tx.query(sql::set_ticket_severity, pg::Param::uuid(f.ticket), pg::Param::text(op.severity));
    if (!updated) co_return Status::unavailable;
    co_return LearningEvent{"triage.reviewed", std::nullopt};
}

// ---- comfort --------------------------------------------------------------------------

Task<LearningOutcome> run_comfort(Frame& f, const ops::Comfort& op) {
    if (find_catalogue_tag(op.tag) == nullptr) co_return Status::bad_request;
    if (op.level < 0 || op.level > 5) co_return Status::bad_request;
    auto stored = co_await f.tx.query(sql::comfort_upsert, pg::Param::text(op.tag), pg::Param::int2(op.level));
    if (!stored) co_return Status::unavailable;
    co_return LearningEvent{"skill.comfort", std::nullopt};
}

}  // namespace exec

// ---- The frame ------------------------------------------------------------------------------

Task<LearningOutcome> execute_learning_operation(auth::TenantContext& transaction, core::Uuid ticket_id,
                                                 std::string ticket_status, LearningOperation operation) {
    using namespace exec;

    const core::Uuid caller = transaction.user;

    // The request is recorded before any check; a refusal discards it with the
    // rest of the transaction.
    boost::json::object detail;
    detail["catalogue_hash"] = compute_catalogue_hash();
    detail["policy_version"] = learning_policy_version;
    detail["request"] = encode_learning_operation(operation);
    auto event = co_await transaction.query(sql::operation_event, pg::Param::uuid(ticket_id),
                                            pg::Param::jsonb(boost::json::value(std::move(detail))));
    if (!event) co_return Status::unavailable;

    core::Uuid technician = caller;
    if (const auto* assess = std::get_if<ops::Assess>(&operation)) {
        auto owner = co_await transaction.query(sql::enrollment_owner, pg::Param::uuid(assess->enrollment_id));
        if (!owner) co_return Status::unavailable;
        if (owner->empty()) co_return Status::not_found;
        auto id = first_uuid(*owner);
        if (!id) co_return Status::unavailable;
        technician = *id;
    } else if (const auto* credit = std::get_if<ops::CreditWork>(&operation)) {
        technician = credit->technician_id;
    }

    if (auto locked = co_await lock_technician(transaction, technician); !locked) co_return locked.status();

    Frame frame{transaction, ticket_id, ticket_status, caller, technician};
    switch (operation.index()) {
        case 0: co_return co_await run_triage(frame);
        case 1: co_return co_await run_review(frame, std::get<1>(operation));
        case 2: co_return co_await run_comfort(frame, std::get<2>(operation));
        case 3: co_return co_await run_enroll(frame, std::get<3>(operation));
        case 4: co_return co_await run_complete(frame, std::get<4>(operation));
        case 5: co_return co_await run_assess(frame, std::get<5>(operation));
        case 6: co_return co_await run_release(frame, std::get<6>(operation));
        default: co_return co_await run_credit_work(frame, std::get<7>(operation));
    }
}

}  // namespace qel::learning
