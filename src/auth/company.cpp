#include "auth/company.hpp"

#include <optional>
#include <vector>

#include "auth/bearer.hpp"
#include "auth/transaction.hpp"
#include "core/uuid.hpp"

namespace qel::auth {

Task<core::Outcome<CompanyContext>> require_company_actor(const core::AppState& state, const core::Request& request) {
    using core::Status;
    auto token = bearer_token(request);
    if (!token) co_return Status::unauthorized;
    const auto digest = token_digest(*token);

    // The transaction and the token lookup in one round trip.
    std::vector<pg::Statement> identify;
    identify.push_back(pg::statement("SELECT control_plane_private.company_actor($1)", pg::Param::bytea(digest)));
    auto begun = co_await begin_request_transaction_with(state, std::move(identify));
    if (!begun) co_return begun.status();
    auto* tx = &begun->first;
    const pg::Rows* rows = &begun->second.front();
    if (rows->empty()) co_return Status::unavailable;
    // Only a uuid column counts; its value decides between accepted and refused.
    auto principal = rows->get<std::optional<core::Uuid>>(0, 0);
    if (!principal) co_return Status::unavailable;
    if (!*principal) co_return Status::unauthorized;
    co_return CompanyContext{{std::move(*tx)}, digest};
}

}  // namespace qel::auth
