#include "desk/workflow.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "core/json/write.hpp"
#include "desk/workflow_commands.hpp"
#include "desk/workflow_sql.hpp"
#include "endpoint/adapter.hpp"
#include "pg/param.hpp"

namespace qel::desk {
namespace {

using core::ApiResult;
using core::Status;

boost::json::value workflow_answer(const CommandResult& result, const core::Uuid& ticket, std::int64_t version) {
    boost::json::object answer;
    answer["action"] = result.action;
    answer["device_actions_authorized"] = false;
    answer["entity_id"] = result.entity_id ? core::uuid_json(*result.entity_id) : boost::json::value(nullptr);
    answer["ticket_id"] = core::uuid_json(ticket);
    answer["version"] = version;
    return answer;
}

// The stored answer of an earlier request with this key, read under the key's
// lock (taken in the same round trip): none, 409 for another digest, 503 when it
// cannot be read. The value is read back through our own reader, so the replay
// is written with its keys in byte order like the first answer (jsonb keeps its
// keys in another order).
Task<core::Outcome<std::optional<boost::json::value>>> stored_answer(auth::TenantContext& tx,
                                                                     const std::string& key_text, core::Uuid key,
                                                                     core::Sha256Digest digest) {
    using Result = core::Outcome<std::optional<boost::json::value>>;
    std::vector<pg::Statement> lookup;
    lookup.push_back(pg::statement(sql::key_lock, pg::Param::text(key_text)));
    lookup.push_back(pg::statement(sql::stored_operation, pg::Param::uuid(key)));
    auto looked_up = co_await tx.pipeline(std::move(lookup));
    if (!looked_up) co_return Result(Status::unavailable);
    const pg::Rows* rows = &looked_up->back();
    if (rows->empty()) co_return Result(std::optional<boost::json::value>());
    auto stored_digest = rows->get<pg::Bytes>(0, 0);
    if (!stored_digest) co_return Result(Status::unavailable);
    if (!std::ranges::equal(*stored_digest, digest)) co_return Result(Status::conflict);
    auto response = rows->get<pg::JsonText>(0, 1);
    if (!response) co_return Result(Status::unavailable);
    auto value = core::json::parse_value(response->text);
    if (!value) co_return Result(Status::unavailable);
    co_return Result(std::optional<boost::json::value>(std::move(*value)));
}

Task<CommandOutcome> run_desk_command(CommandContext& ctx, DeskCommand command) {
    auto start = [&ctx](auto& variant) { return run_command(ctx, std::move(variant)); };
    auto running = std::visit(start, command);
    co_return co_await std::move(running);
}

// The command's reads ahead, for the commands that declare some.
std::vector<pg::Statement> command_reads_ahead(const DeskCommand& command, core::Uuid ticket_id) {
    auto reads = [&ticket_id](const auto& variant) {
        if constexpr (requires { reads_ahead(variant, ticket_id); })
            return reads_ahead(variant, ticket_id);
        else
            return std::vector<pg::Statement>();
    };
    return std::visit(reads, command);
}

}  // namespace

Task<ApiResult> execute_workflow_mutation(auth::TenantContext& tx, core::Uuid ticket_id, core::Uuid key,
                                          DeskMutation mutation) {
    // The digest covers the command as decoded, before any command normalises it.
    const core::Sha256Digest digest = workflow_request_digest(ticket_id, mutation);
    const std::string key_text = core::uuid_text(key);

    // A replay comes before the ticket lock: the same key on another ticket is a
    // conflict, not a missing ticket. The key lock and the lookup under it go in
    // one round trip.
    auto stored = co_await stored_answer(tx, key_text, key, digest);
    if (!stored) co_return stored.status();
    if (*stored) co_return core::limit_json_response(std::move(**stored));

    auto locked = co_await tx.query(sql::lock_ticket, pg::Param::uuid(ticket_id));
    if (!locked) co_return Status::unavailable;
    if (locked->empty()) co_return Status::not_found;
    auto status = locked->get<std::string>(0, 0);
    if (!status) co_return Status::unavailable;

    // The workflow row and its lock, then the command's own reads, in one round
    // trip: the row is made only once the ticket was found.
    std::vector<pg::Statement> frame;
    frame.push_back(pg::statement(sql::ensure_workflow, pg::Param::uuid(ticket_id)));
    frame.push_back(pg::statement(sql::lock_workflow, pg::Param::uuid(ticket_id)));
    const std::size_t frame_reads = frame.size();
    for (auto& read : command_reads_ahead(mutation.command, ticket_id)) frame.push_back(std::move(read));
    auto framed = co_await tx.pipeline(std::move(frame));
    if (!framed) co_return Status::unavailable;
    const pg::Rows* workflow = &(*framed)[1];
    if (workflow->size() != 1) co_return Status::unavailable;
    auto version = workflow->get<std::int64_t>(0, 0);
    auto kind = workflow->get<std::string>(0, 1);
    if (!version || !kind) co_return Status::unavailable;
    if (*version != mutation.expected_version) co_return Status::conflict;

    const auto ahead = std::span<const pg::Rows>(*framed).subspan(frame_reads);
    CommandContext ctx{tx, ticket_id, std::move(*status), *version, std::move(*kind), ahead};
    auto running = run_desk_command(ctx, std::move(mutation.command));
    CommandOutcome outcome = co_await std::move(running);
    if (!outcome) co_return outcome.status();

    // The version step, the audit entry and the stored answer: nothing reads
    // what they answer, so they go with the commit, in its round trip; a failure
    // there fails the commit (503) and leaves nothing, as it would here.
    tx.send_with_next(pg::statement(sql::advance_version, pg::Param::uuid(ticket_id)));
    const std::int64_t new_version = *version + 1;

    const std::string audit_action = "desk." + outcome->action;
    pg::Param entity = outcome->entity_id ? pg::Param::uuid(*outcome->entity_id) : pg::Param::null(pg::oid::uuid);
    auto digest_bytes = std::span<const std::uint8_t>(digest);
    tx.send_with_next(pg::statement(sql::audit_command, pg::Param::text(audit_action), pg::Param::uuid(ticket_id),
                                    pg::Param::int8(new_version), std::move(entity), pg::Param::bytea(digest_bytes)));

    boost::json::value answer = workflow_answer(*outcome, ticket_id, new_version);
    tx.send_with_next(pg::statement(sql::store_operation, pg::Param::uuid(key), pg::Param::bytea(digest_bytes),
                                    pg::Param::jsonb(answer)));
    co_return core::limit_json_response(std::move(answer));
}

Task<ApiResult> mutate_ticket_workflow(auth::TenantContext& context, endpoint::Path<"id"> ticket,
                                       endpoint::IdempotencyKey key, endpoint::Body<DeskMutation> mutation) {
    auto executing = execute_workflow_mutation(context, *ticket, *key, std::move(mutation.value));
    co_return co_await std::move(executing);
}

}  // namespace qel::desk

namespace qel::endpoint {
QEL_ENDPOINT(desk::mutate_ticket_workflow, Operator{"tickets:write"}, BodyFirst);
}  // namespace qel::endpoint
