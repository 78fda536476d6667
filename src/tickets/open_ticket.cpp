#include "tickets/open_ticket.hpp"

#include <algorithm>

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/uuid.hpp"
#include "learning/triage_store.hpp"
#include "tickets/ticket_view.hpp"

namespace qel::tickets {
namespace {

constexpr std::uint16_t invalid_request = 400;
constexpr std::uint16_t not_found = 404;
constexpr std::uint16_t conflict = 409;
constexpr std::uint16_t rate_limited = 429;
constexpr std::uint16_t unavailable = 503;

// The ticket's view as the answer: loaded inside the transaction (so a new
// ticket shows its raised severity), then committed, then size-guarded.
Task<core::StatusResult> answer_view(auth::TenantTransaction& tx, boost::uuids::uuid ticket, std::uint16_t status) {
    auto view = co_await load_ticket_json(tx, ticket);
    if (auto* failed = std::get_if<std::uint16_t>(&view)) co_return core::StatusResult::failure(*failed);
    if (!co_await tx.commit()) co_return core::StatusResult::failure(unavailable);
    auto guarded = core::limit_json_response(std::move(std::get<boost::json::value>(view)));
    if (!guarded.ok()) co_return core::StatusResult::failure(guarded.status());
    co_return core::StatusResult::success(status, guarded.value());
}

// Steps 7 onwards of ticket creation, inside the operator's transaction; any
// failure drops the transaction, so nothing written here survives it.
Task<core::StatusResult> open_in_transaction(auth::TenantTransaction tx, const TicketInput& input,
                                             boost::uuids::uuid key, const Digest& digest, bool intake) {
    using core::StatusResult;
    const std::string key_text = core::uuid_text(key);

    // One user's intake requests run one at a time, so parallel requests cannot
    // pass the hourly count; the user lock always comes before the key lock.
    if (intake && !co_await tx.query(intake_user_lock_sql)) co_return StatusResult::failure(unavailable);
    if (!co_await tx.query(request_key_lock_sql, pg::Param::text(key_text)))
        co_return StatusResult::failure(unavailable);

    auto stored = co_await tx.query(stored_request_sql, pg::Param::uuid(key));
    if (!stored) co_return StatusResult::failure(unavailable);
    if (!stored->empty()) {
        auto stored_digest = stored->get<pg::Bytes>(0, 0);
        auto stored_ticket = stored->get<boost::uuids::uuid>(0, 1);
        if (!stored_digest || !stored_ticket) co_return StatusResult::failure(unavailable);
        if (!std::ranges::equal(*stored_digest, digest)) co_return StatusResult::failure(conflict);
        co_return co_await answer_view(tx, *stored_ticket, 200);
    }

    if (intake) {
        auto recent = co_await tx.query(recent_requests_sql);
        if (!recent) co_return StatusResult::failure(unavailable);
        auto count = recent->get<std::int64_t>(0, 0);
        if (!count) co_return StatusResult::failure(unavailable);
        if (*count > intake_hourly_allowance) co_return StatusResult::failure(rate_limited);
    }

    if (input.asset_id) {
        auto asset = co_await tx.query(asset_exists_sql, pg::Param::uuid(*input.asset_id));
        if (!asset) co_return StatusResult::failure(unavailable);
        if (asset->empty()) co_return StatusResult::failure(not_found);
    }

    // Texts are bound in binary form: a NUL the database cannot store makes the
    // insert fail (503, nothing written) instead of shortening the text.
    // (Built outside the co_await: g++ 12 destroys a conditional's temporary
    // twice inside a co_await expression.)
    pg::Param asset = input.asset_id ? pg::Param::uuid(*input.asset_id) : pg::Param::null(pg::oid::uuid);
    auto inserted = co_await tx.query(insert_ticket_sql, pg::Param::text(input.subject), pg::Param::text(input.body),
                                      std::move(asset));
    if (!inserted) co_return StatusResult::failure(unavailable);
    auto ticket = inserted->get<boost::uuids::uuid>(0, 0);
    if (!ticket) co_return StatusResult::failure(unavailable);

    if (auto status = co_await learning::record_ticket_triage(tx, *ticket)) co_return StatusResult::failure(*status);

    if (!co_await tx.query(insert_request_sql, pg::Param::uuid(key),
                           pg::Param::bytea(std::span<const std::uint8_t>(digest)), pg::Param::uuid(*ticket)))
        co_return StatusResult::failure(unavailable);
    if (!co_await tx.query(audit_created_sql, pg::Param::uuid(*ticket), pg::Param::text(key_text)))
        co_return StatusResult::failure(unavailable);
    if (intake && !co_await tx.query(audit_consent_sql, pg::Param::uuid(*ticket)))
        co_return StatusResult::failure(unavailable);

    co_return co_await answer_view(tx, *ticket, 201);
}

}  // namespace

Task<core::StatusResult> open_ticket(core::AppState state, const core::Request& request, TicketInput input,
                                     bool intake) {
    using core::StatusResult;
    // Everything that can refuse the request without the database comes first,
    // so a malformed request costs no connection.
    if (!ticket_input_acceptable(input)) co_return StatusResult::failure(invalid_request);
    auto key = read_idempotency_key(request.headers);
    if (!key) co_return StatusResult::failure(invalid_request);
    const Digest digest = ticket_request_digest(write_ticket_request_json(input), intake);

    auto authenticated = co_await auth::require_operator(state, request, "tickets:write");
    if (!authenticated) co_return StatusResult::failure(authenticated.error());
    co_return co_await open_in_transaction(std::move(*authenticated), input, *key, digest, intake);
}

Task<core::Response> create_ticket(core::AppState state, core::Request& request) {
    auto input = co_await core::json::extract_json<TicketInput>(request);
    if (!input) co_return std::move(input.error());
    co_return core::into_status_response(co_await open_ticket(std::move(state), request, std::move(*input), false));
}

}  // namespace qel::tickets
