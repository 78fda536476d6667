#include "tickets/ticket_reads.hpp"

#include "endpoint/adapter.hpp"
#include "tickets/ticket_view.hpp"

namespace qel::tickets {

Task<core::Outcome<endpoint::UnguardedJson>> get_ticket(TenantContext& context, Path<"id"> id) {
    // The read alone: its transaction commits in the read's round trip.
    context.commit_with_next();
    co_return co_await endpoint::read_view_answer(context, ticket_view_sql, *id);
}

Task<core::Outcome<endpoint::Page<core::Uuid>>> list_tickets(TenantContext& context, Query<core::PageQuery> query) {
    context.commit_with_next();
    co_return co_await endpoint::read_view_page(context, ticket_view_sql, *query, "tickets");
}

}  // namespace qel::tickets

namespace qel::endpoint {
QEL_ENDPOINT(tickets::get_ticket, Operator{"tickets:read"});
QEL_ENDPOINT(tickets::list_tickets, Operator{"tickets:read"});
}  // namespace qel::endpoint
