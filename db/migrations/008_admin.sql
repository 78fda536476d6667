-- Administration: how tenants, users and credentials come into being. Issuing
-- credentials is not a service of the server: these functions live in the
-- schema control_plane_admin, which the login role cannot use, and are run by
-- a person holding the owner role (scripts/token wraps them). Tokens are made
-- outside the database; these functions take only their SHA-256 digests.

-- Tenant tables force row-level security on the owner role too, so the
-- functions that write them bind app.tenant_id for their statement and then put
-- back what the caller had.
CREATE FUNCTION control_plane_admin.create_tenant(p_name text)
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_id uuid := gen_random_uuid();
  v_previous text := current_setting('app.tenant_id', true);
BEGIN
  PERFORM set_config('app.tenant_id', v_id::text, true);
  INSERT INTO public.tenants(id, name) VALUES (v_id, p_name);
  PERFORM set_config('app.tenant_id', coalesce(v_previous, ''), true);
  RETURN v_id;
END
$$;

CREATE FUNCTION control_plane_admin.create_user(
    p_tenant uuid, p_role text, p_display_name text,
    p_mfa_enabled boolean DEFAULT false, p_is_marketplace_tech boolean DEFAULT false)
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_id uuid;
  v_previous text := current_setting('app.tenant_id', true);
BEGIN
  PERFORM set_config('app.tenant_id', p_tenant::text, true);
  INSERT INTO public.users(tenant_id, role, display_name, mfa_enabled, is_marketplace_tech)
  VALUES (p_tenant, p_role, p_display_name, p_mfa_enabled, p_is_marketplace_tech)
  RETURNING id INTO v_id;
  PERFORM set_config('app.tenant_id', coalesce(v_previous, ''), true);
  RETURN v_id;
END
$$;

-- Stores an operator token by its digest, for a user of the tenant, with the
-- given scopes (noun:verb texts) and lifetime. Returns the token's id.
CREATE FUNCTION control_plane_admin.issue_operator_token(
    p_tenant uuid, p_user uuid, p_token_digest bytea, p_scopes text[],
    p_lifetime interval DEFAULT interval '30 days')
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_id uuid;
BEGIN
  IF p_scopes IS NULL OR cardinality(p_scopes) = 0
     OR EXISTS (SELECT 1 FROM unnest(p_scopes) s WHERE s IS NULL OR s !~ '^[a-z_]+:[a-z_]+$') THEN
    RAISE EXCEPTION 'scopes must be one or more noun:verb texts' USING ERRCODE = '22023';
  END IF;
  IF p_lifetime IS NULL OR p_lifetime <= interval '0' THEN
    RAISE EXCEPTION 'lifetime must be positive' USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.operator_tokens(tenant_id, user_id, token_digest, scopes, expires_at)
  VALUES (p_tenant, p_user, p_token_digest, p_scopes, statement_timestamp() + p_lifetime)
  RETURNING id INTO v_id;
  RETURN v_id;
END
$$;

-- Revokes the operator token with this digest; true when a live token was revoked.
CREATE FUNCTION control_plane_admin.revoke_operator_token(p_token_digest bytea)
  RETURNS boolean
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  WITH revoked AS (
    UPDATE control_plane_private.operator_tokens SET revoked_at = statement_timestamp()
     WHERE token_digest = p_token_digest AND revoked_at IS NULL
    RETURNING 1)
  SELECT EXISTS (SELECT 1 FROM revoked);
END;

CREATE FUNCTION control_plane_admin.create_principal(p_display_name text)
  RETURNS uuid
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  INSERT INTO control_plane_private.principals(display_name) VALUES (p_display_name) RETURNING id;
END;

-- Adds (or changes the status of) a principal's role in a company.
CREATE FUNCTION control_plane_admin.set_company_membership(
    p_company uuid, p_principal uuid, p_role text, p_status text DEFAULT 'active')
  RETURNS void
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  INSERT INTO control_plane_private.company_memberships(tenant_id, principal_id, role, status)
  VALUES (p_company, p_principal, p_role, p_status)
  ON CONFLICT (tenant_id, principal_id, role) DO UPDATE SET status = excluded.status;
END;

-- Stores a company session by its token digest. The person has just passed MFA
-- unless p_mfa_at says otherwise; a session lives at most
-- control_plane_private.company_session_lifetime().
CREATE FUNCTION control_plane_admin.issue_company_session(
    p_principal uuid, p_token_digest bytea,
    p_lifetime interval DEFAULT control_plane_private.company_session_lifetime(),
    p_mfa_at timestamptz DEFAULT statement_timestamp())
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_id uuid;
BEGIN
  IF p_lifetime IS NULL OR p_lifetime <= interval '0'
     OR p_lifetime > control_plane_private.company_session_lifetime() THEN
    RAISE EXCEPTION 'session lifetime must be positive and at most %',
      control_plane_private.company_session_lifetime() USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.company_sessions(principal_id, token_digest, expires_at, mfa_at)
  VALUES (p_principal, p_token_digest, statement_timestamp() + p_lifetime, p_mfa_at)
  RETURNING id INTO v_id;
  RETURN v_id;
END
$$;

CREATE FUNCTION control_plane_admin.revoke_company_session(p_token_digest bytea)
  RETURNS boolean
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  WITH revoked AS (
    UPDATE control_plane_private.company_sessions SET revoked_at = statement_timestamp()
     WHERE token_digest = p_token_digest AND revoked_at IS NULL
    RETURNING 1)
  SELECT EXISTS (SELECT 1 FROM revoked);
END;
