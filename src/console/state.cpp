#include "console/state.hpp"

#include <boost/json/object.hpp>

#include <span>

#include "auth/bearer.hpp"
#include "auth/operator.hpp"
#include "core/hex.hpp"
#include "core/json/write.hpp"
#include "core/result.hpp"
#include "core/sha256.hpp"
#include "pg/pool.hpp"

namespace qel::console {
namespace {

core::Response failure(std::uint16_t status) {
    return core::into_api_response(core::ApiResult::failure(status));
}

}  // namespace

std::string state_hash(const boost::json::value& body) {
    return core::hex_lower(core::sha256(core::json::to_json(body)));
}

Task<core::Response> get_console_state(core::AppState state, core::Request& request) {
    auto authenticated = co_await auth::require_operator(state, request, "assets:read");
    if (!authenticated) co_return failure(authenticated.error());
    auth::TenantTransaction tx = std::move(*authenticated);

    // The statement asks the database again who the token belongs to, so the
    // snapshot and the scopes it shows are read in the same snapshot as the rows.
    auto token = auth::bearer_token(request);
    if (!token) co_return failure(auth::unauthorized);
    const core::Sha256Digest digest = auth::token_digest(*token);

    auto rows = co_await tx.query(console_state_sql, pg::Param::bytea(std::span<const std::uint8_t>(digest)));
    if (!rows) co_return failure(auth::unavailable);
    // No row: the token no longer belongs to this tenant and user, or it lacks
    // tickets:read.
    if (rows->empty()) co_return failure(auth::forbidden);

    auto body = rows->get<boost::json::value>(0, "body");
    if (!body || !body->is_object()) co_return failure(auth::unavailable);
    boost::json::object& snapshot = body->as_object();
    std::string hash = state_hash(*body);
    snapshot["state_hash"] = hash;

    auto observed = rows->get<std::int64_t>(0, "observed_at_ms");
    if (!observed) co_return failure(auth::unavailable);
    snapshot["observed_at_ms"] = *observed;

    if (!co_await tx.commit()) co_return failure(auth::unavailable);
    co_return core::into_api_response(core::limit_json_response(std::move(*body)));
}

}  // namespace qel::console
