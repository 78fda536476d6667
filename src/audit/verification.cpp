#include "audit/verification.hpp"

#include <algorithm>

#include "auth/operator.hpp"
#include "core/json/extract.hpp"
#include "core/result.hpp"
#include "pg/pool.hpp"

namespace qel::audit {
namespace {

constexpr std::uint16_t invalid_request = 400;
constexpr std::uint16_t unavailable = 503;

// The single JSON value of a one-row, one-column answer; then the commit.
// Every failure on the way is 503; the dropped transaction rolls back.
Task<core::Response> answer_single_value(auth::TenantTransaction tx, pg::Expected<pg::Rows> rows) {
    if (!rows || rows->size() != 1) co_return core::api_error_response(unavailable);
    auto value = rows->get<boost::json::value>(0, 0);
    if (!value) co_return core::api_error_response(unavailable);
    if (!co_await tx.commit()) co_return core::api_error_response(unavailable);
    co_return core::into_api_response(core::limit_json_response(std::move(*value)));
}

}  // namespace

bool checkpoint_acceptable(const Checkpoint& checkpoint) {
    if (checkpoint.sequence < 1) return false;
    // Lowercase only: encode(hash,'hex') writes lowercase, and a comparison that
    // could never match is better refused than answered false.
    return checkpoint.hash.size() == 64 && std::ranges::all_of(checkpoint.hash, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Task<core::Response> verify_audit(core::AppState state, core::Request& request) {
    auto authenticated = co_await auth::require_operator(state, request, "audit:read");
    if (!authenticated) co_return core::api_error_response(authenticated.error());
    auth::TenantTransaction tx = std::move(*authenticated);
    // Validity, count and tip in one statement: verify_audit_chain() is STABLE,
    // so it reads the statement's snapshot and an append racing the check is
    // either wholly counted or wholly absent.
    auto rows = co_await tx.query(chain_snapshot_sql);
    co_return co_await answer_single_value(std::move(tx), std::move(rows));
}

Task<core::Response> verify_audit_checkpoint(core::AppState state, core::Request& request) {
    auto checkpoint = co_await core::json::extract_json<Checkpoint>(request);
    if (!checkpoint) co_return std::move(checkpoint.error());
    if (!checkpoint_acceptable(*checkpoint)) co_return core::api_error_response(invalid_request);

    auto authenticated = co_await auth::require_operator(state, request, "audit:read");
    if (!authenticated) co_return core::api_error_response(authenticated.error());
    auth::TenantTransaction tx = std::move(*authenticated);
    // Another tenant's checkpoint is no error: app_tenant() differs and the
    // answer is checkpoint_matches false, with chain_valid about the caller's chain.
    auto rows = co_await tx.query(checkpoint_sql, pg::Param::uuid(checkpoint->tenant_id),
                                  pg::Param::int8(checkpoint->sequence), pg::Param::text(checkpoint->hash));
    co_return co_await answer_single_value(std::move(tx), std::move(rows));
}

}  // namespace qel::audit
