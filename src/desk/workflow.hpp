// POST /api/v1/tickets/{id}/workflow: one versioned, idempotent service-desk
// command on one ticket.
//
// The frame around every command: the request key lock, the replay of a stored
// answer, the ticket and workflow row locks, the version check; then the
// command; then the version step, the audit entry "desk." + action and the
// stored answer, committed together. A refused command leaves nothing, its key
// included, so the key may carry a corrected request later.
//
// Adding a command: its fields in workflow_command.hpp, its body as one
// `run_command` overload (declared in workflow_commands.hpp), nothing else.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "auth/operator.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "desk/workflow_command.hpp"
#include "endpoint/endpoint.hpp"
#include "pg/rows.hpp"

namespace qel::desk {

// What a command did: its action text and the row it made or changed.
struct CommandResult {
    std::string action;
    std::optional<core::Uuid> entity_id;
};

// The command's result, or the status that refuses the request.
using CommandOutcome = core::Outcome<CommandResult>;

// What the frame hands every command: the request's transaction, the ticket,
// its status as locked, its workflow row as read under the row lock, and the
// rows of the command's reads ahead (`reads_ahead`), in their order.
struct CommandContext {
    auth::TenantContext& tx;
    core::Uuid ticket_id{};
    std::string status;
    std::int64_t version = 0;
    std::string kind;
    std::span<const pg::Rows> ahead;
};

// The frame for one decoded mutation of an authenticated operator; the caller
// commits on success (a replay included) and drops the transaction on failure.
// Success is the answer {action, device_actions_authorized, entity_id,
// ticket_id, version}, fresh or replayed.
Task<core::ApiResult> execute_workflow_mutation(auth::TenantContext& context, core::Uuid ticket_id, core::Uuid key,
                                                DeskMutation mutation);

// The route's domain function: the path id, then the body (checked: a negative
// version is 400), then the idempotency key, all before the credential.
Task<core::ApiResult> mutate_ticket_workflow(auth::TenantContext& context, endpoint::Path<"id"> ticket,
                                             endpoint::IdempotencyKey key, endpoint::Body<DeskMutation> mutation);

}  // namespace qel::desk
