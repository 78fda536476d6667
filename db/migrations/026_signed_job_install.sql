-- Installing a signed job by hand. The signing key lives outside this system:
-- whoever holds it signs the job signing message (job id, asset, verb, payload
-- and deadline) and a person holding the owner role installs the row with its
-- signature and approver (scripts/agent-job wraps this). Delivery verifies the
-- signature against the pinned key before every hand-out, so a row installed
-- here with a wrong signature is never delivered.

-- The deadline is written as the queue writes it, so it reads back as the same
-- millisecond the signer saw. requested_by defaults to the approver; a job
-- without an approver is stored but never delivered. Returns the job id.
CREATE FUNCTION control_plane_admin.install_signed_job(
    p_tenant uuid, p_job uuid, p_asset uuid, p_verb text, p_payload jsonb, p_not_after_ms bigint,
    p_signature bytea, p_approver uuid, p_requester uuid DEFAULT NULL)
  RETURNS uuid
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_previous text := current_setting('app.tenant_id', true);
BEGIN
  IF octet_length(p_signature) IS DISTINCT FROM 64 THEN
    RAISE EXCEPTION 'signature must be 64 bytes' USING ERRCODE = '22023';
  END IF;
  IF coalesce(p_requester, p_approver) IS NULL THEN
    RAISE EXCEPTION 'a job needs a requester or an approver' USING ERRCODE = '22023';
  END IF;
  PERFORM set_config('app.tenant_id', p_tenant::text, true);
  INSERT INTO public.jobs(id, tenant_id, asset_id, verb, payload, signature, not_after, requested_by, approved_by)
  VALUES (p_job, p_tenant, p_asset, p_verb, p_payload, p_signature,
          to_timestamp(p_not_after_ms::bigint::double precision/1000), coalesce(p_requester, p_approver),
          p_approver);
  PERFORM set_config('app.tenant_id', coalesce(v_previous, ''), true);
  RETURN p_job;
END
$$;
