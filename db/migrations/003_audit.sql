-- The audit log: one hash chain per tenant.
--
-- Entry n of a tenant has chain_sequence n (1, 2, ... without gaps); its
-- prev_hash is the hash of entry n-1, or 32 zero bytes for entry 1; its hash is
-- SHA-256 over prev_hash followed by the UTF-8 text of audit_entry_encoding().
-- Entries are written only by append_audit(); the login role may read them and
-- nothing else (no INSERT, UPDATE, DELETE or TRUNCATE).

CREATE TABLE public.audit_log (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  chain_sequence bigint NOT NULL CHECK (chain_sequence >= 1),
  at             timestamptz NOT NULL,
  actor_id       uuid,
  action         text NOT NULL,
  target_kind    text NOT NULL,
  target_id      uuid,
  detail         jsonb NOT NULL,
  prev_hash      bytea NOT NULL CHECK (octet_length(prev_hash) = 32),
  hash           bytea NOT NULL CHECK (octet_length(hash) = 32),
  UNIQUE (tenant_id, chain_sequence)
);
CALL control_plane_admin.isolate_by_tenant('public.audit_log');
GRANT SELECT ON public.audit_log TO qel_app;

-- The deterministic text an entry's hash covers: a JSON array of the entry's
-- fields. jsonb output is canonical for a stored value (object keys sorted,
-- no duplicate keys, fixed spacing), and the time is written as whole
-- microseconds since the epoch, which no session setting can change.
CREATE FUNCTION control_plane_private.audit_entry_encoding(
    id uuid, tenant_id uuid, chain_sequence bigint, at timestamptz, actor_id uuid,
    action text, target_kind text, target_id uuid, detail jsonb)
  RETURNS text
  LANGUAGE sql STABLE PARALLEL SAFE
  RETURN pg_catalog.jsonb_build_array(
    'qel.audit.v1', id, tenant_id, chain_sequence,
    (EXTRACT(epoch FROM at AT TIME ZONE 'UTC') * 1000000)::bigint,
    actor_id, action, target_kind, target_id, detail)::text;

CREATE FUNCTION control_plane_private.audit_entry_hash(
    prev_hash bytea, id uuid, tenant_id uuid, chain_sequence bigint, at timestamptz, actor_id uuid,
    action text, target_kind text, target_id uuid, detail jsonb)
  RETURNS bytea
  LANGUAGE sql STABLE PARALLEL SAFE
  RETURN pg_catalog.sha256(prev_hash || pg_catalog.convert_to(
    control_plane_private.audit_entry_encoding(id, tenant_id, chain_sequence, at, actor_id,
                                               action, target_kind, target_id, detail), 'UTF8'));

GRANT EXECUTE ON FUNCTION control_plane_private.audit_entry_encoding(uuid, uuid, bigint, timestamptz, uuid, text, text, uuid, jsonb),
                          control_plane_private.audit_entry_hash(bytea, uuid, uuid, bigint, timestamptz, uuid, text, text, uuid, jsonb)
  TO qel_app;

-- Appends one entry to the caller's tenant chain inside the caller's
-- transaction (a rollback drops it). Appends of one tenant are serialised by a
-- transaction-level advisory lock in key space 7001 over the tenant id; the tip
-- is read only after the lock is held, so concurrent callers queue up and each
-- sees the entry committed before it.
CREATE FUNCTION public.append_audit(p_action text, p_target_kind text, p_target_id uuid, p_detail jsonb)
  RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_tenant uuid := public.app_tenant();
  v_seq bigint;
  v_prev bytea;
  v_id uuid := gen_random_uuid();
  v_at timestamptz;
BEGIN
  IF v_tenant IS NULL THEN
    RAISE EXCEPTION 'audit entry without a tenant' USING ERRCODE = '42501';
  END IF;
  IF p_action IS NULL OR p_target_kind IS NULL OR p_detail IS NULL THEN
    RAISE EXCEPTION 'audit entry needs an action, a target kind and a detail' USING ERRCODE = '22023';
  END IF;
  PERFORM pg_advisory_xact_lock(hashtextextended(v_tenant::text, 7001));
  SELECT l.chain_sequence, l.hash INTO v_seq, v_prev
    FROM public.audit_log l
   WHERE l.tenant_id = v_tenant
   ORDER BY l.chain_sequence DESC
   LIMIT 1;
  v_seq := coalesce(v_seq, 0) + 1;
  v_prev := coalesce(v_prev, pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex'));
  -- Microsecond precision is what the column keeps, so the hash is computed over
  -- exactly the stored value.
  v_at := clock_timestamp();
  INSERT INTO public.audit_log(id, tenant_id, chain_sequence, at, actor_id, action, target_kind, target_id,
                               detail, prev_hash, hash)
  VALUES (v_id, v_tenant, v_seq, v_at, public.app_user(), p_action, p_target_kind, p_target_id, p_detail, v_prev,
          control_plane_private.audit_entry_hash(v_prev, v_id, v_tenant, v_seq, v_at, public.app_user(),
                                                 p_action, p_target_kind, p_target_id, p_detail));
END
$$;
GRANT EXECUTE ON FUNCTION public.append_audit(text, text, uuid, jsonb) TO qel_app;

-- True when every visible chain is intact: per tenant, sequences 1..n without
-- gaps, each prev_hash equal to the hash before it (32 zero bytes for the
-- first), and each hash recomputing. An empty chain is intact. It runs with the
-- caller's rights, so under row-level security it checks the caller's tenant,
-- and as one SQL statement it reads one snapshot.
CREATE FUNCTION public.verify_audit_chain()
  RETURNS boolean
  LANGUAGE sql STABLE SECURITY INVOKER
  SET search_path = pg_catalog, pg_temp
RETURN (
  SELECT coalesce(bool_and(c.ok), true)
    FROM (SELECT l.chain_sequence = row_number() OVER w
                 AND l.prev_hash = coalesce(lag(l.hash) OVER w,
                       pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex'))
                 AND l.hash = control_plane_private.audit_entry_hash(l.prev_hash, l.id, l.tenant_id,
                       l.chain_sequence, l.at, l.actor_id, l.action, l.target_kind, l.target_id, l.detail)
                 AS ok
            FROM public.audit_log l
          WINDOW w AS (PARTITION BY l.tenant_id ORDER BY l.chain_sequence)) c);
GRANT EXECUTE ON FUNCTION public.verify_audit_chain() TO qel_app;
