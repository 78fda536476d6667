// Withdrawing work from devices: one job, or a device's agent with all of its
// open jobs. Each is one audited transaction; neither reaches into a device
// that already holds a job.
#pragma once
#include "auth/operator.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"

namespace qel::jobs {

// POST /api/v1/jobs/{id}/revoke (jobs:write): a queued, sent, running or
// already revoked job of the tenant becomes (stays) revoked, with one
// `job.revoked` entry per request; anything else is 404.
// 200 {endpoint_cancellation_confirmed: false, job_id, revoked: true}.
Task<core::ApiResult> revoke_job(auth::TenantContext& ctx, endpoint::Path<"id"> job);

// POST /api/v1/assets/{id}/revoke (agents:revoke): the asset's agent bindings
// revoked, the asset retired and its queued, sent and running jobs revoked,
// with one `agent.revoked` entry; 404 for an asset the tenant does not have.
// 200 {asset_id, revoked: true}.
Task<core::ApiResult> revoke_agent_binding(auth::TenantContext& ctx, endpoint::Path<"id"> asset);

}  // namespace qel::jobs
