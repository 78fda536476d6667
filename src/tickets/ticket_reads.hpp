// The operator's read routes over tickets: one ticket by id, and the tenant's
// tickets paged by id.
#pragma once
#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/task.hpp"

namespace qel::tickets {

// GET /api/v1/tickets/{id}: path id, then headers.
Task<core::Response> get_ticket(core::AppState state, core::Request& request);

// GET /api/v1/tickets: the page query, then headers.
Task<core::Response> list_tickets(core::AppState state, core::Request& request);

}  // namespace qel::tickets
