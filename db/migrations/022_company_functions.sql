-- The company functions behind the company-session routes: memberships,
-- directory, invitations, access commands and the delegated customer check.
-- Every function resolves the caller from the session-token digest through
-- company_actor and decides everything itself; the server only passes values.
--
-- SQLSTATEs: 42501 when the caller may not act (or names an id it may not see),
-- 22023 for a value the caller got wrong, a duplicate the caller caused
-- included (an open invitation, an existing member).

-- Whether a company buys services (customer) or delivers them (provider). A
-- company without a row is a customer.
CREATE TABLE control_plane_private.company_kinds (
  tenant_id  uuid PRIMARY KEY REFERENCES public.tenants(id),
  kind       text NOT NULL CHECK (kind IN ('customer', 'provider')),
  changed_at timestamptz NOT NULL DEFAULT statement_timestamp()
);
ALTER TABLE control_plane_private.company_kinds ENABLE ROW LEVEL SECURITY;

CREATE FUNCTION control_plane_private.company_kind(p_company uuid)
  RETURNS text
  LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
RETURN coalesce((SELECT k.kind FROM control_plane_private.company_kinds k WHERE k.tenant_id = p_company), 'customer');

-- The company's name. Tenants force their row-level security on the owner as
-- well, so the read binds app.tenant_id for itself and then puts back what the
-- caller had.
CREATE FUNCTION control_plane_private.company_name(p_company uuid)
  RETURNS text
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_previous text := current_setting('app.tenant_id', true);
  v_name text;
BEGIN
  PERFORM set_config('app.tenant_id', p_company::text, true);
  SELECT t.name INTO v_name FROM public.tenants t WHERE t.id = p_company;
  PERFORM set_config('app.tenant_id', coalesce(v_previous, ''), true);
  RETURN v_name;
END
$$;

-- An administrator's command of a company waits for any other such command of
-- the same company: the checks that read several rows (the last administrator,
-- a cycle in the directory) then see the outcome of the one before.
CREATE FUNCTION control_plane_private.lock_company_admins(p_company uuid)
  RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  -- PERFORM reads every row, so every one is locked.
  PERFORM 1 FROM control_plane_private.company_memberships AS m
   WHERE m.tenant_id = p_company AND m.role = 'company_admin' AND m.status = 'active'
     FOR UPDATE;
END
$$;

-- The caller of a command that changes who may act: an active administrator
-- of the company whose MFA is fresh; otherwise 42501.
CREATE FUNCTION control_plane_private.require_fresh_company_admin(p_token_digest bytea, p_company uuid)
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.require_company_admin(p_token_digest, p_company);
BEGIN
  PERFORM control_plane_private.require_fresh_mfa(p_token_digest);
  PERFORM control_plane_private.lock_company_admins(p_company);
  RETURN v_principal;
END
$$;

-- The caller's active memberships: one entry per company and role.
CREATE FUNCTION control_plane_private.company_memberships(p_token_digest bytea)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
BEGIN
  IF v_principal IS NULL THEN
    RAISE EXCEPTION 'company session required' USING ERRCODE = '42501';
  END IF;
  RETURN coalesce((
    SELECT jsonb_agg(jsonb_build_object(
             'company_id', m.tenant_id,
             'name', control_plane_private.company_name(m.tenant_id),
             'kind', control_plane_private.company_kind(m.tenant_id),
             'role', m.role) ORDER BY m.tenant_id, m.role)
      FROM control_plane_private.company_memberships AS m
     WHERE m.principal_id = v_principal AND m.status = 'active'), '[]'::jsonb);
END
$$;

