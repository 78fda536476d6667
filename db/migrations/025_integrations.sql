-- Integrations of a company: machine clients with read scopes and short-lived
-- credentials, the webhook recipients an operator approved for the company,
-- the company's subscriptions to them, and the delivery history of each
-- subscription. This edition sends nothing: deliveries and attempts are only
-- read here.
--
-- A credential exists in clear only in the answer that issues it ("qeli_" and
-- 64 lower-case hexadecimal digits from 32 random bytes); the tables keep its
-- SHA-256 digest, which is what the integration read API presents.
--
-- Company administrators (active company_admin membership) list, command and
-- inspect; commands also need fresh MFA. Refusals carry SQLSTATEs the server
-- maps to statuses:
--   42501  no administrator, stale MFA, an integration or subscription that is
--          missing or belongs to another company (told apart by nothing)
--   23505  an integration or subscription id already used in the company, a
--          stale expected_revision, a command on a revoked integration
--   23503  a recipient not approved for the company, a group of another company
--   22023  a command that is not one of the five well-formed commands
--   23514  a value outside a table's bounds
--
-- Only the functions below (SECURITY DEFINER, owned by the owner role) reach
-- the tables: the login role has no grant on them and row-level security is
-- enabled without policies.

-- The random source: pgcrypto, in a schema of its own that the login role
-- cannot use, always called schema-qualified.
CREATE SCHEMA control_plane_crypto;
CREATE EXTENSION pgcrypto WITH SCHEMA control_plane_crypto;

CREATE FUNCTION control_plane_private.integration_credential_lifetime()
  RETURNS interval
  LANGUAGE sql IMMUTABLE
  RETURN interval '300 seconds';

-- An integration's id is chosen by the client and unique within its company.
CREATE TABLE control_plane_private.integrations (
  tenant_id  uuid NOT NULL REFERENCES public.tenants(id),
  id         uuid NOT NULL,
  name       text NOT NULL CHECK (octet_length(name) BETWEEN 1 AND 100),
  group_id   uuid,
  audience   text NOT NULL CHECK (audience = 'qel-integrations-v1'),
  state      text NOT NULL CHECK (state IN ('active', 'revoked')),
  revision   bigint NOT NULL CHECK (revision >= 1),
  created_by uuid NOT NULL REFERENCES control_plane_private.principals(id),
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, id),
  FOREIGN KEY (tenant_id, group_id) REFERENCES public.asset_groups(tenant_id, id)
);
ALTER TABLE control_plane_private.integrations ENABLE ROW LEVEL SECURITY;

-- The scopes of an integration, as a set.
CREATE TABLE control_plane_private.integration_scopes (
  tenant_id      uuid NOT NULL,
  integration_id uuid NOT NULL,
  scope          text NOT NULL CHECK (scope IN ('assets:read', 'findings:read', 'tickets:read')),
  PRIMARY KEY (tenant_id, integration_id, scope),
  FOREIGN KEY (tenant_id, integration_id) REFERENCES control_plane_private.integrations(tenant_id, id)
);
ALTER TABLE control_plane_private.integration_scopes ENABLE ROW LEVEL SECURITY;

-- Issued credentials by digest only; revoked_at stops one at once.
CREATE TABLE control_plane_private.integration_credentials (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL,
  integration_id uuid NOT NULL,
  digest         bytea NOT NULL UNIQUE CHECK (octet_length(digest) = 32),
  issued_at      timestamptz NOT NULL,
  expires_at     timestamptz NOT NULL,
  revoked_at     timestamptz,
  FOREIGN KEY (tenant_id, integration_id) REFERENCES control_plane_private.integrations(tenant_id, id),
  CHECK (expires_at > issued_at)
);
CREATE INDEX integration_credentials_integration
  ON control_plane_private.integration_credentials(tenant_id, integration_id);
ALTER TABLE control_plane_private.integration_credentials ENABLE ROW LEVEL SECURITY;

