-- The integration read API: one function that an integration's credential
-- opens. The server sends only the SHA-256 digest of the credential, the
-- audience, the kind it was asked for, an optional asset (`target`), an id
-- cursor (`after`) and the page size. No tenant is set before the call: the
-- function finds the tenant from the credential and sets it for the rest of
-- the transaction, so the tenant policies guard every row it reads.
--
-- Refusals carry SQLSTATEs the server maps to statuses:
--   42501  a credential that is unknown, expired, revoked, of a revoked
--          integration or of another audience (told apart by nothing), or a
--          kind whose read scope the integration does not hold
--   22023  a kind other than assets, findings and tickets, or a page size
--          outside 1..100
--
-- Items carry only the documented fields: never bodies, reasons, notes,
-- inventories or measurements.

-- Text as the OTLP export can carry it: each C0 or C1 control character
-- replaced by U+FFFD, then cut to whole characters within 128 bytes.
CREATE FUNCTION control_plane_private.integration_clean_text(p_text text)
  RETURNS text
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_text text := regexp_replace(p_text, '[' || chr(1) || '-' || chr(31) || chr(127) || '-' || chr(159) || ']',
                                chr(65533), 'g');
  v_excess integer;
BEGIN
  v_text := left(v_text, 128);
  LOOP
    v_excess := octet_length(v_text) - 128;
    EXIT WHEN v_excess <= 0;
    -- A character holds at most four bytes: dropping ceil(excess / 4) of them
    -- never drops more characters than needed.
    v_text := left(v_text, char_length(v_text) - (v_excess + 3) / 4);
  END LOOP;
  RETURN v_text;
END
$$;

-- A capture time as Unix milliseconds within what the export accepts: at
-- least 1 (a capture time of 0 or before it reads as 1) and at most the
-- largest value whose nanoseconds fit a signed 64-bit integer.
CREATE FUNCTION control_plane_private.integration_unix_ms(p_at timestamptz)
  RETURNS bigint
  LANGUAGE sql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
  RETURN greatest(1, least(9223372036854, floor(extract(epoch FROM p_at) * 1000)))::bigint;

CREATE FUNCTION control_plane_private.integration_read(p_credential_digest bytea, p_audience text, p_kind text,
                                                        p_target uuid, p_after uuid, p_limit integer)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
DECLARE
  v_tenant uuid;
  v_integration uuid;
  v_group uuid;
  v_rows jsonb;
  v_count integer;
  v_next jsonb := 'null';
BEGIN
  SELECT i.tenant_id, i.id, i.group_id INTO v_tenant, v_integration, v_group
    FROM control_plane_private.integration_credentials c
    JOIN control_plane_private.integrations i ON i.tenant_id = c.tenant_id AND i.id = c.integration_id
   WHERE c.digest = p_credential_digest
     AND c.revoked_at IS NULL
     AND c.issued_at <= statement_timestamp()
     AND c.expires_at > statement_timestamp()
     AND i.state = 'active'
     AND i.audience = p_audience;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_kind IS NULL OR p_kind NOT IN ('assets', 'findings', 'tickets') THEN
    RAISE EXCEPTION 'unknown kind' USING ERRCODE = '22023';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM control_plane_private.integration_scopes s
                  WHERE s.tenant_id = v_tenant AND s.integration_id = v_integration
                    AND s.scope = p_kind || ':read') THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_limit IS NULL OR p_limit NOT BETWEEN 1 AND 100 THEN
    RAISE EXCEPTION 'page size out of range' USING ERRCODE = '22023';
  END IF;

  PERFORM set_config('app.tenant_id', v_tenant::text, true);

  -- One row more than the page: its presence says another page remains.
  IF p_kind = 'assets' THEN
    SELECT jsonb_agg(jsonb_build_object('id', a.id, 'hostname', a.hostname, 'os_family', a.os_family,
                                        'status', a.status) ORDER BY a.id)
      INTO v_rows
      FROM (SELECT * FROM public.assets x
             WHERE x.tenant_id = v_tenant
               AND (p_target IS NULL OR x.id = p_target)
               AND (v_group IS NULL OR x.group_id = v_group)
               AND (p_after IS NULL OR x.id > p_after)
             ORDER BY x.id LIMIT p_limit + 1) a;
  ELSIF p_kind = 'findings' THEN
    SELECT jsonb_agg(jsonb_build_object('id', f.id, 'asset_id', f.asset_id,
                                        'signal', control_plane_private.integration_clean_text(f.signal),
                                        'severity', f.severity, 'detected_at', f.detected_at,
                                        'observed_at_unix_ms',
                                        control_plane_private.integration_unix_ms(f.detected_at)) ORDER BY f.id)
      INTO v_rows
      FROM (SELECT * FROM public.findings x
             WHERE x.tenant_id = v_tenant
               AND (p_target IS NULL OR x.asset_id = p_target)
               AND (p_after IS NULL OR x.id > p_after)
             ORDER BY x.id LIMIT p_limit + 1) f;
  ELSE
    SELECT jsonb_agg(jsonb_build_object('id', t.id, 'number', t.number, 'asset_id', t.asset_id,
                                        'status', t.status, 'severity', t.severity) ORDER BY t.id)
      INTO v_rows
      FROM (SELECT * FROM public.tickets x
             WHERE x.tenant_id = v_tenant
               AND (p_target IS NULL OR x.asset_id = p_target)
               AND (p_after IS NULL OR x.id > p_after)
             ORDER BY x.id LIMIT p_limit + 1) t;
  END IF;

  v_rows := coalesce(v_rows, '[]'::jsonb);
  v_count := jsonb_array_length(v_rows);
  IF v_count > p_limit THEN
    v_rows := v_rows - p_limit;
    v_next := v_rows -> (p_limit - 1) -> 'id';
  END IF;
  RETURN jsonb_build_object('api_version', '1', 'tenant_id', v_tenant, 'items', v_rows, 'next_cursor', v_next);
END
$$;

GRANT EXECUTE ON FUNCTION control_plane_private.integration_read(bytea, text, text, uuid, uuid, integer) TO qel_app;
