-- Business record export: one page of the records a session may export, for
-- the JSON, CSV and calendar answers of the export route. It writes nothing.
--
-- Company administrators and billing export (the `export` permission of the
-- list answer); every other role is refused with 42501. The records follow the
-- visibility rules of the list: staff see every record, customers only the
-- published ones of visibility customer. `kind` filters (an unknown kind:
-- 22023); `after` is the previous page's cursor.
--
-- The answer: {"items": up to five records in id order, each as the list
-- answers it; "next_cursor": the last id when more remain, else null;
-- "export_stamp": the statement's time in UTC as YYYYMMDDTHHMMSSZ}.
CREATE FUNCTION control_plane_private.business_export(p_token_digest bytea, p_company uuid, p_kind text,
                                                      p_after uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_tenant  text := current_setting('app.tenant_id', true);
  v_page    constant integer := 5;
  v_actor   record;
  v_staff   boolean;
  v_items   jsonb := '[]';
  v_count   integer := 0;
  v_last    uuid;
  v_more    boolean := false;
  v_record  control_plane_private.business_records%ROWTYPE;
BEGIN
  SELECT * INTO v_actor FROM control_plane_private.business_roles(p_token_digest, p_company);
  IF NOT (control_plane_private.business_permissions(v_actor.roles) ->> 'export')::boolean THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_kind IS NOT NULL AND NOT EXISTS (SELECT 1 FROM control_plane_private.business_kinds k WHERE k.kind = p_kind) THEN
    RAISE EXCEPTION 'unknown kind' USING ERRCODE = '22023';
  END IF;
  v_staff := v_actor.roles && ARRAY['company_admin', 'technician', 'dispatcher', 'billing'];
  PERFORM set_config('app.tenant_id', p_company::text, true);

  FOR v_record IN
    SELECT * FROM control_plane_private.business_records r
     WHERE r.tenant_id = p_company
       AND (p_kind IS NULL OR r.kind = p_kind)
       AND (p_after IS NULL OR r.id > p_after)
       AND (v_staff OR (r.state = 'published' AND r.visibility = 'customer'))
     ORDER BY r.id
     LIMIT v_page + 1
  LOOP
    IF v_count = v_page THEN
      v_more := true;
      EXIT;
    END IF;
    v_items := v_items || jsonb_build_array(control_plane_private.business_record_json(v_record));
    v_last := v_record.id;
    v_count := v_count + 1;
  END LOOP;

  PERFORM set_config('app.tenant_id', coalesce(v_tenant, ''), true);
  RETURN jsonb_build_object(
    'items', v_items,
    'next_cursor', CASE WHEN v_more THEN to_jsonb(v_last) ELSE 'null'::jsonb END,
    'export_stamp', to_char(statement_timestamp() AT TIME ZONE 'UTC', 'YYYYMMDD"T"HH24MISS"Z"'));
END
$$;

GRANT EXECUTE ON FUNCTION control_plane_private.business_export(bytea, uuid, text, uuid) TO qel_app;