-- Recipients an operator approved for the company (control_plane_admin). The
-- destination never leaves the database through the API.
CREATE TABLE control_plane_private.webhook_recipients (
  tenant_id   uuid NOT NULL REFERENCES public.tenants(id),
  id          uuid NOT NULL DEFAULT gen_random_uuid(),
  label       text NOT NULL CHECK (octet_length(label) BETWEEN 1 AND 100 AND btrim(label) <> ''),
  url         text NOT NULL CHECK (url ~ '^https://[^[:space:][:cntrl:]]+$' AND octet_length(url) <= 2000),
  approved_at timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
ALTER TABLE control_plane_private.webhook_recipients ENABLE ROW LEVEL SECURITY;

-- A subscription of an integration to an approved recipient; unsubscribing
-- keeps the row (removed_at) so its delivery history stays readable.
CREATE TABLE control_plane_private.webhook_subscriptions (
  tenant_id      uuid NOT NULL,
  id             uuid NOT NULL,
  integration_id uuid NOT NULL,
  endpoint_id    uuid NOT NULL,
  created_at     timestamptz NOT NULL,
  removed_at     timestamptz,
  PRIMARY KEY (tenant_id, id),
  FOREIGN KEY (tenant_id, integration_id) REFERENCES control_plane_private.integrations(tenant_id, id),
  FOREIGN KEY (tenant_id, endpoint_id) REFERENCES control_plane_private.webhook_recipients(tenant_id, id)
);
ALTER TABLE control_plane_private.webhook_subscriptions ENABLE ROW LEVEL SECURITY;

CREATE TABLE control_plane_private.webhook_deliveries (
  tenant_id       uuid NOT NULL,
  id              uuid NOT NULL DEFAULT gen_random_uuid(),
  subscription_id uuid NOT NULL,
  event_type      text NOT NULL CHECK (event_type ~ '^[a-z][a-z0-9_.]{0,63}$'),
  state           text NOT NULL CHECK (state IN ('pending', 'delivered', 'failed')),
  created_at      timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, id),
  FOREIGN KEY (tenant_id, subscription_id) REFERENCES control_plane_private.webhook_subscriptions(tenant_id, id)
);
CREATE INDEX webhook_deliveries_latest
  ON control_plane_private.webhook_deliveries(tenant_id, subscription_id, created_at DESC, id DESC);
ALTER TABLE control_plane_private.webhook_deliveries ENABLE ROW LEVEL SECURITY;

-- At most ten attempts per delivery, each written once.
CREATE TABLE control_plane_private.webhook_delivery_attempts (
  tenant_id       uuid NOT NULL,
  delivery_id     uuid NOT NULL,
  attempt         integer NOT NULL CHECK (attempt BETWEEN 1 AND 10),
  attempted_at    timestamptz NOT NULL,
  response_status integer CHECK (response_status BETWEEN 100 AND 599),
  duration_ms     integer NOT NULL CHECK (duration_ms BETWEEN 0 AND 600000),
  error           text CHECK (octet_length(error) <= 200),
  PRIMARY KEY (tenant_id, delivery_id, attempt),
  FOREIGN KEY (tenant_id, delivery_id) REFERENCES control_plane_private.webhook_deliveries(tenant_id, id)
);
ALTER TABLE control_plane_private.webhook_delivery_attempts ENABLE ROW LEVEL SECURITY;

CREATE FUNCTION control_plane_private.refuse_attempt_change()
  RETURNS trigger
  LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  RAISE EXCEPTION 'delivery attempts are immutable' USING ERRCODE = '23514';
END
$$;
CREATE TRIGGER webhook_delivery_attempts_immutable
  BEFORE UPDATE OR DELETE ON control_plane_private.webhook_delivery_attempts
  FOR EACH ROW EXECUTE FUNCTION control_plane_private.refuse_attempt_change();

-- ---- Owner-only administration ----------------------------------------------------

-- Approves a recipient for a company; prints nothing secret, returns its id.
CREATE FUNCTION control_plane_admin.create_webhook_recipient(p_company uuid, p_label text, p_url text)
  RETURNS uuid
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  INSERT INTO control_plane_private.webhook_recipients(tenant_id, label, url, approved_at)
  VALUES (p_company, p_label, p_url, statement_timestamp())
  RETURNING id;
