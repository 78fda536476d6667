// The first steps every authenticated request shares: a transaction from the
// pool with its 5 s statement timeout, in one round trip with the request's
// first statements where it has some.
#pragma once
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "pg/pool.hpp"

namespace qel::auth {

// The open transaction, or 503 when the pool, BEGIN or the timeout fails.
Task<core::Outcome<pg::Transaction>> begin_request_transaction(const core::AppState& state);

// The same, with `first` sent after the timeout in the same round trip: the
// transaction and the results of `first`, in order; 503 when any of it fails.
Task<core::Outcome<std::pair<pg::Transaction, std::vector<pg::Rows>>>> begin_request_transaction_with(
    const core::AppState& state, std::vector<pg::Statement> first);

}  // namespace qel::auth