-- The company's branches, sites and teams, for its administrators.
CREATE FUNCTION control_plane_private.company_directory(p_token_digest bytea, p_company uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM control_plane_private.require_company_admin(p_token_digest, p_company);
  RETURN coalesce((
    SELECT jsonb_agg(jsonb_build_object(
             'record_id', e.id, 'kind', e.kind, 'name', e.name, 'parent_id', e.parent_id)
             ORDER BY e.kind, e.name, e.id)
      FROM control_plane_private.company_directory_entries e
     WHERE e.tenant_id = p_company), '[]'::jsonb);
END
$$;

-- Accepts an open invitation addressed to the caller (fresh MFA): the
-- membership becomes active in the invited role. Returns the company.
CREATE FUNCTION control_plane_private.company_accept(p_token_digest bytea, p_invitation uuid)
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.require_fresh_mfa(p_token_digest);
  v_invitation control_plane_private.company_invitations%ROWTYPE;
BEGIN
  SELECT * INTO v_invitation FROM control_plane_private.company_invitations i
   WHERE i.id = p_invitation FOR UPDATE;
  -- Someone else's invitation is answered like one that does not exist.
  IF NOT FOUND OR v_invitation.principal_id <> v_principal THEN
    RAISE EXCEPTION 'no such invitation' USING ERRCODE = '42501';
  END IF;
  IF v_invitation.accepted_at IS NOT NULL OR v_invitation.revoked_at IS NOT NULL
     OR v_invitation.expires_at <= statement_timestamp() THEN
    RAISE EXCEPTION 'invitation is not open' USING ERRCODE = '22023';
  END IF;
  UPDATE control_plane_private.company_invitations SET accepted_at = statement_timestamp()
   WHERE id = p_invitation;
  INSERT INTO control_plane_private.company_memberships AS m (tenant_id, principal_id, role, status)
  VALUES (v_invitation.tenant_id, v_principal, v_invitation.role, 'active')
  ON CONFLICT (tenant_id, principal_id, role) DO UPDATE SET status = 'active';
  RETURN v_invitation.tenant_id;
END
$$;

-- Creates or replaces one directory entry. The parent lies in the same company
-- and the entry never becomes its own ancestor.
CREATE FUNCTION control_plane_private.company_directory_put(
    p_token_digest bytea, p_company uuid, p_record uuid, p_kind text, p_name text, p_parent uuid)
  RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.require_fresh_company_admin(p_token_digest, p_company);
BEGIN
  IF p_record IS NULL THEN
    RAISE EXCEPTION 'record_id required' USING ERRCODE = '22023';
  END IF;
  IF p_kind IS NULL OR p_kind NOT IN ('branch', 'site', 'team') THEN
    RAISE EXCEPTION 'kind must be branch, site or team' USING ERRCODE = '22023';
  END IF;
  IF p_name IS NULL OR char_length(p_name) NOT BETWEEN 1 AND 120 THEN
    RAISE EXCEPTION 'name must be 1 to 120 characters' USING ERRCODE = '22023';
  END IF;
  IF p_parent IS NOT NULL THEN
    IF NOT EXISTS (SELECT 1 FROM control_plane_private.company_directory_entries e
                    WHERE e.tenant_id = p_company AND e.id = p_parent) THEN
      RAISE EXCEPTION 'parent is not an entry of this company' USING ERRCODE = '22023';
    END IF;
    -- The parent's chain of ancestors must not pass through the entry itself.
    IF EXISTS (
         WITH RECURSIVE up(id, parent_id) AS (
           SELECT e.id, e.parent_id FROM control_plane_private.company_directory_entries e
            WHERE e.tenant_id = p_company AND e.id = p_parent
           UNION
           SELECT e.id, e.parent_id FROM control_plane_private.company_directory_entries e
             JOIN up ON e.tenant_id = p_company AND e.id = up.parent_id)
         SELECT 1 FROM up WHERE up.id = p_record) THEN
      RAISE EXCEPTION 'the entry would become its own ancestor' USING ERRCODE = '22023';
    END IF;
  END IF;
  INSERT INTO control_plane_private.company_directory_entries AS e
    (tenant_id, id, kind, name, parent_id, updated_by)
  VALUES (p_company, p_record, p_kind, p_name, p_parent, v_principal)
  ON CONFLICT (tenant_id, id) DO UPDATE
    SET kind = excluded.kind, name = excluded.name, parent_id = excluded.parent_id,
        updated_by = excluded.updated_by, updated_at = statement_timestamp();
END
$$;

-- Invites a principal into a role of the company for seven days. Returns the
-- invitation's id.
CREATE FUNCTION control_plane_private.company_invite(
    p_token_digest bytea, p_company uuid, p_principal uuid, p_role text)
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_actor uuid := control_plane_private.require_fresh_company_admin(p_token_digest, p_company);
  v_id uuid;
BEGIN
  IF p_role IS NULL OR p_role NOT IN ('customer', 'technician', 'dispatcher', 'company_admin', 'billing') THEN
    RAISE EXCEPTION 'unknown role' USING ERRCODE = '22023';
  END IF;
  IF p_principal IS NULL OR NOT EXISTS (
       SELECT 1 FROM control_plane_private.principals p WHERE p.id = p_principal) THEN
    RAISE EXCEPTION 'unknown principal' USING ERRCODE = '22023';
  END IF;
  IF p_principal = v_actor THEN
    RAISE EXCEPTION 'an administrator does not invite themselves' USING ERRCODE = '22023';
  END IF;
  IF EXISTS (SELECT 1 FROM control_plane_private.company_memberships AS m
              WHERE m.tenant_id = p_company AND m.principal_id = p_principal
                AND m.role = p_role AND m.status = 'active') THEN
    RAISE EXCEPTION 'already a member in that role' USING ERRCODE = '22023';
  END IF;
  IF EXISTS (SELECT 1 FROM control_plane_private.company_invitations i
              WHERE i.tenant_id = p_company AND i.principal_id = p_principal AND i.role = p_role
                AND i.accepted_at IS NULL AND i.revoked_at IS NULL
                AND i.expires_at > statement_timestamp()) THEN
    RAISE EXCEPTION 'an invitation for that role is open' USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.company_invitations (tenant_id, principal_id, role, invited_by, expires_at)
  VALUES (p_company, p_principal, p_role, v_actor, statement_timestamp() + interval '7 days')
  RETURNING id INTO v_id;
  RETURN v_id;
END
$$;

-- Offboards a principal: every membership of the company ends, open
-- invitations are revoked and provider assignments switched off. The last
-- active administrator stays.
CREATE FUNCTION control_plane_private.company_offboard(p_token_digest bytea, p_company uuid, p_principal uuid)
  RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_actor uuid := control_plane_private.require_fresh_company_admin(p_token_digest, p_company);
BEGIN
  IF p_principal IS NULL OR NOT EXISTS (
       SELECT 1 FROM control_plane_private.company_memberships AS m
        WHERE m.tenant_id = p_company AND m.principal_id = p_principal AND m.status <> 'offboarded') THEN
    RAISE EXCEPTION 'not a member of this company' USING ERRCODE = '22023';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM control_plane_private.company_memberships AS m
                  WHERE m.tenant_id = p_company AND m.principal_id <> p_principal
                    AND m.role = 'company_admin' AND m.status = 'active') THEN
    RAISE EXCEPTION 'the last administrator stays' USING ERRCODE = '22023';
  END IF;
  UPDATE control_plane_private.company_memberships AS m SET status = 'offboarded'
   WHERE m.tenant_id = p_company AND m.principal_id = p_principal AND m.status <> 'offboarded';
  UPDATE control_plane_private.company_invitations i SET revoked_at = statement_timestamp()
   WHERE i.tenant_id = p_company AND i.principal_id = p_principal
     AND i.accepted_at IS NULL AND i.revoked_at IS NULL;
  UPDATE control_plane_private.company_assignments a
     SET enabled = false, changed_by = v_actor, changed_at = statement_timestamp()
   WHERE a.provider_tenant_id = p_company AND a.principal_id = p_principal AND a.enabled;
