-- Appends :n entries to the chain of tenant :tenant, as the owner, in one
-- statement: each entry's fields follow from its sequence number, and a
-- recursive query carries the hash from one entry to the next exactly as
-- append_audit forms it (control_plane_private.audit_entry_hash over the
-- previous hash), so the result is a chain that verifies. Desk-sized details.
SET ROLE qel_owner;
SELECT set_config('app.tenant_id', :'tenant', false) \g /dev/null
SELECT coalesce(max(chain_sequence), 0) AS start,
       coalesce((SELECT hash FROM audit_log ORDER BY chain_sequence DESC LIMIT 1),
                decode(repeat('00', 32), 'hex')) AS tip
  FROM audit_log \gset
INSERT INTO audit_log(id, tenant_id, chain_sequence, at, actor_id, action, target_kind, target_id, detail,
                      prev_hash, hash)
WITH RECURSIVE entry(seq, id, at, target, detail, prev, hash) AS (
  SELECT :start::bigint, NULL::uuid, NULL::timestamptz, NULL::uuid, NULL::jsonb, NULL::bytea, :'tip'::bytea
  UNION ALL
  SELECT e.seq, e.id, e.at, e.target, e.detail, entry.hash,
         control_plane_private.audit_entry_hash(entry.hash, e.id, :'tenant'::uuid, e.seq, e.at, :'user'::uuid,
                                                'desk.status', 'ticket', e.target, e.detail)
    FROM entry,
         LATERAL (SELECT entry.seq + 1 AS seq) s,
         LATERAL (SELECT s.seq, md5(:'tenant' || '/' || s.seq)::uuid AS id,
                         timestamptz '2020-01-01 00:00:00+00' + s.seq * interval '1 ms' AS at,
                         md5(:'tenant' || '/ticket/' || (s.seq / 8))::uuid AS target,
                         jsonb_build_object('version', s.seq % 8 + 1, 'entity_id', NULL,
                                            'request_sha256', encode(sha256(int8send(s.seq)), 'hex')) AS detail) e
   WHERE entry.seq < :start + :n)
SELECT id, :'tenant'::uuid, seq, at, :'user'::uuid, 'desk.status', 'ticket', target, detail, prev, hash
  FROM entry
 WHERE id IS NOT NULL;
