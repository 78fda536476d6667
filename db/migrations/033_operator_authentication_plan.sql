-- Operator authentication without planning its lookup at every call.
--
-- authenticate_operator() runs at the start of every operator request. As a
-- SECURITY DEFINER SQL function it is never inlined, and a SQL function keeps
-- the plan of its body only for the statement that calls it: every request
-- read the stored body and planned the lookup again. The same function in
-- PL/pgSQL keeps its plan for the session. Arguments, answer, volatility,
-- rights and search path are those of 005_auth.sql; every column is
-- qualified, so the names of the result columns never stand for them.
CREATE OR REPLACE FUNCTION control_plane_private.authenticate_operator(p_token_digest bytea)
  RETURNS TABLE (tenant_id uuid, user_id uuid, scopes text[])
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  RETURN QUERY
  SELECT t.tenant_id, t.user_id, t.scopes
    FROM control_plane_private.operator_tokens t
   WHERE t.token_digest = p_token_digest
     AND t.revoked_at IS NULL
     AND t.expires_at > statement_timestamp();
END
$$;
