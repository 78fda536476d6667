// Statements of agent sync, run on the agent's transaction under the device
// lock (monitoring::device_lock_sql, shared with finding escalation).
#pragma once
#include <string_view>

namespace qel::agent_api {

// $1 asset (uuid), $2 event_id (text): the stored digest, at most one row.
inline constexpr std::string_view event_digest_sql =
    "SELECT event_digest FROM agent_events WHERE asset_id=$1 AND event_id=$2";
// $1 tenant, $2 asset (uuid), $3 event_id (text), $4 digest (bytea), $5 kind (text),
// $6 body (jsonb), $7 captured_at_unix_ms (int8).
inline constexpr std::string_view insert_event_sql =
    "INSERT INTO agent_events(tenant_id,asset_id,event_id,event_digest,kind,body,captured_at_unix_ms) "
    "VALUES($1,$2,$3,$4,$5,$6,$7)";
// $1 tenant, $2 asset (uuid), $3 signal (text), $4 value, $5 expected, $6 deviation
// (float8), $7 severity, $8 reason (text), $9 captured_at_unix_ms (int8). The new
// finding joins the earliest-created open ticket already tracking the device and
// signal.
inline constexpr std::string_view insert_finding_sql =
    "INSERT INTO findings(tenant_id,asset_id,signal,value,expected,deviation,severity,reason,detected_at,ticket_id) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,to_timestamp($9::bigint::double precision/1000),"
    "(SELECT t.id FROM findings f JOIN tickets t ON t.id=f.ticket_id WHERE f.asset_id=$2 AND f.signal=$3 AND "
    "t.status NOT IN ('resolved','closed') ORDER BY t.created_at LIMIT 1))";
// $1 tenant, $2 asset (uuid), $3 sent_at_unix_ms (int8), $4 body (jsonb): the row
// comes back only when it was inserted or replaced (a newer heartbeat, the
// stored one at least 5 s old by the database's clock).
inline constexpr std::string_view upsert_heartbeat_sql =
    "INSERT INTO agent_heartbeats(tenant_id,asset_id,sent_at_unix_ms,body) VALUES($1,$2,$3,$4) "
    "ON CONFLICT(asset_id) DO UPDATE SET sent_at_unix_ms=excluded.sent_at_unix_ms,body=excluded.body,"
    "received_at=now() WHERE agent_heartbeats.sent_at_unix_ms<excluded.sent_at_unix_ms AND "
    "agent_heartbeats.received_at<=now()-interval '5 seconds' RETURNING asset_id";
// $1 asset (uuid), $2 bucket start in Unix seconds (int8), $3 signal (text), $4 value
// (float8). The tenant comes from the transaction's setting (column default).
inline constexpr std::string_view upsert_rollup_sql =
    "INSERT INTO metric_rollups(asset_id,bucket_start,signal,min_v,max_v,avg_v,sample_count) "
    "VALUES($1,to_timestamp($2::bigint::double precision),$3,$4,$4,$4,1) "
    "ON CONFLICT(asset_id,bucket_start,signal) DO UPDATE SET min_v=least(metric_rollups.min_v,excluded.min_v),"
    "max_v=greatest(metric_rollups.max_v,excluded.max_v),"
    "avg_v=(metric_rollups.avg_v*metric_rollups.sample_count+excluded.avg_v)/(metric_rollups.sample_count+1),"
    "sample_count=metric_rollups.sample_count+1";
// $1 asset (uuid), $2 agent_version (text).
inline constexpr std::string_view liveness_sql =
    "UPDATE assets SET last_seen_at=now(),status='online',agent_version=$2 WHERE id=$1";
// $1 asset (uuid), $2 {"event_count": n} (jsonb).
inline constexpr std::string_view sync_audit_sql = "SELECT append_audit('agent.sync','asset',$1,$2)";

// $1 job (uuid), $2 asset (uuid): the reported job of this device, locked
// until the sync ends; at most one row.
inline constexpr std::string_view reported_job_sql =
    "SELECT verb,status,result FROM jobs WHERE id=$1 AND asset_id=$2 FOR UPDATE";
// $1 job (uuid), $2 reported status (text), $3 the event's whole body (jsonb).
inline constexpr std::string_view finish_job_sql = "UPDATE jobs SET status=$2,result=$3,completed_at=now() WHERE id=$1";
// $1 asset (uuid), $2 inventory object (jsonb): replaced whole.
inline constexpr std::string_view store_inventory_sql = "UPDATE assets SET inventory=$2 WHERE id=$1";
// $1 asset (uuid), $2 encoded observation (jsonb), $3 its observed_at_ms (int8):
// a row only when the observation is newer than the stored one.
inline constexpr std::string_view store_security_status_sql =
    "UPDATE assets SET security_status=$2 WHERE id=$1 AND (security_status IS NULL OR "
    "(security_status->>'observed_at_ms')::bigint<$3) RETURNING id";
// $1 tenant, $2 asset (uuid), $3 code, $4 advice (text), $5 observed_at_ms (int8).
inline constexpr std::string_view insert_review_finding_sql =
    "INSERT INTO findings(tenant_id,asset_id,signal,value,expected,deviation,severity,reason,detected_at) "
    "VALUES($1,$2,$3,1,0,1,'warn',$4,to_timestamp($5::double precision/1000))";
// $1 asset (uuid): open jobs past their deadline by the database's clock now.
// Running jobs never expire.
inline constexpr std::string_view expire_asset_jobs_sql =
    "UPDATE jobs SET status='expired' WHERE asset_id=$1 AND status IN ('queued','sent') AND "
    "not_after<=clock_timestamp()";
// $1 asset (uuid): the 64 oldest deliverable jobs (ties by id), locked until the
// sync ends; the deadline in whole Unix milliseconds, the signature in
// lowercase hexadecimal.
inline constexpr std::string_view deliverable_jobs_sql =
    "SELECT j.id,j.verb,j.payload,encode(j.signature,'hex') AS signature,"
    "floor(extract(epoch from j.not_after)*1000)::bigint AS deadline FROM jobs j JOIN assets a ON a.id=j.asset_id "
    "JOIN asset_groups g ON g.id=a.group_id AND g.tenant_id=a.tenant_id "
    "WHERE j.asset_id=$1 AND j.status IN ('queued','sent') AND j.not_after>clock_timestamp() AND "
    "j.approved_by IS NOT NULL AND j.verb=ANY(g.allowed_verbs) AND j.verb IN ('inventory.collect','metrics.report',"
    "'service.status','monitoring.snapshot','security.status','patch.scan') "
    "ORDER BY j.created_at,j.id LIMIT 64 FOR UPDATE OF j";
// $1 job (uuid): handed out; a job already sent stays sent.
inline constexpr std::string_view mark_job_sent_sql = "UPDATE jobs SET status='sent' WHERE id=$1";

}  // namespace qel::agent_api
