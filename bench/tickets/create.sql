-- One ticket creation as the server runs it for a fresh idempotency key, statement
-- for statement, for pgbench -M prepared as the login role. Variables (-D):
-- token_digest ('\x' + hex), tenant, user_id, subject, body, triage (the stored
-- triage result of a ticket with this text), catalogue_hash, severity,
-- request_digest ('\x' + hex). The key is derived from the client id and a
-- random 63-bit number, so every transaction uses a new one; the key lock
-- derives it once and hands it to the later statements (\gset), which then take
-- it as a parameter as the server's do. The server plans the ticket's view read
-- for its id at every use; pgbench -M prepared would keep a generic plan of it
-- (a scan of the tenant's tickets filtered by "$1 IS NULL OR id=$1"), so the
-- transaction asks for a custom plan before that read.
\set r random(1, 9223372036854775806)
BEGIN;
SET LOCAL statement_timeout='5s';
SELECT tenant_id,user_id,scopes FROM control_plane_private.authenticate_operator(:token_digest::bytea);
SELECT set_config('app.tenant_id',:tenant::text,true),set_config('app.user_id',:user_id::text,true);
SELECT k AS key,pg_advisory_xact_lock(hashtextextended(k::text,6106)) AS locked FROM (SELECT md5(:client_id::text||'-'||:r::text)::uuid AS k) s \gset
SELECT request_digest,ticket_id FROM ticket_api_requests WHERE request_key=:key::uuid;
INSERT INTO tickets(tenant_id,opened_by,source,subject,body,asset_id) VALUES(app_tenant(),app_user(),'api',:subject::text,:body::text,NULL::uuid) RETURNING id AS ticket \gset
SELECT result,catalogue_hash,reviewed_by FROM desk_triage WHERE ticket_id=:ticket::uuid;
SELECT subject,coalesce(body,'') body FROM tickets WHERE id=:ticket::uuid;
SELECT jsonb_build_object('signal',f.signal,'severity',f.severity,'os_family',a.os_family) FROM findings f JOIN assets a ON a.id=f.asset_id WHERE f.ticket_id=:ticket::uuid ORDER BY f.id LIMIT 100;
INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash) VALUES(:ticket::uuid,app_tenant(),:triage::jsonb,:catalogue_hash::text) ON CONFLICT DO NOTHING;
UPDATE tickets SET severity=:severity::text WHERE id=:ticket::uuid AND array_position(ARRAY['low','normal','high','critical'],severity)<array_position(ARRAY['low','normal','high','critical'],:severity::text) AND NOT EXISTS(SELECT 1 FROM desk_triage WHERE ticket_id=:ticket::uuid AND reviewed_by IS NOT NULL);
INSERT INTO ticket_api_requests(tenant_id,user_id,request_key,request_digest,ticket_id) VALUES(app_tenant(),app_user(),:key::uuid,:request_digest::bytea,:ticket::uuid);
SELECT append_audit('ticket.created','ticket',:ticket::uuid,jsonb_build_object('request_key',:key::text));
SET LOCAL plan_cache_mode=force_custom_plan;
SELECT id,jsonb_build_object('ticket_id',id,'number',number,'subject',left(subject,512),'body',CASE WHEN octet_length(body)<=16384 THEN body ELSE '[Stored ticket exceeds size limit]' END,'body_truncated',octet_length(body)>16384,'asset_id',asset_id,'source',source,'severity',severity,'status',status) AS body FROM tickets WHERE (:ticket::uuid IS NULL OR id=:ticket::uuid) AND (NULL::uuid IS NULL OR id>NULL::uuid) ORDER BY id LIMIT 1;
COMMIT;