END
$$;

-- A customer company switches its delegation to a provider company on or off.
CREATE FUNCTION control_plane_private.company_delegate(
    p_token_digest bytea, p_company uuid, p_provider uuid, p_enabled boolean)
  RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_actor uuid := control_plane_private.require_fresh_company_admin(p_token_digest, p_company);
BEGIN
  IF p_enabled IS NULL THEN
    RAISE EXCEPTION 'enabled required' USING ERRCODE = '22023';
  END IF;
  IF control_plane_private.company_kind(p_company) <> 'customer' THEN
    RAISE EXCEPTION 'only a customer company delegates' USING ERRCODE = '22023';
  END IF;
  IF p_provider IS NULL OR p_provider = p_company
     OR control_plane_private.company_kind(p_provider) <> 'provider' THEN
    RAISE EXCEPTION 'not a provider company' USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.company_delegations AS d
    (customer_tenant_id, provider_tenant_id, enabled, changed_by)
  VALUES (p_company, p_provider, p_enabled, v_actor)
  ON CONFLICT (customer_tenant_id, provider_tenant_id) DO UPDATE
    SET enabled = excluded.enabled, changed_by = excluded.changed_by, changed_at = statement_timestamp();
END
$$;

-- A provider company switches the assignment of one of its active members to
-- a customer that has delegated to it (enabled) on or off.
CREATE FUNCTION control_plane_private.company_assign(
    p_token_digest bytea, p_company uuid, p_customer uuid, p_principal uuid, p_enabled boolean)
  RETURNS void
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_actor uuid := control_plane_private.require_fresh_company_admin(p_token_digest, p_company);
BEGIN
  IF p_enabled IS NULL THEN
    RAISE EXCEPTION 'enabled required' USING ERRCODE = '22023';
  END IF;
  IF control_plane_private.company_kind(p_company) <> 'provider' THEN
    RAISE EXCEPTION 'only a provider company assigns staff' USING ERRCODE = '22023';
  END IF;
  IF p_customer IS NULL OR NOT EXISTS (
       SELECT 1 FROM control_plane_private.company_delegations d
        WHERE d.customer_tenant_id = p_customer AND d.provider_tenant_id = p_company
          AND (d.enabled OR NOT p_enabled)) THEN
    RAISE EXCEPTION 'no delegation from that customer' USING ERRCODE = '42501';
  END IF;
  IF p_principal IS NULL OR (p_enabled AND NOT EXISTS (
       SELECT 1 FROM control_plane_private.company_memberships AS m
        WHERE m.tenant_id = p_company AND m.principal_id = p_principal AND m.status = 'active')) THEN
    RAISE EXCEPTION 'not an active member of this company' USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.company_assignments AS a
    (provider_tenant_id, customer_tenant_id, principal_id, enabled, changed_by)
  VALUES (p_company, p_customer, p_principal, p_enabled, v_actor)
  ON CONFLICT (provider_tenant_id, customer_tenant_id, principal_id) DO UPDATE
    SET enabled = excluded.enabled, changed_by = excluded.changed_by, changed_at = statement_timestamp();
