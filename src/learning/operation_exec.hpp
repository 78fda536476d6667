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
#include <optional>
#include <string>
#include <string_view>

#include "auth/operator.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "learning/operation.hpp"

namespace qel::learning {

// What a successful operation did: a fixed event text and the id of the row
// made or changed.
struct LearningEvent {
    std::string_view event;
    std::optional<core::Uuid> entity_id;
};

// The event, or a failure status (400, 403, 404, 409, 503, or one passed on
// from the triage or the learning assessment).
using LearningOutcome = core::Outcome<LearningEvent>;

// Runs `operation` for the ticket on behalf of the transaction's operator.
// Preconditions, all the caller's: the operator was authenticated with
// `tickets:write`, the ticket exists and its row is locked FOR UPDATE, and
// `ticket_status` is its status as read under that lock.
Task<LearningOutcome> execute_learning_operation(auth::TenantContext& transaction, core::Uuid ticket_id,
                                                 std::string ticket_status, LearningOperation operation);

}  // namespace qel::learning
