-- Credentials. Only SHA-256 digests of bearer tokens are stored; a token in
-- clear never reaches the database. These tables are read only through the
-- SECURITY DEFINER functions below: the login role holds no privilege on them.
-- Row-level security is enabled without policies for other roles, so any role
-- other than the owner that were granted access would still see no row.

-- Operator tokens: bearer credentials of a tenant's users, with scopes.
CREATE TABLE control_plane_private.operator_tokens (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id    uuid NOT NULL REFERENCES public.tenants(id),
  user_id      uuid NOT NULL,
  token_digest bytea NOT NULL UNIQUE CHECK (octet_length(token_digest) = 32),
  scopes       text[] NOT NULL CHECK (array_position(scopes, NULL) IS NULL),
  created_at   timestamptz NOT NULL DEFAULT statement_timestamp(),
  expires_at   timestamptz NOT NULL,
  revoked_at   timestamptz,
  CHECK (expires_at > created_at),
  FOREIGN KEY (tenant_id, user_id) REFERENCES public.users(tenant_id, id)
);
ALTER TABLE control_plane_private.operator_tokens ENABLE ROW LEVEL SECURITY;

-- The tenant, user and scopes of a live operator token (neither expired nor
-- revoked), or no row.
CREATE FUNCTION control_plane_private.authenticate_operator(p_token_digest bytea)
  RETURNS TABLE (tenant_id uuid, user_id uuid, scopes text[])
  LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  SELECT t.tenant_id, t.user_id, t.scopes
    FROM control_plane_private.operator_tokens t
   WHERE t.token_digest = p_token_digest
     AND t.revoked_at IS NULL
     AND t.expires_at > statement_timestamp();
END;
GRANT EXECUTE ON FUNCTION control_plane_private.authenticate_operator(bytea) TO qel_app;

-- People who act for companies. One principal may belong to several companies.
CREATE TABLE control_plane_private.principals (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  display_name text NOT NULL CHECK (length(btrim(display_name)) BETWEEN 1 AND 200),
  created_at   timestamptz NOT NULL DEFAULT statement_timestamp()
);
ALTER TABLE control_plane_private.principals ENABLE ROW LEVEL SECURITY;

-- A company's id is its tenant id.
CREATE TABLE control_plane_private.company_memberships (
  tenant_id    uuid NOT NULL REFERENCES public.tenants(id),
  principal_id uuid NOT NULL REFERENCES control_plane_private.principals(id),
  role         text NOT NULL CHECK (role IN ('customer', 'technician', 'dispatcher', 'company_admin', 'billing')),
  status       text NOT NULL DEFAULT 'active' CHECK (status IN ('invited', 'active', 'suspended', 'offboarded')),
  created_at   timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (tenant_id, principal_id, role)
);
CREATE INDEX company_memberships_principal ON control_plane_private.company_memberships(principal_id);
ALTER TABLE control_plane_private.company_memberships ENABLE ROW LEVEL SECURITY;

-- Company sessions. A session is live while it is neither revoked nor expired
-- and its last MFA lies within the session lifetime (company_session_lifetime()).
CREATE TABLE control_plane_private.company_sessions (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  principal_id uuid NOT NULL REFERENCES control_plane_private.principals(id),
  token_digest bytea NOT NULL UNIQUE CHECK (octet_length(token_digest) = 32),
  created_at   timestamptz NOT NULL DEFAULT statement_timestamp(),
  expires_at   timestamptz NOT NULL,
  mfa_at       timestamptz NOT NULL,
  revoked_at   timestamptz,
  CHECK (expires_at > created_at)
);
CREATE INDEX company_sessions_principal ON control_plane_private.company_sessions(principal_id);
ALTER TABLE control_plane_private.company_sessions ENABLE ROW LEVEL SECURITY;

CREATE FUNCTION control_plane_private.company_session_lifetime()
  RETURNS interval
  LANGUAGE sql IMMUTABLE
  RETURN interval '12 hours';

-- The principal of a live company session, or NULL.
--
-- Rule for every company function: it takes the session-token digest as its
-- first argument and re-checks the session from that digest through this
-- function inside its own transaction, before it reads or changes anything;
-- it never trusts an earlier check, since the session may have been revoked or
-- expired since.
CREATE FUNCTION control_plane_private.company_actor(p_token_digest bytea)
  RETURNS uuid
  LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
RETURN (
  SELECT s.principal_id
    FROM control_plane_private.company_sessions s
   WHERE s.token_digest = p_token_digest
     AND s.revoked_at IS NULL
     AND s.expires_at > statement_timestamp()
     AND s.mfa_at > statement_timestamp() - control_plane_private.company_session_lifetime());
GRANT EXECUTE ON FUNCTION control_plane_private.company_actor(bytea) TO qel_app;
