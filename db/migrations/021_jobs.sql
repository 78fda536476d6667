-- Signed read-only jobs addressed to one device's agent, the revocation of an
-- agent, and the rule that keeps a retired device retired.

-- One job from queueing to its final status. The signature covers the job
-- signing message rebuilt from id, asset_id, verb, payload and the deadline
-- (read back as whole milliseconds: the column keeps microseconds, so the
-- millisecond the signer saw comes back unchanged).
CREATE TABLE public.jobs (
  id           uuid PRIMARY KEY,
  tenant_id    uuid NOT NULL REFERENCES public.tenants(id),
  asset_id     uuid NOT NULL,
  verb         text NOT NULL,
  payload      jsonb NOT NULL,
  signature    bytea NOT NULL CHECK (octet_length(signature) = 64),
  not_after    timestamptz NOT NULL,
  requested_by uuid NOT NULL,
  approved_by  uuid,
  status       text NOT NULL DEFAULT 'queued'
               CHECK (status IN ('queued', 'sent', 'running', 'succeeded', 'failed', 'refused', 'revoked',
                                 'expired')),
  result       jsonb,
  completed_at timestamptz,
  created_at   timestamptz NOT NULL DEFAULT now(),
  UNIQUE (tenant_id, id),
  FOREIGN KEY (tenant_id, asset_id) REFERENCES public.assets(tenant_id, id),
  FOREIGN KEY (tenant_id, requested_by) REFERENCES public.users(tenant_id, id),
  FOREIGN KEY (tenant_id, approved_by) REFERENCES public.users(tenant_id, id)
);
-- Delivery reads a device's open jobs oldest first (ties by id); agent
-- revocation and expiry find them by asset too.
CREATE INDEX jobs_delivery ON public.jobs(asset_id, created_at, id) WHERE status IN ('queued', 'sent');
CALL control_plane_admin.isolate_by_tenant('public.jobs');
GRANT SELECT, INSERT, UPDATE ON public.jobs TO qel_app;

-- A job request key belongs to the operator who used it: another operator of
-- the tenant with the same key makes a request of its own and never sees the
-- first one's job.
DROP POLICY tenant_isolation ON public.job_api_requests;
CREATE POLICY actor_isolation ON public.job_api_requests
  USING (tenant_id = public.app_tenant() AND user_id = public.app_user())
  WITH CHECK (tenant_id = public.app_tenant() AND user_id = public.app_user());

-- Revokes the live agent bindings of an asset of the caller's tenant
-- (app_tenant()): true when the tenant has the asset (whether or not a live
-- binding was left, so a repeated revocation succeeds again), false for an
-- unknown asset or one of another tenant, never NULL.
CREATE FUNCTION control_plane_private.revoke_agent(p_asset uuid)
  RETURNS boolean
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF p_asset IS NULL OR public.app_tenant() IS NULL THEN
    RETURN false;
  END IF;
  -- Row-level security on assets holds for this function too: only the
  -- caller's tenant is visible.
  PERFORM 1 FROM public.assets WHERE id = p_asset AND tenant_id = public.app_tenant();
  IF NOT FOUND THEN
    RETURN false;
  END IF;
  UPDATE control_plane_private.agent_bindings
     SET state = 'revoked', revoked_at = statement_timestamp()
   WHERE tenant_id = public.app_tenant() AND asset_id = p_asset AND state <> 'revoked';
  RETURN true;
END
$$;
GRANT EXECUTE ON FUNCTION control_plane_private.revoke_agent(uuid) TO qel_app;

-- Retired is final. A sync authenticated before its device was revoked may
-- reach its liveness update after the revocation committed; without this it
-- would write 'online' over 'retired', showing the device alive and letting the
-- queue admit jobs for it. Every other column still changes (the in-flight
-- sync commits what it was sent); a re-enrolled device gets a new asset.
CREATE FUNCTION control_plane_private.keep_retired_asset()
  RETURNS trigger
  LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF OLD.status = 'retired' THEN
    NEW.status := 'retired';
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER assets_retired_is_final
  BEFORE UPDATE OF status ON public.assets
  FOR EACH ROW
  WHEN (OLD.status = 'retired' AND NEW.status IS DISTINCT FROM 'retired')
  EXECUTE FUNCTION control_plane_private.keep_retired_asset();
