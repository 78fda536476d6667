// Statements of job and agent revocation.
#pragma once
#include <string_view>

namespace qel::jobs {

// Row-level security hides other tenants' jobs, so they count as unknown.
inline constexpr std::string_view revoke_job_sql =
    "UPDATE jobs SET status='revoked' WHERE id=$1 AND status IN ('queued','sent','running','revoked')";
inline constexpr std::string_view audit_job_revoked_sql = "SELECT append_audit('job.revoked','job',$1,'{}'::jsonb)";

inline constexpr std::string_view revoke_agent_sql = "SELECT control_plane_private.revoke_agent($1)";
inline constexpr std::string_view retire_asset_sql = "UPDATE assets SET status='retired' WHERE id=$1";
inline constexpr std::string_view revoke_asset_jobs_sql =
    "UPDATE jobs SET status='revoked' WHERE asset_id=$1 AND status IN ('queued','sent','running')";
inline constexpr std::string_view audit_agent_revoked_sql =
    "SELECT append_audit('agent.revoked','asset',$1,'{}'::jsonb)";

}  // namespace qel::jobs
