-- Sealed segments of the audit chain, so that verification does not grow with
-- the chain.
--
-- Recomputing an entry's hash costs some microseconds, so rechecking a whole
-- chain of millions of entries outruns the five-second budget of a request. A
-- seal records a tip of a tenant's chain (its sequence and hash) once every
-- entry up to it has been checked in full: sequences without gaps, each link,
-- each hash recomputed. A seal is written only after that check of the stretch
-- since the previous seal, so a changed or missing entry is never sealed over.
--
-- verify_audit_chain() then proves, in one snapshot:
--   * every seal still matches the entry at its sequence (same hash), and the
--     entry after each older seal still links to it: a chain rewritten
--     consistently over a sealed stretch, or shortened past a seal, fails;
--   * every entry after the newest seal is intact as before: sequences follow
--     on without gaps, each prev_hash is the hash before it (the seal's hash
--     for the first), each hash recomputes.
-- What it does not recheck is the content of entries strictly inside sealed
-- stretches; control_plane_admin.verify_audit_chain_full() recomputes every
-- entry and compares every seal, for the owner (scripts/token audit-verify
-- --full).
--
-- Seals are made in two places, both running as the owner: append_audit seals
-- the tip each time it appends an entry whose sequence is a multiple of the
-- seal interval, if the stretch since the last seal is at most one interval
-- long (so an append pays for one interval's check at most, and a stretch that
-- fails its check is never retried on the write path); and the owner seals a
-- tenant's tip with control_plane_admin.seal_audit_chain() (scripts/token
-- audit-seal), which this migration runs for every existing chain.

-- In the owner-only schema: the login role can neither read nor write it; it
-- learns about seals only through verify_audit_chain().
CREATE TABLE control_plane_admin.audit_seals (
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  chain_sequence bigint NOT NULL CHECK (chain_sequence >= 1),
  hash           bytea NOT NULL CHECK (octet_length(hash) = 32),
  sealed_at      timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (tenant_id, chain_sequence)
);
CALL control_plane_admin.isolate_by_tenant('control_plane_admin.audit_seals');

-- Entries between automatic seals: about the longest stretch a verification of
-- an intact chain recomputes (the interval less one), and the longest one an
-- append checks before sealing it.
CREATE FUNCTION control_plane_private.audit_seal_interval()
  RETURNS bigint
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  RETURN 4096;

-- True when the visible entries after sequence p_after are intact: they follow
-- on from p_after without gaps, the first links to p_after_hash, each later one
-- to the hash before it, and each hash recomputes. Callers are owner functions
-- bound to one tenant, so row-level security shows one chain. The statement is
-- planned for the actual p_after (EXECUTE ... USING): a plan made for any value
-- expects a third of the chain and scans all of it.
CREATE FUNCTION control_plane_private.audit_links_intact(p_after bigint, p_after_hash bytea)
  RETURNS boolean
  LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_intact boolean;
BEGIN
  EXECUTE 'SELECT coalesce(bool_and(c.ok), true)
             FROM (SELECT l.chain_sequence = $1 + row_number() OVER w
                          AND l.prev_hash = coalesce(lag(l.hash) OVER w, $2)
                          AND l.hash = control_plane_private.audit_entry_hash(l.prev_hash, l.id, l.tenant_id,
                                l.chain_sequence, l.at, l.actor_id, l.action, l.target_kind, l.target_id, l.detail)
                          AS ok
                     FROM public.audit_log l
                    WHERE l.chain_sequence > $1
                   WINDOW w AS (PARTITION BY l.tenant_id ORDER BY l.chain_sequence)) c'
    INTO v_intact
    USING p_after, p_after_hash;
  RETURN v_intact;
END
$$;

-- Seals the tip of app_tenant()'s chain after checking every entry since the
-- last seal. Returns the sequence now sealed (the last seal's when nothing new
-- was appended, 0 for an empty chain), or NULL when the stretch failed its check
-- or is longer than p_longest. The caller holds the tenant's append lock.
CREATE FUNCTION control_plane_private.seal_audit_tip(p_longest bigint DEFAULT NULL)
  RETURNS bigint
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_sealed bigint;
  v_sealed_hash bytea;
  v_tip bigint;
  v_tip_hash bytea;