END;

-- ---- Helpers of the company functions ------------------------------------------------

-- A member of the command as a UUID; a missing or malformed one is 22023.
CREATE FUNCTION control_plane_private.integration_command_uuid(p_command jsonb, p_key text)
  RETURNS uuid
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF jsonb_typeof(p_command -> p_key) IS DISTINCT FROM 'string' THEN
    RAISE EXCEPTION 'command member % must be a UUID', p_key USING ERRCODE = '22023';
  END IF;
  RETURN (p_command ->> p_key)::uuid;
EXCEPTION WHEN invalid_text_representation THEN
  RAISE EXCEPTION 'command member % must be a UUID', p_key USING ERRCODE = '22023';
END
$$;

-- A new credential for the integration: the clear text goes into the answer
-- only; the table keeps its SHA-256 digest.
CREATE FUNCTION control_plane_private.integration_issue_credential(p_company uuid, p_integration uuid)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
DECLARE
  v_credential text := 'qeli_' || encode(control_plane_crypto.gen_random_bytes(32), 'hex');
  v_expires timestamptz := statement_timestamp() + control_plane_private.integration_credential_lifetime();
BEGIN
  INSERT INTO control_plane_private.integration_credentials(tenant_id, integration_id, digest, issued_at, expires_at)
  VALUES (p_company, p_integration, sha256(convert_to(v_credential, 'UTF8')), statement_timestamp(), v_expires);
  RETURN jsonb_build_object('credential', v_credential, 'credential_expires_at', to_jsonb(v_expires));
END
$$;

CREATE FUNCTION control_plane_private.integration_revoke_credentials(p_company uuid, p_integration uuid)
  RETURNS void
  LANGUAGE sql VOLATILE
  SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
  UPDATE control_plane_private.integration_credentials
     SET revoked_at = statement_timestamp()
   WHERE tenant_id = p_company AND integration_id = p_integration AND revoked_at IS NULL;
END;

