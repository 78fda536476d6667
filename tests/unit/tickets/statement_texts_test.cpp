// The statements are part of the database contract: their texts are fixed.
#include <gtest/gtest.h>

#include "assets/asset_view.hpp"
#include "learning/triage_store.hpp"
#include "tickets/open_ticket.hpp"
#include "tickets/ticket_view.hpp"

namespace qel {
namespace {

TEST(StatementTexts, AreExactlyTheContractsTexts) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {tickets::ticket_view_sql,
         "SELECT id,jsonb_build_object('ticket_id',id,'number',number,'subject',left(subject,512),'body',CASE WHEN "
         "octet_length(body)<=16384 THEN body ELSE '[Stored ticket exceeds size limit]' END,'body_truncated',"
         "octet_length(body)>16384,'asset_id',asset_id,'source',source,'severity',severity,'status',status) AS body "
         "FROM tickets WHERE ($1::uuid IS NULL OR id=$1) AND ($2::uuid IS NULL OR id>$2) ORDER BY id LIMIT $3"},
        {assets::asset_view_sql,
         "SELECT a.id,jsonb_build_object('asset_id',a.id,'tenant_id',a.tenant_id,'group_id',a.group_id,'hostname',"
         "left(a.hostname,255),'os_family',a.os_family,'status',a.status,'confirmed',a.status<>'pending',"
         "'enrolled_at_ms',floor(extract(epoch from a.enrolled_at)*1000)::bigint,'last_seen_ms',floor(extract(epoch "
         "from a.last_seen_at)*1000)::bigint) AS body FROM assets a WHERE ($1::uuid IS NULL OR a.id=$1) AND "
         "($2::uuid IS NULL OR a.id>$2) ORDER BY a.id LIMIT $3"},
        {tickets::insert_ticket_sql,
         "INSERT INTO tickets(tenant_id,opened_by,source,subject,body,asset_id) VALUES(app_tenant(),app_user(),'api',"
         "$1,$2,$3) RETURNING id"},
        {tickets::audit_consent_sql,
         "SELECT append_audit('intake.consent','ticket',$1,'{\"request_consent_version\":1,\"transcript_stored\":false,"
         "\"ai_used\":false}'::jsonb)"},
        {learning::triage_raise_severity_sql,
         "UPDATE tickets SET severity=$2 WHERE id=$1 AND array_position(ARRAY['low','normal','high','critical'],"
         "severity)<array_position(ARRAY['low','normal','high','critical'],$2) AND NOT EXISTS(SELECT 1 FROM "
         "desk_triage WHERE ticket_id=$1 AND reviewed_by IS NOT NULL)"},
        {learning::triage_findings_sql,
         "SELECT jsonb_build_object('signal',f.signal,'severity',f.severity,'os_family',a.os_family) FROM findings f "
         "JOIN assets a ON a.id=f.asset_id WHERE f.ticket_id=$1 ORDER BY f.id LIMIT 100"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace qel
