#include "auth/operator.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "auth/bearer.hpp"
#include "auth/transaction.hpp"

namespace qel::auth {
namespace {

using core::Status;

constexpr std::string_view identify_sql =
    "SELECT tenant_id,user_id,scopes FROM control_plane_private.authenticate_operator($1)";
constexpr std::string_view bind_sql = "SELECT set_config('app.tenant_id',$1,true),set_config('app.user_id',$2,true)";

}  // namespace

Task<core::Outcome<TenantContext>> require_operator(const core::AppState& state, const core::Request& request,
                                                    std::string_view scope) {
    auto token = bearer_token(request);
    if (!token) co_return Status::unauthorized;
    const auto digest = token_digest(*token);

    // The transaction and the token lookup in one round trip.
    std::vector<pg::Statement> identify;
    identify.push_back(pg::statement(identify_sql, pg::Param::bytea(digest)));
    auto begun = co_await begin_request_transaction_with(state, std::move(identify));
    if (!begun) co_return begun.status();
    auto* tx = &begun->first;
    const pg::Rows* rows = &begun->second.front();
    if (rows->empty()) co_return Status::unauthorized;

    auto scopes = rows->get<std::vector<std::string>>(0, 2);
    if (!scopes) co_return Status::unavailable;
    if (std::find(scopes->begin(), scopes->end(), scope) == scopes->end()) co_return Status::forbidden;

    auto tenant = rows->get<core::Uuid>(0, 0);
    if (!tenant) co_return Status::unavailable;
    auto user = rows->get<core::Uuid>(0, 1);
    if (!user) co_return Status::unavailable;

    // The tenant and user go with the route's first statement, in its round trip.
    tx->send_with_next(
        pg::statement(bind_sql, pg::Param::text(core::uuid_text(*tenant)), pg::Param::text(core::uuid_text(*user))));
    co_return TenantContext{{std::move(*tx)}, *tenant, *user, digest};
}

}  // namespace qel::auth
