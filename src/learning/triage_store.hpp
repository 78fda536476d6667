// Triage results as stored per ticket: read back (or recomputed when the
// catalogue changed under an unreviewed result), recorded once, and the ticket's
// severity raised to them while no human has reviewed the triage.
#pragma once
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/task.hpp"
#include "learning/triage.hpp"
#include "pg/pool.hpp"

namespace qel::learning {

inline constexpr std::string_view triage_stored_sql =
    "SELECT result,catalogue_hash,reviewed_by FROM desk_triage WHERE ticket_id=$1";
inline constexpr std::string_view triage_ticket_text_sql =
    "SELECT subject,coalesce(body,'') body FROM tickets WHERE id=$1";
inline constexpr std::string_view triage_findings_sql =
    "SELECT jsonb_build_object('signal',f.signal,'severity',f.severity,'os_family',a.os_family) "
    "FROM findings f JOIN assets a ON a.id=f.asset_id WHERE f.ticket_id=$1 ORDER BY f.id LIMIT 100";
inline constexpr std::string_view triage_insert_sql =
    "INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash) VALUES($1,app_tenant(),$2,$3) "
    "ON CONFLICT DO NOTHING";
inline constexpr std::string_view triage_raise_severity_sql =
    "UPDATE tickets SET severity=$2 WHERE id=$1 AND "
    "array_position(ARRAY['low','normal','high','critical'],severity)"
    "<array_position(ARRAY['low','normal','high','critical'],$2) AND "
    "NOT EXISTS(SELECT 1 FROM desk_triage WHERE ticket_id=$1 AND reviewed_by IS NOT NULL)";

// The stored result when its catalogue hash is current (catalogue_review_required
// false), the stored reviewed result under an older hash (true), otherwise the
// result computed now from the ticket's text and findings (not written back).
// Errors: 404 when the ticket is not visible, 503 on any database failure.
Task<core::Outcome<TriageResult>> resolve_ticket_triage(pg::Transaction& tx, boost::uuids::uuid ticket);

// Stores the resolved result unless the ticket already has one, then raises the
// ticket's severity to it; 404 or 503 as above.
Task<core::Outcome<void>> record_ticket_triage(pg::Transaction& tx, boost::uuids::uuid ticket);

// The same, for a caller that sends the two writes in one pipeline with its own
// statements: resolves the result and returns the insert and the raise, in order.
Task<core::Outcome<std::vector<pg::Statement>>> ticket_triage_writes(pg::Transaction& tx, boost::uuids::uuid ticket);

}  // namespace qel::learning
