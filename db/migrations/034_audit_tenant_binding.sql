-- The audit seal and verification functions read the one tenant they work for
-- by their own filter, not by row-level security alone.
--
-- Row-level security, forced on the owner too, shows the owner app_tenant()'s
-- entries and seals, and these functions bind app_tenant() to the tenant they
-- seal or check. A role that bypasses row-level security, such as the cluster's
-- superuser without SET ROLE, saw every tenant through them instead: sealing
-- one tenant took the newest entry of whichever chain was longest as that
-- tenant's tip and stored its sequence and hash as the tenant's seal, after
-- which the tenant's intact chain never verified again; and the full
-- verification recomputed all chains as one. Every read of audit_log and
-- audit_seals below names the tenant: p_tenant in the owner's functions,
-- app_tenant() in those that run bound to it (the owner's functions bind it to
-- p_tenant before calling them). Bodies are otherwise those of 030_audit_seals.sql.
--
-- Safe to apply again: it replaces functions and removes only seals that no
-- run of these functions can store any more.
BEGIN;

-- True when app_tenant()'s entries after sequence p_after are intact: they
-- follow on from p_after without gaps, the first links to p_after_hash, each
-- later one to the hash before it, and each hash recomputes. The statement is
-- planned for the actual p_after (EXECUTE ... USING): a plan made for any value
-- expects a third of the chain and scans all of it.
CREATE OR REPLACE FUNCTION control_plane_private.audit_links_intact(p_after bigint, p_after_hash bytea)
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
                    WHERE l.tenant_id = $3 AND l.chain_sequence > $1
                   WINDOW w AS (ORDER BY l.chain_sequence)) c'
    INTO v_intact
    USING p_after, p_after_hash, public.app_tenant();
  RETURN v_intact;
END
$$;

-- Seals the tip of app_tenant()'s chain after checking every entry since its
-- last seal. Returns the sequence now sealed (the last seal's when nothing new
-- was appended, 0 for an empty chain), or NULL when the stretch failed its check
-- or is longer than p_longest. The caller holds the tenant's append lock.
CREATE OR REPLACE FUNCTION control_plane_private.seal_audit_tip(p_longest bigint DEFAULT NULL)
  RETURNS bigint
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_tenant uuid := public.app_tenant();
  v_sealed bigint;
  v_sealed_hash bytea;
  v_tip bigint;
  v_tip_hash bytea;
BEGIN
  SELECT s.chain_sequence, s.hash INTO v_sealed, v_sealed_hash
    FROM control_plane_admin.audit_seals s
   WHERE s.tenant_id = v_tenant
   ORDER BY s.chain_sequence DESC
   LIMIT 1;
  v_sealed := coalesce(v_sealed, 0);
  v_sealed_hash := coalesce(v_sealed_hash, pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex'));
  SELECT l.chain_sequence, l.hash INTO v_tip, v_tip_hash
    FROM public.audit_log l
   WHERE l.tenant_id = v_tenant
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
  VALUES (v_tenant, v_tip, v_tip_hash);
  RETURN v_tip;
END
$$;

-- True when app_tenant()'s chain is intact as far as the seals let it be
-- rechecked within a request (see 030_audit_seals.sql). It runs as the owner,
-- the only role that may read the seals. Being STABLE, every statement in it
-- reads the snapshot of the statement that calls it.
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
                       FROM control_plane_admin.audit_seals s
                      WHERE s.tenant_id = public.app_tenant()) s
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
   WHERE s.tenant_id = public.app_tenant()
   ORDER BY s.chain_sequence DESC
   LIMIT 1;
  RETURN control_plane_private.audit_links_intact(
    coalesce(v_sealed, 0), coalesce(v_sealed_hash, pg_catalog.decode(pg_catalog.repeat('00', 32), 'hex')));
END
$$;

-- The owner's full re-verification of p_tenant's chain, seals or not: every
-- entry's sequence, link and hash, and every seal against the entry it names,
-- in one snapshot. The answer says where the first failure lies.
CREATE OR REPLACE FUNCTION control_plane_admin.verify_audit_chain_full(p_tenant uuid)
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
     WHERE l.tenant_id = p_tenant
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
      FROM control_plane_admin.audit_seals s
     WHERE s.tenant_id = p_tenant)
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

-- A seal whose hash is the hash of another tenant's entry at the same sequence
-- can only come from sealing without the filter: an entry's hash covers its
-- tenant, so no tampering with a tenant's own chain produces one. It says
-- nothing about its tenant's chain and would fail each verification of it, so
-- it goes. Every other seal stays, one that no longer matches its entry
-- included: that mismatch is what verification is there to report. Row-level
-- security is lifted inside this transaction to see every tenant.
ALTER TABLE public.audit_log NO FORCE ROW LEVEL SECURITY;
ALTER TABLE control_plane_admin.audit_seals NO FORCE ROW LEVEL SECURITY;
DELETE FROM control_plane_admin.audit_seals s
 WHERE EXISTS (SELECT 1
                 FROM public.audit_log l
                WHERE l.tenant_id <> s.tenant_id
                  AND l.chain_sequence = s.chain_sequence
                  AND l.hash = s.hash);
ALTER TABLE control_plane_admin.audit_seals FORCE ROW LEVEL SECURITY;
ALTER TABLE public.audit_log FORCE ROW LEVEL SECURITY;

COMMIT;
