-- Agent authentication without planning its lookup at every call.
--
-- authenticate_agent() runs at the start of every agent request. As a
-- SECURITY DEFINER SQL function it is never inlined, and a SQL function keeps
-- the plan of its body only for the statement that calls it: every request
-- read the stored body and planned the lookup again, which cost several times
-- the lookup itself. The same function in PL/pgSQL keeps its plan for the
-- session. Arguments, answer, volatility, rights and search path are those of
-- 016_agent_identity.sql; every column is qualified, so the names of the
-- result columns never stand for them.
CREATE OR REPLACE FUNCTION control_plane_private.authenticate_agent(
    p_asset uuid, p_certificate_digest bytea, p_confirming boolean)
  RETURNS TABLE (tenant_id uuid, agent_pubkey bytea)
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  RETURN QUERY
  SELECT b.tenant_id, b.agent_pubkey
    FROM control_plane_private.agent_bindings b
   WHERE b.asset_id = p_asset
     AND b.certificate_digest = p_certificate_digest
     AND (b.state = 'confirmed' OR (p_confirming IS TRUE AND b.state = 'issued'));
END
$$;
