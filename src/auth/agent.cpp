#include "auth/agent.hpp"

#include <vector>

#include "auth/transaction.hpp"

namespace qel::auth {
namespace {

using core::Status;

constexpr std::string_view authenticate_sql =
    "SELECT tenant_id,agent_pubkey FROM control_plane_private.authenticate_agent($1,$2,$3)";
constexpr std::string_view bind_sql = "SELECT set_config('app.tenant_id',$1,true),set_config('app.user_id','',true)";
constexpr std::string_view asset_sql =
    "SELECT EXISTS(SELECT 1 FROM assets WHERE id=$1 AND status IN ('pending','online','offline'))";

}  // namespace

Task<core::Outcome<AgentPrincipal>> require_agent(std::optional<core::PeerCertificate> peer,
                                                  const core::AppState& state, core::Uuid asset, bool confirming) {
    if (!peer || !peer->fingerprint) co_return Status::unauthorized;
    const core::Sha256Digest digest = *peer->fingerprint;

    // The transaction and the authentication in one round trip.
    std::vector<pg::Statement> identify;
    identify.push_back(pg::statement(authenticate_sql, pg::Param::uuid(asset), pg::Param::bytea(digest),
                                     pg::Param::boolean(confirming)));
    auto begun = co_await begin_request_transaction_with(state, std::move(identify));
    if (!begun) co_return begun.status();
    auto* tx = &begun->first;
    const pg::Rows* rows = &begun->second.front();
    if (rows->empty()) co_return Status::unauthorized;
    auto tenant = rows->get<core::Uuid>(0, 0);
    if (!tenant) co_return Status::unavailable;
    auto key = rows->get<pg::Bytes>(0, 1);
    if (!key) co_return Status::unavailable;

    // The tenant's settings and the asset's status: the second runs after the
    // first, so the asset is looked up within the tenant just set.
    const std::string tenant_text = core::uuid_text(*tenant);
    std::vector<pg::Statement> batch;
    batch.push_back(pg::statement(bind_sql, pg::Param::text(tenant_text)));
    batch.push_back(pg::statement(asset_sql, pg::Param::uuid(asset)));
    auto results = co_await tx->pipeline(std::move(batch));
    if (!results || results->size() != 2) co_return Status::unavailable;
    auto usable = (*results)[1].get<bool>(0, 0);
    if (!usable) co_return Status::unavailable;
    if (!*usable) co_return Status::forbidden;

    co_return AgentPrincipal{{std::move(*tx)}, *tenant, std::move(*key), digest};
}

}  // namespace qel::auth
