#include "auth/transaction.hpp"

#include "auth/bearer.hpp"

namespace qel::auth {

Task<Expected<pg::Transaction, std::uint16_t>> begin_request_transaction(const core::AppState& state) {
    auto tx = co_await state.pool->begin();
    if (!tx) co_return unexpected(unavailable);
    if (!co_await tx->query("SET LOCAL statement_timeout='5s'")) co_return unexpected(unavailable);
    co_return std::move(*tx);
}

}  // namespace qel::auth
