// Operator authentication: the one gate of the tenant routes.
#pragma once
#include <string_view>

#include "core/app_state.hpp"
#include "core/http.hpp"
#include "core/outcome.hpp"
#include "core/sha256.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "pg/pool.hpp"

namespace qel::auth {

// The request's one transaction (query and commit on the context itself), open
// with a 5 s statement timeout and with `app.tenant_id` / `app.user_id` set
// transaction-locally to the operator's tenant and user, so row-level security
// sees them; and those same ids, so nothing asks the database who is calling.
// Dropping it rolls back.
struct TenantContext : pg::Transaction {
    core::Uuid tenant{};
    core::Uuid user{};
    core::Sha256Digest token_hash{};  // the bearer token's digest, for statements that check it again
};

// The context, or the failure status the handler answers unchanged: 401
// (header, unknown token), 403 (scope missing), 503 (database).
Task<core::Outcome<TenantContext>> require_operator(const core::AppState& state, const core::Request& request,
                                                    std::string_view scope);

}  // namespace qel::auth
