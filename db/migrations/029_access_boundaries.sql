-- Access boundaries tightened where reads and replays reached further than the
-- caller's rights:
--   * an integration bound to an asset group reads the findings and tickets of
--     that group's assets only, as it already did for assets;
--   * a profile whose provider withholds directory consent is, to other
--     companies, what an unknown id is (for reading and for invitations),
--     except to a company that already invited it;
--   * a repeated marketplace key is answered from the journal only while the
--     caller still holds the right its original command needed;
--   * a company session cannot be issued with an MFA time in the future.

CREATE OR REPLACE FUNCTION control_plane_private.integration_read(p_credential_digest bytea, p_audience text,
                                                                   p_kind text, p_target uuid, p_after uuid,
                                                                   p_limit integer)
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

  -- The group, when the integration has one, bounds every kind: findings and
  -- tickets count as the group's through their asset, so a ticket without an
  -- asset belongs to no group. One row more than the page: its presence says
  -- another page remains.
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
               AND (v_group IS NULL OR EXISTS (SELECT 1 FROM public.assets g
                                                WHERE g.tenant_id = v_tenant AND g.id = x.asset_id
                                                  AND g.group_id = v_group))
               AND (p_after IS NULL OR x.id > p_after)
             ORDER BY x.id LIMIT p_limit + 1) f;
  ELSE
    SELECT jsonb_agg(jsonb_build_object('id', t.id, 'number', t.number, 'asset_id', t.asset_id,
                                        'status', t.status, 'severity', t.severity) ORDER BY t.id)
      INTO v_rows
      FROM (SELECT * FROM public.tickets x
             WHERE x.tenant_id = v_tenant
               AND (p_target IS NULL OR x.asset_id = p_target)
               AND (v_group IS NULL OR EXISTS (SELECT 1 FROM public.assets g
                                                WHERE g.tenant_id = v_tenant AND g.id = x.asset_id
                                                  AND g.group_id = v_group))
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

-- Whether the principal may see the profile: the companies it acts for
-- always; any other member only while the profile is submitted and either its
-- provider consents to the directory or one of the member's companies already
-- invited it (what that company saw when it invited stays readable to it).
CREATE FUNCTION control_plane_private.market_profile_visible(p_profile control_plane_private.market_profiles,
                                                             p_principal uuid)
  RETURNS boolean
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN control_plane_private.market_right(p_principal, p_profile.company_id)
    OR p_profile.state = 'submitted' AND (
         p_profile.directory_consent AND EXISTS (
           SELECT 1 FROM control_plane_private.company_memberships m
            WHERE m.principal_id = p_principal AND m.status = 'active')
         OR EXISTS (
           SELECT 1
             FROM control_plane_private.market_invitations i
             JOIN control_plane_private.market_projects r ON r.id = i.project_id
             JOIN control_plane_private.company_memberships m ON m.tenant_id = r.company_id
            WHERE i.profile_id = p_profile.id AND m.principal_id = p_principal AND m.status = 'active'));

CREATE OR REPLACE FUNCTION control_plane_private.market_read(p_token_digest bytea, p_kind text, p_id uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
  v_profile   control_plane_private.market_profiles%ROWTYPE;
BEGIN
  IF v_principal IS NULL THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_kind = 'profiles' THEN
    SELECT * INTO v_profile FROM control_plane_private.market_profiles p WHERE p.id = p_id;
    -- A profile the caller may not see answers as an unknown id does.
    IF NOT FOUND OR NOT control_plane_private.market_profile_visible(v_profile, v_principal) THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    RETURN control_plane_private.market_profile_json(p_id);
  ELSIF p_kind = 'projects' THEN
    IF NOT control_plane_private.market_project_visible(p_id, v_principal) THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    RETURN control_plane_private.market_project_json(p_id, v_principal);
  END IF;
  RAISE EXCEPTION 'unknown record kind' USING ERRCODE = '22023';
END
$$;

-- Whether the principal still holds the right that a journalled command
-- needed: the right over the company it acted for. A bid and its withdrawal
-- act for the bidding profile's company, a dispute for the company that raised
-- it (the answer records it); every other command for the company of the
-- record it answered.
CREATE FUNCTION control_plane_private.market_journal_right(p_principal uuid, p_command jsonb, p_answer jsonb)
  RETURNS boolean
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN coalesce(control_plane_private.market_right(p_principal, CASE p_command ->> 'action'
    WHEN 'bid' THEN (SELECT f.company_id FROM control_plane_private.market_profiles f
                      WHERE f.id = (p_command ->> 'profile_id')::uuid)
    WHEN 'withdraw_bid' THEN (SELECT f.company_id
                                FROM control_plane_private.market_bids b
                                JOIN control_plane_private.market_profiles f ON f.id = b.profile_id
                               WHERE b.id = (p_command ->> 'bid_id')::uuid)
    WHEN 'dispute' THEN (p_answer -> 'dispute' ->> 'company_id')::uuid
    ELSE (p_answer ->> 'company_id')::uuid
  END), false);

-- The command itself moves behind a front that checks what must hold before
-- the journal or the command is touched; only the front is the server's.
ALTER FUNCTION control_plane_private.market_command(bytea, uuid, jsonb) RENAME TO market_command_run;
REVOKE EXECUTE ON FUNCTION control_plane_private.market_command_run(bytea, uuid, jsonb) FROM qel_app;

CREATE FUNCTION control_plane_private.market_command(p_token_digest bytea, p_key uuid, p_command jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
  v_action    text;
  v_id        uuid;
  v_profile_id uuid;
  v_profile   control_plane_private.market_profiles%ROWTYPE;
  v_journal   control_plane_private.market_command_requests%ROWTYPE;
BEGIN
  IF v_principal IS NULL THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_key IS NULL THEN
    RAISE EXCEPTION 'an idempotency key is required' USING ERRCODE = '22023';
  END IF;
  v_action := control_plane_private.market_member(p_command, 'action', 'string') #>> '{}';

  -- The same lock as the command takes: a retry racing its original waits.
  PERFORM pg_advisory_xact_lock(hashtextextended('market:' || v_principal || ':' || p_key,
                                                 control_plane_private.market_lock_space()));
  SELECT * INTO v_journal FROM control_plane_private.market_command_requests j
   WHERE j.principal_id = v_principal AND j.idempotency_key = p_key;
  IF FOUND THEN
    -- A stored answer is the caller's only while the caller keeps the right
    -- that produced it (a suspended member gets nothing back).
    IF NOT control_plane_private.market_journal_right(v_principal, v_journal.command, v_journal.answer) THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    IF v_journal.command = p_command THEN
      RETURN v_journal.answer;
    END IF;
    RAISE EXCEPTION 'idempotency key reused for another command' USING ERRCODE = '23505';
  END IF;

  IF v_action = 'invite' THEN
    -- The checks of an invitation in the command's own order, so that another
    -- company's profile without directory consent is refused exactly as an
    -- unknown profile is.
    v_id := control_plane_private.market_uuid(p_command, 'id');
    PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'id', 'profile_id']);
    v_profile_id := control_plane_private.market_uuid(p_command, 'profile_id');
    PERFORM control_plane_private.market_own_project(v_id, v_principal);
    SELECT * INTO v_profile FROM control_plane_private.market_profiles p WHERE p.id = v_profile_id FOR SHARE;
    IF FOUND AND NOT v_profile.directory_consent
       AND NOT control_plane_private.market_right(v_principal, v_profile.company_id) THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
  END IF;

  RETURN control_plane_private.market_command_run(p_token_digest, p_key, p_command);
END
$$;
GRANT EXECUTE ON FUNCTION control_plane_private.market_command(bytea, uuid, jsonb) TO qel_app;

-- A session's last MFA cannot lie ahead of the statement: a future time would
-- keep the session freshly authenticated for its whole life. A minute of
-- clock difference between the caller and the database is allowed.
CREATE OR REPLACE FUNCTION control_plane_admin.issue_company_session(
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
  IF p_mfa_at > statement_timestamp() + interval '60 seconds' THEN
    RAISE EXCEPTION 'mfa_at % lies more than 60 seconds ahead of the database clock', p_mfa_at
      USING ERRCODE = '22023';
  END IF;
  INSERT INTO control_plane_private.company_sessions(principal_id, token_digest, expires_at, mfa_at)
  VALUES (p_principal, p_token_digest, statement_timestamp() + p_lifetime, p_mfa_at)
  RETURNING id INTO v_id;
  RETURN v_id;
END
$$;
