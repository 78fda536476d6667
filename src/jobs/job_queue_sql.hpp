// Statements of the job queue.
#pragma once
#include <string_view>

namespace qel::jobs {

inline constexpr std::string_view queue_lock_sql = "SELECT pg_advisory_xact_lock(hashtextextended($1,8402))";
inline constexpr std::string_view stored_queue_request_sql =
    "SELECT request_digest,job_id FROM job_api_requests WHERE user_id=$1 AND request_key=$2";
inline constexpr std::string_view queue_asset_check_sql =
    "SELECT EXISTS(SELECT 1 FROM assets a JOIN asset_groups g ON g.id=a.group_id AND g.tenant_id=a.tenant_id WHERE "
    "a.id=$1 AND a.status IN ('online','offline') AND $2=ANY(g.allowed_verbs))";
inline constexpr std::string_view new_job_id_sql = "SELECT gen_random_uuid()";
inline constexpr std::string_view database_now_ms_sql =
    "SELECT floor(extract(epoch from clock_timestamp())*1000)::bigint";
inline constexpr std::string_view insert_job_sql =
    "INSERT INTO jobs(id,tenant_id,asset_id,verb,payload,signature,not_after,requested_by,approved_by) "
    "VALUES($1,app_tenant(),$2,$3,$4,$5,to_timestamp($6::bigint::double precision/1000),app_user(),app_user())";
inline constexpr std::string_view insert_queue_request_sql =
    "INSERT INTO job_api_requests VALUES(app_tenant(),app_user(),$1,$2,$3)";
inline constexpr std::string_view audit_job_queued_sql = "SELECT append_audit('job.queued','job',$1,$2)";

}  // namespace qel::jobs
