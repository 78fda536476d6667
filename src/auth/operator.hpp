// Operator authentication: the one gate of the tenant routes.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/app_state.hpp"
#include "core/expected.hpp"
#include "core/http.hpp"
#include "core/task.hpp"
#include "pg/pool.hpp"

namespace qel::auth {

// The request's one transaction, open with a 5 s statement timeout and with
// `app.tenant_id` / `app.user_id` set transaction-locally to the operator's
// tenant and user, so row-level security sees them. Dropping it rolls back.
using TenantTransaction = pg::Transaction;

// The transaction, or the failure status the handler answers unchanged: 401
// (header, unknown token), 403 (scope missing), 503 (database).
Task<Expected<TenantTransaction, std::uint16_t>> require_operator(const core::AppState& state,
                                                                  const core::Request& request,
                                                                  std::string_view scope);

}  // namespace qel::auth