BEGIN
  SELECT s.chain_sequence, s.hash INTO v_sealed, v_sealed_hash
    FROM control_plane_admin.audit_seals s
   ORDER BY s.chain_sequence DESC
   LIMIT 1;
  v_sealed := coalesce(v_sealed, 0);
  v_sealed_hash := coalesce(v_sealed_hash, pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex'));
  SELECT l.chain_sequence, l.hash INTO v_tip, v_tip_hash
    FROM public.audit_log l
   ORDER BY l.chain_sequence DESC
   LIMIT 1;
  IF v_tip IS NULL OR v_tip <= v_sealed THEN
    RETURN v_sealed;
  END IF;
  IF v_tip - v_sealed > p_longest
     OR NOT control_plane_private.audit_links_intact(v_sealed, v_sealed_hash) THEN
    RETURN NULL;
  END IF;
  INSERT INTO control_plane_admin.audit_seals(tenant_id, chain_sequence, hash)
  VALUES (public.app_tenant(), v_tip, v_tip_hash);
  RETURN v_tip;
END
$$;

-- As in 003_audit.sql, plus the automatic seal once an interval is complete.
CREATE OR REPLACE FUNCTION public.append_audit(p_action text, p_target_kind text, p_target_id uuid, p_detail jsonb)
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
  -- The seal belongs to this transaction: a rollback drops it with the entry.
  IF v_seq % control_plane_private.audit_seal_interval() = 0 THEN
    PERFORM control_plane_private.seal_audit_tip(control_plane_private.audit_seal_interval());
  END IF;
END
$$;

-- True when app_tenant()'s chain is intact as far as the seals let it be
-- rechecked within a request (see the top of this file). It runs as the owner,
-- the only role that may read the seals; row-level security, forced on the
-- owner too, shows it app_tenant()'s entries and seals, which are the entries
-- the login role sees. Being STABLE, every statement in it reads the snapshot
-- of the statement that calls it.
CREATE OR REPLACE FUNCTION public.verify_audit_chain()
  RETURNS boolean
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_sealed bigint;
  v_sealed_hash bytea;
BEGIN
  -- One index lookup per entry named (scalar subqueries): a join lets the
  -- planner scan the whole chain for the entry after each seal.
  IF EXISTS (SELECT 1
               FROM (SELECT s.chain_sequence, s.hash,
                            lead(s.chain_sequence) OVER (ORDER BY s.chain_sequence) AS later
                       FROM control_plane_admin.audit_seals s) s
              WHERE (SELECT l.hash FROM public.audit_log l
                      WHERE l.tenant_id = public.app_tenant() AND l.chain_sequence = s.chain_sequence)
                    IS DISTINCT FROM s.hash
                 OR (s.later IS NOT NULL
                     AND (SELECT l.prev_hash FROM public.audit_log l
                           WHERE l.tenant_id = public.app_tenant() AND l.chain_sequence = s.chain_sequence + 1)
                         IS DISTINCT FROM s.hash)) THEN
    RETURN false;
  END IF;
  SELECT s.chain_sequence, s.hash INTO v_sealed, v_sealed_hash
    FROM control_plane_admin.audit_seals s
   ORDER BY s.chain_sequence DESC
   LIMIT 1;
  RETURN control_plane_private.audit_links_intact(
    coalesce(v_sealed, 0), coalesce(v_sealed_hash, pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex')));
END
$$;

-- The owner's seal of a tenant's chain: checks every entry since the last seal
-- and seals the tip. Returns the sealed sequence, or NULL when the stretch is
-- not intact (nothing is sealed then). Waits for the tenant's appends.
CREATE FUNCTION control_plane_admin.seal_audit_chain(p_tenant uuid)
  RETURNS bigint
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_previous text := current_setting('app.tenant_id', true);
  v_sealed bigint;
BEGIN
  PERFORM set_config('app.tenant_id', p_tenant::text, true);
  PERFORM pg_advisory_xact_lock(hashtextextended(p_tenant::text, 7001));
  v_sealed := control_plane_private.seal_audit_tip();
  PERFORM set_config('app.tenant_id', coalesce(v_previous, ''), true);
  RETURN v_sealed;
END
$$;

-- The owner's full re-verification of a tenant's chain, seals or not: every
-- entry's sequence, link and hash, and every seal against the entry it names,
-- in one snapshot. The answer says where the first failure lies.
CREATE FUNCTION control_plane_admin.verify_audit_chain_full(p_tenant uuid)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_previous text := current_setting('app.tenant_id', true);
  v_answer jsonb;
BEGIN
  PERFORM set_config('app.tenant_id', p_tenant::text, true);
  WITH checked AS (
    SELECT l.chain_sequence,
           l.chain_sequence = row_number() OVER w
           AND l.prev_hash = coalesce(lag(l.hash) OVER w, pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex'))
           AND l.hash = control_plane_private.audit_entry_hash(l.prev_hash, l.id, l.tenant_id, l.chain_sequence,
                          l.at, l.actor_id, l.action, l.target_kind, l.target_id, l.detail) AS ok
      FROM public.audit_log l
    WINDOW w AS (ORDER BY l.chain_sequence)),
  entries AS (
    SELECT count(*) AS n, max(c.chain_sequence) AS tip,
           min(c.chain_sequence) FILTER (WHERE NOT c.ok) AS broken
      FROM checked c),
  seals AS (
    SELECT count(*) AS n, max(s.chain_sequence) AS last,
           min(s.chain_sequence) FILTER (WHERE (SELECT l.hash FROM public.audit_log l
                                                 WHERE l.tenant_id = p_tenant
                                                   AND l.chain_sequence = s.chain_sequence)
                                                IS DISTINCT FROM s.hash) AS broken
      FROM control_plane_admin.audit_seals s)
  SELECT jsonb_build_object('tenant_id', p_tenant, 'valid', e.broken IS NULL AND s.broken IS NULL,
                            'verification', 'full', 'entries', e.n, 'tip_sequence', e.tip,
                            'first_broken_sequence', e.broken, 'seals', s.n, 'sealed_sequence', s.last,
                            'first_broken_seal', s.broken)
    INTO v_answer
    FROM entries e, seals s;
  PERFORM set_config('app.tenant_id', coalesce(v_previous, ''), true);
  RETURN v_answer;
END
$$;

-- Seal every chain that exists already, so that its verification starts short.
-- Row-level security hides every tenant from the owner unless it is bound to
-- one, so the list of tenants is read with it lifted inside this transaction.
DO $$
DECLARE
  v_tenants uuid[];
  v_tenant uuid;
BEGIN
  ALTER TABLE public.audit_log NO FORCE ROW LEVEL SECURITY;
  SELECT array_agg(DISTINCT l.tenant_id) INTO v_tenants FROM public.audit_log l;
  ALTER TABLE public.audit_log FORCE ROW LEVEL SECURITY;
  FOREACH v_tenant IN ARRAY coalesce(v_tenants, '{}') LOOP
    PERFORM control_plane_admin.seal_audit_chain(v_tenant);
  END LOOP;
END
$$;