CREATE FUNCTION control_plane_private.integration_create(p_principal uuid, p_company uuid, p_id uuid,
                                                         p_command jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_scopes jsonb := p_command -> 'scopes';
  v_group uuid;
BEGIN
  IF jsonb_typeof(p_command -> 'name') IS DISTINCT FROM 'string'
     OR jsonb_typeof(p_command -> 'audience') IS DISTINCT FROM 'string'
     OR p_command ->> 'audience' <> 'qel-integrations-v1'
     OR jsonb_typeof(v_scopes) IS DISTINCT FROM 'array'
     OR jsonb_array_length(v_scopes) NOT BETWEEN 1 AND 3
     OR EXISTS (SELECT 1 FROM jsonb_array_elements(v_scopes) e WHERE jsonb_typeof(e) <> 'string') THEN
    RAISE EXCEPTION 'malformed create command' USING ERRCODE = '22023';
  END IF;
  IF jsonb_typeof(p_command -> 'group_id') IS DISTINCT FROM 'null' AND p_command ? 'group_id' THEN
    v_group := control_plane_private.integration_command_uuid(p_command, 'group_id');
  END IF;
  INSERT INTO control_plane_private.integrations(tenant_id, id, name, group_id, audience, state, revision,
                                                 created_by, created_at, updated_at)
  VALUES (p_company, p_id, p_command ->> 'name', v_group, p_command ->> 'audience', 'active', 1,
          p_principal, statement_timestamp(), statement_timestamp());
  INSERT INTO control_plane_private.integration_scopes(tenant_id, integration_id, scope)
  SELECT DISTINCT p_company, p_id, e FROM jsonb_array_elements_text(v_scopes) e;
  RETURN jsonb_build_object('id', p_id, 'revision', 1, 'state', 'active')
         || control_plane_private.integration_issue_credential(p_company, p_id);
END
$$;

-- ---- The company functions -------------------------------------------------------------

-- One command of a company administrator with fresh MFA (see the head of this
-- file). Create starts at revision 1; every other action names the stored
-- revision and advances it. Rotate revokes the previous credentials in the
-- same transaction; revoke stops every credential and the integration.
CREATE FUNCTION control_plane_private.integration_admin(p_token_digest bytea, p_company uuid, p_command jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.require_company_admin(p_token_digest, p_company);
  v_action text;
  v_id uuid;
  v_expected bigint;
  v_integration control_plane_private.integrations%ROWTYPE;
  v_revision bigint;
  v_subscription uuid;
  v_endpoint uuid;
  v_answer jsonb;
BEGIN
  PERFORM control_plane_private.require_fresh_mfa(p_token_digest);
  IF p_command IS NULL OR jsonb_typeof(p_command) <> 'object' THEN
    RAISE EXCEPTION 'malformed command' USING ERRCODE = '22023';
  END IF;
  v_action := p_command ->> 'action';
  IF v_action IS NULL OR v_action NOT IN ('create', 'subscribe', 'unsubscribe', 'rotate', 'revoke') THEN
    RAISE EXCEPTION 'unknown action' USING ERRCODE = '22023';
  END IF;
  v_id := control_plane_private.integration_command_uuid(p_command, 'id');
  IF v_action = 'create' THEN
    RETURN control_plane_private.integration_create(v_principal, p_company, v_id, p_command);
  END IF;

  IF jsonb_typeof(p_command -> 'expected_revision') IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'malformed command' USING ERRCODE = '22023';
  END IF;
  BEGIN
    v_expected := (p_command ->> 'expected_revision')::bigint;
  EXCEPTION WHEN invalid_text_representation OR numeric_value_out_of_range THEN
    RAISE EXCEPTION 'malformed command' USING ERRCODE = '22023';
  END;

  SELECT * INTO v_integration FROM control_plane_private.integrations
   WHERE tenant_id = p_company AND id = v_id FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF v_integration.revision <> v_expected THEN
    RAISE EXCEPTION 'stale revision' USING ERRCODE = '23505';
  END IF;
  IF v_integration.state = 'revoked' AND v_action <> 'unsubscribe' THEN
    RAISE EXCEPTION 'integration revoked' USING ERRCODE = '23505';
  END IF;
  v_revision := v_integration.revision + 1;
  v_answer := jsonb_build_object('id', v_id, 'revision', v_revision);

  CASE v_action
    WHEN 'rotate' THEN
      PERFORM control_plane_private.integration_revoke_credentials(p_company, v_id);
      v_answer := v_answer || jsonb_build_object('state', 'active')
                  || control_plane_private.integration_issue_credential(p_company, v_id);
    WHEN 'revoke' THEN
      PERFORM control_plane_private.integration_revoke_credentials(p_company, v_id);
      UPDATE control_plane_private.integrations SET state = 'revoked'
       WHERE tenant_id = p_company AND id = v_id;
      v_answer := v_answer || jsonb_build_object('state', 'revoked');
    WHEN 'subscribe' THEN
      v_subscription := control_plane_private.integration_command_uuid(p_command, 'subscription_id');
      v_endpoint := control_plane_private.integration_command_uuid(p_command, 'endpoint_id');
      IF NOT EXISTS (SELECT 1 FROM control_plane_private.webhook_recipients r
                      WHERE r.tenant_id = p_company AND r.id = v_endpoint) THEN
        RAISE EXCEPTION 'recipient not approved for the company' USING ERRCODE = '23503';
      END IF;
      INSERT INTO control_plane_private.webhook_subscriptions(tenant_id, id, integration_id, endpoint_id, created_at)
      VALUES (p_company, v_subscription, v_id, v_endpoint, statement_timestamp());
      v_answer := v_answer || jsonb_build_object('subscription_id', v_subscription, 'endpoint_id', v_endpoint);
    ELSE
      v_subscription := control_plane_private.integration_command_uuid(p_command, 'subscription_id');
      UPDATE control_plane_private.webhook_subscriptions SET removed_at = statement_timestamp()
       WHERE tenant_id = p_company AND id = v_subscription AND integration_id = v_id AND removed_at IS NULL;
      IF NOT FOUND THEN
        RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
      END IF;
      v_answer := v_answer || jsonb_build_object('subscription_id', v_subscription);
  END CASE;

  UPDATE control_plane_private.integrations SET revision = v_revision, updated_at = statement_timestamp()
   WHERE tenant_id = p_company AND id = v_id;
  RETURN v_answer;
END
$$;

-- The company's set-up for an administrator: integrations (never a credential
-- or its digest), approved recipients (id and label) and live subscriptions.
CREATE FUNCTION control_plane_private.integration_list(p_token_digest bytea, p_company uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
BEGIN
  PERFORM control_plane_private.require_company_admin(p_token_digest, p_company);
  RETURN jsonb_build_object(
    'integrations', coalesce((
      SELECT jsonb_agg(jsonb_build_object(
               'id', i.id,
               'name', i.name,
               'group_id', i.group_id,
               'revision', i.revision,
               'state', i.state,
               'scopes', (SELECT jsonb_agg(s.scope ORDER BY s.scope)
                            FROM control_plane_private.integration_scopes s
                           WHERE s.tenant_id = i.tenant_id AND s.integration_id = i.id),
               'credential_expires_at', (SELECT to_jsonb(max(c.expires_at))
                                           FROM control_plane_private.integration_credentials c
                                          WHERE c.tenant_id = i.tenant_id AND c.integration_id = i.id
                                            AND c.revoked_at IS NULL))
             ORDER BY i.created_at, i.id)
        FROM control_plane_private.integrations i
       WHERE i.tenant_id = p_company), '[]'::jsonb),
    'recipients', coalesce((
      SELECT jsonb_agg(jsonb_build_object('id', r.id, 'label', r.label) ORDER BY r.label, r.id)
        FROM control_plane_private.webhook_recipients r
       WHERE r.tenant_id = p_company), '[]'::jsonb),
    'subscriptions', coalesce((
      SELECT jsonb_agg(jsonb_build_object('id', w.id, 'integration_id', w.integration_id,
                                          'endpoint_id', w.endpoint_id, 'created_at', w.created_at)
                       ORDER BY w.created_at, w.id)
        FROM control_plane_private.webhook_subscriptions w
       WHERE w.tenant_id = p_company AND w.removed_at IS NULL), '[]'::jsonb));
END
$$;

-- The latest 20 deliveries of one of the company's subscriptions, newest
-- first, each with at most its first 10 attempts in order.
CREATE FUNCTION control_plane_private.integration_inspect(p_token_digest bytea, p_company uuid,
                                                          p_subscription uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
BEGIN
  PERFORM control_plane_private.require_company_admin(p_token_digest, p_company);
  IF NOT EXISTS (SELECT 1 FROM control_plane_private.webhook_subscriptions w
                  WHERE w.tenant_id = p_company AND w.id = p_subscription) THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  RETURN coalesce((
    SELECT jsonb_agg(jsonb_build_object(
             'id', d.id,
             'event_type', d.event_type,
             'state', d.state,
             'created_at', d.created_at,
             'attempts', coalesce((
               SELECT jsonb_agg(jsonb_build_object(
                        'attempt', a.attempt,
                        'attempted_at', a.attempted_at,
                        'response_status', a.response_status,
                        'duration_ms', a.duration_ms,
                        'error', a.error) ORDER BY a.attempt)
                 FROM (SELECT * FROM control_plane_private.webhook_delivery_attempts x
                        WHERE x.tenant_id = d.tenant_id AND x.delivery_id = d.id
                        ORDER BY x.attempt LIMIT 10) a), '[]'::jsonb))
           ORDER BY d.created_at DESC, d.id DESC)
      FROM (SELECT * FROM control_plane_private.webhook_deliveries y
             WHERE y.tenant_id = p_company AND y.subscription_id = p_subscription
             ORDER BY y.created_at DESC, y.id DESC LIMIT 20) d), '[]'::jsonb);
END
$$;

GRANT EXECUTE ON FUNCTION control_plane_private.integration_list(bytea, uuid),
                          control_plane_private.integration_admin(bytea, uuid, jsonb),
                          control_plane_private.integration_inspect(bytea, uuid, uuid) TO qel_app;
