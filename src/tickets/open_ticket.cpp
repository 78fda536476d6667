#include "tickets/open_ticket.hpp"

#include <algorithm>
#include <vector>

#include "core/idempotency.hpp"
#include "core/uuid.hpp"
#include "endpoint/adapter.hpp"
#include "endpoint/page.hpp"
#include "learning/triage_store.hpp"
#include "tickets/ticket_view.hpp"

namespace qel::tickets {
namespace {

using core::Status;
using core::StatusResult;

// The ticket's view as the answer, loaded inside the transaction (so a new
// ticket shows its raised severity).
Task<StatusResult> answer_view(auth::TenantContext& tx, core::Uuid ticket, Status status) {
    auto view = co_await load_ticket_json(tx, ticket);
    co_return StatusResult(std::move(view), status);
}

}  // namespace

// Any failure drops the transaction, so nothing written here survives it.
Task<StatusResult> open_ticket_in(auth::TenantContext& tx, const TicketInput& input, core::Uuid key, bool intake) {
    const Digest digest = ticket_request_digest(write_ticket_request_json(input), intake);
    const std::string key_text = core::uuid_text(key);

    // One user's intake requests run one at a time, so parallel requests cannot
    // pass the hourly count; the user lock always comes before the key lock.
    // The locks and the lookup under them go in one round trip.
    std::vector<pg::Statement> lookup;
    if (intake) lookup.push_back(pg::statement(intake_user_lock_sql));
    lookup.push_back(pg::statement(request_key_lock_sql, pg::Param::text(key_text)));
    lookup.push_back(pg::statement(stored_request_sql, pg::Param::uuid(key)));
    auto looked_up = co_await tx.pipeline(std::move(lookup));
    if (!looked_up) co_return Status::unavailable;
    const pg::Rows* stored = &looked_up->back();
    if (!stored->empty()) {
        auto stored_digest = stored->get<pg::Bytes>(0, 0);
        auto stored_ticket = stored->get<boost::uuids::uuid>(0, 1);
        if (!stored_digest || !stored_ticket) co_return Status::unavailable;
        if (!std::ranges::equal(*stored_digest, digest)) co_return Status::conflict;
        co_return co_await answer_view(tx, *stored_ticket, Status::ok);
    }

    if (intake) {
        auto recent = co_await tx.query(recent_requests_sql);
        if (!recent) co_return Status::unavailable;
        auto count = recent->get<std::int64_t>(0, 0);
        if (!count) co_return Status::unavailable;
        if (*count > intake_hourly_allowance) co_return Status::rate_limited;
    }

    if (input.asset_id) {
        auto asset = co_await tx.query(asset_exists_sql, pg::Param::uuid(*input.asset_id));
        if (!asset) co_return Status::unavailable;
        if (asset->empty()) co_return Status::not_found;
    }

    // Texts are bound in binary form: a NUL the database cannot store makes the
    // insert fail (503, nothing written) instead of shortening the text.
    // (Built outside the co_await: g++ 12 destroys a conditional's temporary
    // twice inside a co_await expression.)
    pg::Param asset = input.asset_id ? pg::Param::uuid(*input.asset_id) : pg::Param::null(pg::oid::uuid);
    auto inserted = co_await tx.query(insert_ticket_sql, pg::Param::text(input.subject), pg::Param::text(input.body),
                                      std::move(asset));
    if (!inserted) co_return Status::unavailable;
    auto ticket = inserted->get<boost::uuids::uuid>(0, 0);
    if (!ticket) co_return Status::unavailable;

    // Everything left is known now: the triage writes, the request row, the
    // audit entries, the view (which shows the raised severity) and the commit
    // go in one round trip, so the tenant's audit lock is held only while the
    // database runs them. What follows only reads the view's row.
    auto writes = co_await learning::ticket_triage_writes(tx, *ticket);
    if (!writes) co_return writes.status();
    std::vector<pg::Statement> rest = std::move(*writes);
    rest.push_back(pg::statement(insert_request_sql, pg::Param::uuid(key),
                                 pg::Param::bytea(std::span<const std::uint8_t>(digest)), pg::Param::uuid(*ticket)));
    rest.push_back(pg::statement(audit_created_sql, pg::Param::uuid(*ticket), pg::Param::text(key_text)));
    if (intake) rest.push_back(pg::statement(audit_consent_sql, pg::Param::uuid(*ticket)));
    rest.push_back(endpoint::view_item_statement(ticket_view_sql, *ticket));
    tx.commit_with_next();
    auto written = co_await tx.pipeline(std::move(rest));
    if (!written) co_return Status::unavailable;
    co_return StatusResult(endpoint::view_item_from(written->back()), Status::created);
}

Task<StatusResult> open_ticket(core::AppState state, const core::Request& request, TicketInput input, bool intake) {
    // Everything that can refuse the request without the database comes first,
    // so a malformed request costs no connection.
    if (!acceptable(input)) co_return Status::bad_request;
    auto key = core::read_idempotency_key(request.headers);
    if (!key) co_return Status::bad_request;

    auto context = co_await auth::require_operator(state, request, "tickets:write");
    if (!context) co_return context.status();
    auto result = co_await open_ticket_in(*context, input, *key, intake);
    if (!result) co_return result;
    if (!co_await context->commit()) co_return Status::unavailable;
    co_return result;
}

Task<StatusResult> create_ticket(auth::TenantContext& context, endpoint::IdempotencyKey key,
                                 endpoint::Body<TicketInput> input) {
    co_return co_await open_ticket_in(context, *input, *key, false);
}

}  // namespace qel::tickets

namespace qel::endpoint {
QEL_ENDPOINT(tickets::create_ticket, Operator{"tickets:write"}, BodyFirst);
}  // namespace qel::endpoint
