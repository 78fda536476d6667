// Carrying out one learning operation for one ticket inside the desk's
// workflow transaction.
//
// The executor records the request as a learning event, serialises all learning
// work of one technician behind an advisory lock, runs the operation's checks
// and statements and returns what happened. It never commits or rolls back: on
// success the caller advances the ticket's workflow version, writes the audit
// entry "desk." + event and commits; on failure it answers the status and drops
// the transaction, which discards every row written here, the event included.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/operator.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "learning/operation.hpp"

namespace qel::learning {

// The result of an operation: an event text with the id of the row made or
// changed, or a failure status (400, 403, 404, 409, 503, or one passed on from
// the triage or the learning assessment).
struct LearningOutcome {
    std::uint16_t status = 0;  // 0 on success
    std::string_view event;    // a fixed text, on success
    std::optional<core::Uuid> entity_id;

    bool ok() const noexcept { return status == 0; }
    static LearningOutcome success(std::string_view event, std::optional<core::Uuid> entity = std::nullopt) {
        return {0, event, entity};
    }
    static LearningOutcome failure(std::uint16_t status) { return {status, {}, std::nullopt}; }
};

// Advisory-lock key space of a technician's learning state: the key text is
// the technician's UUID in the hyphenated lowercase form.
inline constexpr std::int64_t technician_lock_space = 6113;

// Runs `operation` for the ticket on behalf of the transaction's operator.
// Preconditions, all the caller's: the operator was authenticated with
// `tickets:write`, the ticket exists and its row is locked FOR UPDATE, and
// `ticket_status` is its status as read under that lock.
Task<LearningOutcome> execute_learning_operation(auth::TenantTransaction& transaction, core::Uuid ticket_id,
                                                 std::string ticket_status, LearningOperation operation);

}  // namespace qel::learning
