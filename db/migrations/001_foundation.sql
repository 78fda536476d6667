-- Schemas, privileges model, request context and the tenant and user tables.
--
-- Every object belongs to the NOLOGIN role qel_owner (migrations run after
-- SET ROLE qel_owner). The login role qel_app receives USAGE, EXECUTE and the
-- table privileges each table needs, nothing more; control_plane_admin is for
-- people holding the owner role and is never granted to qel_app.

-- Functions are executable by PUBLIC unless told otherwise: make them private by
-- default in this database and grant EXECUTE one by one.
ALTER DEFAULT PRIVILEGES FOR ROLE qel_owner REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;

REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO qel_app;

CREATE SCHEMA control_plane_private;
GRANT USAGE ON SCHEMA control_plane_private TO qel_app;

CREATE SCHEMA control_plane_admin;

-- The request context. The server sets app.tenant_id and app.user_id with
-- set_config(..., true); agents set the user to the empty text. Unset and empty
-- both read as NULL, and policies compare with "=", so NULL matches no row.
-- The bodies are bound when created (no search_path lookup at call time) and
-- carry no SET clause, so the planner can inline them into policies.
CREATE FUNCTION public.app_tenant() RETURNS uuid
  LANGUAGE sql STABLE
  RETURN nullif(pg_catalog.current_setting('app.tenant_id', true), '')::uuid;

CREATE FUNCTION public.app_user() RETURNS uuid
  LANGUAGE sql STABLE
  RETURN nullif(pg_catalog.current_setting('app.user_id', true), '')::uuid;

GRANT EXECUTE ON FUNCTION public.app_tenant(), public.app_user() TO qel_app;

-- A tenant is one customer organisation of the service business; a company's id
-- is its tenant id.
CREATE TABLE public.tenants (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name       text NOT NULL CHECK (length(btrim(name)) BETWEEN 1 AND 200),
  created_at timestamptz NOT NULL DEFAULT statement_timestamp()
);
ALTER TABLE public.tenants ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.tenants FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON public.tenants
  USING (id = public.app_tenant()) WITH CHECK (id = public.app_tenant());

-- Operators and technicians of a tenant (the users behind operator tokens).
CREATE TABLE public.users (
  id                  uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id           uuid NOT NULL REFERENCES public.tenants(id),
  role                text NOT NULL CHECK (role IN ('owner', 'admin', 'technician', 'dispatcher', 'viewer')),
  display_name        text NOT NULL CHECK (length(btrim(display_name)) BETWEEN 1 AND 200),
  mfa_enabled         boolean NOT NULL DEFAULT false,
  is_marketplace_tech boolean NOT NULL DEFAULT false,
  created_at          timestamptz NOT NULL DEFAULT statement_timestamp(),
  UNIQUE (tenant_id, id)
);
ALTER TABLE public.users ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.users FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON public.users
  USING (tenant_id = public.app_tenant()) WITH CHECK (tenant_id = public.app_tenant());
GRANT SELECT ON public.users TO qel_app;

-- Migration helper: row-level security enabled and forced (so the owner role is
-- bound by it as well) with the one tenant policy, for reads and writes.
CREATE PROCEDURE control_plane_admin.isolate_by_tenant(t regclass)
  LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  EXECUTE format('ALTER TABLE %s ENABLE ROW LEVEL SECURITY', t);
  EXECUTE format('ALTER TABLE %s FORCE ROW LEVEL SECURITY', t);
  EXECUTE format('CREATE POLICY tenant_isolation ON %s USING (tenant_id = public.app_tenant()) '
                 'WITH CHECK (tenant_id = public.app_tenant())', t);
END
$$;
