#include "jobs/revocation.hpp"

#include <boost/json/object.hpp>

#include "endpoint/adapter.hpp"
#include "jobs/revocation_sql.hpp"

namespace qel::jobs {

using core::ApiResult;
using core::Status;

// The UPDATE's row lock orders the revocation against a sync selecting the
// job for delivery: whichever commits second sees the other's status.
Task<ApiResult> revoke_job(auth::TenantContext& ctx, endpoint::Path<"id"> job) {
    auto revoked = co_await ctx.query(revoke_job_sql, pg::Param::uuid(*job));
    if (!revoked) co_return Status::unavailable;
    if (revoked->affected() == 0) co_return Status::not_found;
    if (!co_await ctx.query(audit_job_revoked_sql, pg::Param::uuid(*job))) co_return Status::unavailable;
    boost::json::object answer;
    // The device may already hold the job: nothing here can confirm it stopped.
    answer["endpoint_cancellation_confirmed"] = false;
    answer["job_id"] = core::uuid_text(*job);
    answer["revoked"] = true;
    co_return boost::json::value(std::move(answer));
}

// Takes effect at the device's next request, which no longer authenticates.
// A sync already past its authentication cannot bring the device back online:
// the database keeps a retired asset retired.
Task<ApiResult> revoke_agent_binding(auth::TenantContext& ctx, endpoint::Path<"id"> asset) {
    auto revoked = co_await ctx.query(revoke_agent_sql, pg::Param::uuid(*asset));
    if (!revoked) co_return Status::unavailable;
    auto known = revoked->get<bool>(0, 0);
    if (!known) co_return Status::unavailable;
    if (!*known) co_return Status::not_found;
    if (!co_await ctx.query(retire_asset_sql, pg::Param::uuid(*asset))) co_return Status::unavailable;
    if (!co_await ctx.query(revoke_asset_jobs_sql, pg::Param::uuid(*asset))) co_return Status::unavailable;
    if (!co_await ctx.query(audit_agent_revoked_sql, pg::Param::uuid(*asset))) co_return Status::unavailable;
    boost::json::object answer;
    answer["asset_id"] = core::uuid_text(*asset);
    answer["revoked"] = true;
    co_return boost::json::value(std::move(answer));
}

}  // namespace qel::jobs

namespace qel::endpoint {
QEL_ENDPOINT(jobs::revoke_job, Operator{"jobs:write"});
QEL_ENDPOINT(jobs::revoke_agent_binding, Operator{"agents:revoke"});
}  // namespace qel::endpoint
