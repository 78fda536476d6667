// The status command, and the running-timer check that blocks it.
#include "desk/workflow_status.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "desk/workflow_commands.hpp"
#include "desk/workflow_sql.hpp"
#include "pg/param.hpp"

namespace qel::desk {

using core::Status;

namespace {

// The first column of the first row of a read ahead, as a flag; nothing when
// the read is missing or its value unreadable.
std::optional<bool> flag_ahead(const CommandContext& ctx, std::size_t index) {
    if (ctx.ahead.size() <= index) return std::nullopt;
    auto flag = ctx.ahead[index].get<bool>(0, 0);
    if (!flag) return std::nullopt;
    return *flag;
}

}  // namespace

Task<core::Outcome<bool>> has_open_time_entry(auth::TenantContext& tx, core::Uuid ticket_id) {
    auto rows = co_await tx.query(sql::open_time_entry, pg::Param::uuid(ticket_id));
    if (!rows) co_return Status::unavailable;
    auto open = rows->get<bool>(0, 0);
    if (!open) co_return Status::unavailable;
    co_return *open;
}

// The running-timer test always; the open assignment only for "in_progress".
std::vector<pg::Statement> reads_ahead(const cmd::Status& command, core::Uuid ticket_id) {
    std::vector<pg::Statement> reads;
    reads.push_back(pg::statement(sql::open_time_entry, pg::Param::uuid(ticket_id)));
    if (command.status == "in_progress")
        reads.push_back(pg::statement(sql::open_assignment, pg::Param::uuid(ticket_id)));
    return reads;
}

Task<CommandOutcome> run_command(CommandContext& ctx, cmd::Status command) {
    const std::string& target = command.status;
    if (!allow_status_transition(ctx.status, target)) co_return Status::conflict;
    // A change is not worked towards a resolution by the desk's own timers.
    if (ctx.kind == "change" && (target == "resolved" || target == "in_progress")) co_return Status::conflict;

    auto timer = flag_ahead(ctx, 0);
    if (!timer) co_return Status::unavailable;
    if (*timer) co_return Status::conflict;

    if (target == "in_progress") {
        auto assigned = flag_ahead(ctx, 1);
        if (!assigned) co_return Status::unavailable;
        if (!*assigned) co_return Status::conflict;
    }

    // Nothing reads what the writes answer: they go with the frame's own writes
    // and the commit, in one round trip.
    ctx.tx.send_with_next(pg::statement(sql::set_status, pg::Param::uuid(ctx.ticket_id), pg::Param::text(target)));
    if (target == "resolved" || target == "closed")
        ctx.tx.send_with_next(pg::statement(sql::complete_assignments, pg::Param::uuid(ctx.ticket_id)));
    co_return CommandResult{"status.changed", std::nullopt};
}

}  // namespace qel::desk
