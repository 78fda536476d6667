-- A company's AI switch. Without a row the company has not switched AI off.
-- This edition makes no provider calls, so the status always reports no
-- provider, a zero budget and no call records.
CREATE TABLE control_plane_private.company_ai_policies (
  tenant_id   uuid PRIMARY KEY REFERENCES public.tenants(id),
  ai_enabled  boolean NOT NULL,
  disabled_at timestamptz,
  disabled_by uuid REFERENCES control_plane_private.principals(id),
  CHECK (ai_enabled OR disabled_at IS NOT NULL)
);
ALTER TABLE control_plane_private.company_ai_policies ENABLE ROW LEVEL SECURITY;

-- The session's principal when it holds an active company_admin membership of
-- the company; otherwise raises 42501. Re-checks the session from its digest.
CREATE FUNCTION control_plane_private.require_company_admin(p_token_digest bytea, p_company uuid)
  RETURNS uuid
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
BEGIN
  IF v_principal IS NULL OR p_company IS NULL OR NOT EXISTS (
       SELECT 1 FROM control_plane_private.company_memberships m
        WHERE m.tenant_id = p_company AND m.principal_id = v_principal
          AND m.role = 'company_admin' AND m.status = 'active') THEN
    RAISE EXCEPTION 'company administrator required' USING ERRCODE = '42501';
  END IF;
  RETURN v_principal;
END
$$;

CREATE FUNCTION control_plane_private.ai_status_json(p_company uuid)
  RETURNS jsonb
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN (
  SELECT jsonb_build_object(
           'ai_enabled', coalesce(p.ai_enabled, true),
           'budget_cents', 0,
           'calls', '[]'::jsonb,
           'company_id', c.id,
           'disabled_at', floor(extract(epoch FROM p.disabled_at))::bigint,
           'provider_available', false)
    FROM (SELECT p_company AS id) c
    LEFT JOIN control_plane_private.company_ai_policies p ON p.tenant_id = c.id);

-- Company AI status for a company administrator with a live session.
-- `disabled_at` is Unix seconds, or null while AI has not been switched off.
CREATE FUNCTION control_plane_private.ai_status(p_token_digest bytea, p_company uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM control_plane_private.require_company_admin(p_token_digest, p_company);
  RETURN control_plane_private.ai_status_json(p_company);
END
$$;

-- Switches AI off for the company; idempotent, the first switch-off time stays.
CREATE FUNCTION control_plane_private.ai_off(p_token_digest bytea, p_company uuid)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.require_company_admin(p_token_digest, p_company);
BEGIN
  INSERT INTO control_plane_private.company_ai_policies AS p (tenant_id, ai_enabled, disabled_at, disabled_by)
  VALUES (p_company, false, statement_timestamp(), v_principal)
  ON CONFLICT (tenant_id) DO UPDATE
     SET ai_enabled = false,
         disabled_at = coalesce(p.disabled_at, excluded.disabled_at),
         disabled_by = coalesce(p.disabled_by, excluded.disabled_by);
  RETURN control_plane_private.ai_status_json(p_company);
END
$$;

GRANT EXECUTE ON FUNCTION control_plane_private.ai_status(bytea, uuid),
                          control_plane_private.ai_off(bytea, uuid) TO qel_app;