END
$$;

-- Whether the caller may read the customer's assets through the provider: an
-- active member of that provider, assigned to the customer under an enabled
-- delegation. Always true or false, never NULL or an error.
CREATE FUNCTION control_plane_private.company_customer_access(
    p_token_digest bytea, p_provider uuid, p_customer uuid)
  RETURNS boolean
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
BEGIN
  IF v_principal IS NULL OR p_provider IS NULL OR p_customer IS NULL THEN
    RETURN false;
  END IF;
  -- Assigned staff of some provider; then of the provider the caller acts for,
  -- since staff of two providers page only through the one they name.
  RETURN control_plane_private.provider_staff_assigned(v_principal, p_customer) AND EXISTS (
    SELECT 1
      FROM control_plane_private.company_assignments a
      JOIN control_plane_private.company_delegations d
        ON d.customer_tenant_id = a.customer_tenant_id AND d.provider_tenant_id = a.provider_tenant_id
      JOIN control_plane_private.company_memberships AS m
        ON m.tenant_id = a.provider_tenant_id AND m.principal_id = a.principal_id
     WHERE a.provider_tenant_id = p_provider AND a.customer_tenant_id = p_customer
       AND a.principal_id = v_principal AND a.enabled AND d.enabled AND m.status = 'active');
END
$$;

GRANT EXECUTE ON FUNCTION
  control_plane_private.company_memberships(bytea),
  control_plane_private.company_directory(bytea, uuid),
  control_plane_private.company_accept(bytea, uuid),
  control_plane_private.company_directory_put(bytea, uuid, uuid, text, text, uuid),
  control_plane_private.company_invite(bytea, uuid, uuid, text),
  control_plane_private.company_offboard(bytea, uuid, uuid),
  control_plane_private.company_delegate(bytea, uuid, uuid, boolean),
  control_plane_private.company_assign(bytea, uuid, uuid, uuid, boolean),
  control_plane_private.company_customer_access(bytea, uuid, uuid)
TO qel_app;

-- Administration (owner only, wrapped by scripts/token).

-- Marks a company as customer or provider.
CREATE FUNCTION control_plane_admin.set_company_kind(p_company uuid, p_kind text)
  RETURNS void
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  INSERT INTO control_plane_private.company_kinds(tenant_id, kind) VALUES (p_company, p_kind)
  ON CONFLICT (tenant_id) DO UPDATE SET kind = excluded.kind, changed_at = statement_timestamp();
END;

-- Switches a customer's delegation to a provider on or off, recorded as made
-- by the given principal. The provider must be marked as one.
CREATE FUNCTION control_plane_admin.set_company_delegation(
    p_customer uuid, p_provider uuid, p_enabled boolean, p_changed_by uuid)
  RETURNS void
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF control_plane_private.company_kind(p_provider) <> 'provider'
     OR control_plane_private.company_kind(p_customer) <> 'customer' THEN
    RAISE EXCEPTION 'a delegation runs from a customer company to a provider company' USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.company_delegations(customer_tenant_id, provider_tenant_id, enabled, changed_by)
  VALUES (p_customer, p_provider, p_enabled, p_changed_by)
  ON CONFLICT (customer_tenant_id, provider_tenant_id) DO UPDATE
    SET enabled = excluded.enabled, changed_by = excluded.changed_by, changed_at = statement_timestamp();
END
$$;
