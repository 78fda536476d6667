// The commands of the workflow frame, one function each. Every command runs in
// the frame's transaction after the ticket and workflow rows are locked and the
// version is confirmed; it never commits and never writes the audit log or the
// stored answer. Checks run in their fixed order; the first failure decides.
#pragma once
#include <vector>

#include "core/task.hpp"
#include "desk/workflow.hpp"
#include "desk/workflow_command.hpp"
#include "pg/connection.hpp"

namespace qel::desk {

// Whether any time entry of the ticket is running, or 503.
Task<core::Outcome<bool>> has_open_time_entry(auth::TenantContext& tx, core::Uuid ticket_id);

// Reads a command takes in the frame's round trip of row locks, after them:
// only reads whose parameters its input fixes, whose rows it looks at in its own
// order of checks (a read whose check an earlier refusal skips costs nothing
// more than its place in that round trip). A command without one declares none.
std::vector<pg::Statement> reads_ahead(const cmd::Status& command, core::Uuid ticket_id);

Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Learning command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Note command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Route command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Status command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Assign command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Schedule command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::StartTime command);
Task<CommandOutcome> run_command(CommandContext& ctx, cmd::StopTime command);

}  // namespace qel::desk
