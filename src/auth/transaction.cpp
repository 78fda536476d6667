#include "auth/transaction.hpp"

namespace qel::auth {

namespace {
constexpr std::string_view request_timeout_sql = "SET LOCAL statement_timeout='5s'";
}  // namespace

Task<core::Outcome<std::pair<pg::Transaction, std::vector<pg::Rows>>>> begin_request_transaction_with(
    const core::AppState& state, std::vector<pg::Statement> first) {
    first.insert(first.begin(), pg::Statement{request_timeout_sql, {}});
    auto begun = co_await state.pool->begin_with(std::move(first));
    if (!begun) co_return core::Status::unavailable;
    begun->second.erase(begun->second.begin());
    co_return std::move(*begun);
}

Task<core::Outcome<pg::Transaction>> begin_request_transaction(const core::AppState& state) {
    std::vector<pg::Statement> none;
    auto begun = co_await begin_request_transaction_with(state, std::move(none));
    if (!begun) co_return begun.status();
    co_return std::move(begun->first);
}

}  // namespace qel::auth
