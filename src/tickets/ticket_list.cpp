#include "auth/operator_page.hpp"
#include "tickets/ticket_reads.hpp"
#include "tickets/ticket_view.hpp"

namespace qel::tickets {

Task<core::Response> list_tickets(core::AppState state, core::Request& request) {
    co_return co_await auth::list_operator_page(state, request, "tickets:read", ticket_view_sql, "tickets");
}

}  // namespace qel::tickets
