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

}  // namespace qel::agent_api
