-- Business records of a company: versioned records of fourteen kinds (knowledge
-- documents and runbooks, vendors, warranties, licences, renewals, budgets,
-- procurements, disposals, projects, tasks, campaigns, reviews, relationships
-- between assets), their append-only revisions and immutable report snapshots.
-- The server checks the shape and bounds of a command; every rule that needs
-- stored state lives in the four functions below.
--
-- Who may do what (active memberships; provider staff assigned to the company
-- through an enabled delegation act as technicians):
--   company_admin                everything: write, publish, history, export, report snapshots
--   technician, dispatcher       write (not publish), history
--   billing                      read every record, export
--   customer                     read published records of visibility customer only
-- Publishing (a transition into or out of "published") and report snapshots
-- belong to company_admin. A procurement is approved only by a principal other
-- than the one who submitted it.
--
-- Refusals carry SQLSTATEs the server maps to statuses:
--   42501  no live session, no role in the company, or a right the roles lack
--   23505  an id already used, a stale expected_revision, a concurrent writer
--   22023  a malformed command, an unknown kind, a kind change, an edit of a
--          record that is not a draft, a transition the table does not hold
--   22007, 22008  a date that is no calendar date
--   23514  an end date before the start date
--   23503  a referenced record of another kind or company, an asset not the company's
--   54000  a procurement above its budget's remaining amount
--
-- The tables are tenant data under the forced tenant policy; the login role
-- holds no privilege on them and reaches them only through the functions.

-- The kinds and the workflow each follows.
CREATE TABLE control_plane_private.business_kinds (
  kind     text PRIMARY KEY,
  workflow text NOT NULL CHECK (workflow IN ('knowledge', 'procurement', 'lifecycle'))
);
ALTER TABLE control_plane_private.business_kinds ENABLE ROW LEVEL SECURITY;
INSERT INTO control_plane_private.business_kinds(kind, workflow) VALUES
  ('document', 'knowledge'), ('runbook', 'knowledge'), ('relationship', 'lifecycle'), ('vendor', 'lifecycle'),
  ('warranty', 'lifecycle'), ('license', 'lifecycle'), ('renewal', 'lifecycle'), ('budget', 'lifecycle'),
  ('procurement', 'procurement'), ('disposal', 'lifecycle'), ('project', 'lifecycle'), ('task', 'lifecycle'),
  ('campaign', 'lifecycle'), ('review', 'lifecycle');

-- Every allowed move, per workflow. Anything not listed is refused.
CREATE TABLE control_plane_private.business_transitions (
  workflow   text NOT NULL CHECK (workflow IN ('knowledge', 'procurement', 'lifecycle')),
  from_state text NOT NULL,
  to_state   text NOT NULL,
  PRIMARY KEY (workflow, from_state, to_state),
  CHECK (from_state <> to_state)
);
ALTER TABLE control_plane_private.business_transitions ENABLE ROW LEVEL SECURITY;
INSERT INTO control_plane_private.business_transitions(workflow, from_state, to_state) VALUES
  -- Knowledge: drafted, published and taken back, archived at the end.
  ('knowledge', 'draft', 'published'), ('knowledge', 'published', 'draft'),
  ('knowledge', 'draft', 'archived'), ('knowledge', 'published', 'archived'),
  -- Procurement: submitted, approved by someone else, ordered, received.
  ('procurement', 'draft', 'submitted'), ('procurement', 'submitted', 'approved'),
  ('procurement', 'approved', 'ordered'), ('procurement', 'ordered', 'received'),
  ('procurement', 'draft', 'cancelled'), ('procurement', 'submitted', 'cancelled'),
  ('procurement', 'approved', 'cancelled'), ('procurement', 'ordered', 'cancelled'),
  ('procurement', 'draft', 'archived'), ('procurement', 'submitted', 'archived'),
  ('procurement', 'approved', 'archived'), ('procurement', 'ordered', 'archived'),
  -- Everything else: activated, then completed or closed.
  ('lifecycle', 'draft', 'active'), ('lifecycle', 'active', 'completed'), ('lifecycle', 'active', 'closed'),
  ('lifecycle', 'draft', 'cancelled'), ('lifecycle', 'active', 'cancelled'),
  ('lifecycle', 'draft', 'archived'), ('lifecycle', 'active', 'archived');

-- A record's id is chosen by the client and unique within its company only, so
-- an id used in another company neither collides nor reaches that record.
CREATE TABLE control_plane_private.business_records (
  tenant_id    uuid NOT NULL REFERENCES public.tenants(id),
  id           uuid NOT NULL,
  kind         text NOT NULL REFERENCES control_plane_private.business_kinds(kind),
  title        text NOT NULL CHECK (octet_length(title) BETWEEN 1 AND 160 AND btrim(title) <> ''),
  visibility   text NOT NULL CHECK (visibility IN ('internal', 'customer')),
  state        text NOT NULL CHECK (state IN ('draft', 'published', 'archived', 'submitted', 'approved', 'ordered',
                                                'received', 'cancelled', 'completed', 'ready', 'active', 'closed')),
  revision     bigint NOT NULL CHECK (revision >= 1),
  details      jsonb NOT NULL CHECK (jsonb_typeof(details) = 'object' AND details ->> 'kind' = kind),
  -- The title and the details' texts, lower-cased, each on its own, for search.
  search_texts text[] NOT NULL,
  submitted_by uuid REFERENCES control_plane_private.principals(id),
  created_by   uuid NOT NULL REFERENCES control_plane_private.principals(id),
  updated_by   uuid NOT NULL REFERENCES control_plane_private.principals(id),
  updated_at   timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE INDEX business_records_kind ON control_plane_private.business_records(tenant_id, kind, id);
CALL control_plane_admin.isolate_by_tenant('control_plane_private.business_records');

-- One row per saved state of a record, never changed: revision 1 at creation
-- and one more for every put or transition. Writers of one revision meet on the
-- primary key, so exactly one of them wins and the revisions have no gaps.
CREATE TABLE control_plane_private.business_revisions (
  tenant_id    uuid NOT NULL,
  record_id    uuid NOT NULL,
  revision     bigint NOT NULL CHECK (revision >= 1),
  action       text NOT NULL CHECK (action IN ('put', 'transition')),
  title        text NOT NULL,
  visibility   text NOT NULL,
  state        text NOT NULL,
  details      jsonb NOT NULL,
  evidence_ref text,
  actor_id     uuid NOT NULL REFERENCES control_plane_private.principals(id),
  at           timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, record_id, revision),
  FOREIGN KEY (tenant_id, record_id) REFERENCES control_plane_private.business_records(tenant_id, id)
    DEFERRABLE INITIALLY DEFERRED
);
CALL control_plane_admin.isolate_by_tenant('control_plane_private.business_revisions');

-- Executive-review data as it stood when first asked for under the id.
CREATE TABLE control_plane_private.business_report_snapshots (
  tenant_id  uuid NOT NULL REFERENCES public.tenants(id),
  id         uuid NOT NULL,
  answer     jsonb NOT NULL,
  created_by uuid NOT NULL REFERENCES control_plane_private.principals(id),
  created_at timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('control_plane_private.business_report_snapshots');

-- Revisions and snapshots are history: nobody rewrites them, the owner included.
CREATE FUNCTION control_plane_private.business_history_is_immutable()
  RETURNS trigger
  LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  RAISE EXCEPTION '% rows are never changed', TG_TABLE_NAME USING ERRCODE = '55000';
END
$$;
CREATE TRIGGER business_revisions_immutable BEFORE UPDATE OR DELETE ON control_plane_private.business_revisions
  FOR EACH ROW EXECUTE FUNCTION control_plane_private.business_history_is_immutable();
CREATE TRIGGER business_report_snapshots_immutable
  BEFORE UPDATE OR DELETE ON control_plane_private.business_report_snapshots
  FOR EACH ROW EXECUTE FUNCTION control_plane_private.business_history_is_immutable();

-- The session's principal and roles in the company; provider staff assigned to
-- it count as technicians. No session or no role: 42501.
CREATE FUNCTION control_plane_private.business_roles(p_token_digest bytea, p_company uuid, OUT principal uuid,
                                                     OUT roles text[])
  LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  principal := control_plane_private.company_actor(p_token_digest);
  IF principal IS NOT NULL AND p_company IS NOT NULL THEN
    SELECT coalesce(array_agg(DISTINCT m.role ORDER BY m.role), '{}') INTO roles
      FROM control_plane_private.company_memberships m
     WHERE m.tenant_id = p_company AND m.principal_id = principal AND m.status = 'active';
    IF control_plane_private.provider_staff_assigned(principal, p_company) THEN
      roles := roles || ARRAY['technician'];
    END IF;
  END IF;
  IF principal IS NULL OR p_company IS NULL OR cardinality(roles) = 0 THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
END
$$;

-- What the roles allow, as the list answer reports it.
CREATE FUNCTION control_plane_private.business_permissions(p_roles text[])
  RETURNS jsonb
  LANGUAGE sql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
RETURN jsonb_build_object(
  'export', p_roles && ARRAY['company_admin', 'billing'],
  'history', p_roles && ARRAY['company_admin', 'technician', 'dispatcher'],
  'publish_knowledge', p_roles && ARRAY['company_admin'],
  'write_knowledge', p_roles && ARRAY['company_admin', 'technician', 'dispatcher']);

-- A record as every function answers it.
CREATE FUNCTION control_plane_private.business_record_json(r control_plane_private.business_records)
  RETURNS jsonb
  LANGUAGE sql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
RETURN jsonb_build_object('details', r.details, 'id', r.id, 'kind', r.kind, 'revision', r.revision,
                          'state', r.state, 'title', r.title, 'visibility', r.visibility);

-- The texts a search looks through: the title and the text members of the
-- details (identifiers and the kind name are not text), lower-cased.
CREATE FUNCTION control_plane_private.business_search_texts(p_title text, p_details jsonb)
  RETURNS text[]
  LANGUAGE sql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
RETURN ARRAY[lower(p_title)] || coalesce((
  SELECT array_agg(lower(v.value_text) ORDER BY v.key, v.position)
    FROM (SELECT e.key, 0::bigint AS position, e.value #>> '{}' AS value_text
            FROM jsonb_each(p_details) e
           WHERE jsonb_typeof(e.value) = 'string'
          UNION ALL
          SELECT e.key, x.position, x.element
            FROM jsonb_each(p_details) e
           CROSS JOIN LATERAL jsonb_array_elements_text(e.value) WITH ORDINALITY AS x(element, position)
           WHERE jsonb_typeof(e.value) = 'array') v
   WHERE v.key NOT IN ('kind', 'secret_reference', 'from_asset', 'to_asset', 'vendor_id', 'asset_id', 'budget_id',
                       'project_id', 'assigned_to', 'report_id')), '{}');

-- A text member of a command or of its details, or 22023.
CREATE FUNCTION control_plane_private.business_text(p_object jsonb, p_member text)
  RETURNS text
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF jsonb_typeof(p_object -> p_member) IS DISTINCT FROM 'string' THEN
    RAISE EXCEPTION 'member % must be text', p_member USING ERRCODE = '22023';
  END IF;
  RETURN p_object ->> p_member;
END
$$;

-- A UUID member (lower-case hyphenated text), NULL when JSON null and allowed, or 22023.
CREATE FUNCTION control_plane_private.business_uuid(p_object jsonb, p_member text, p_optional boolean DEFAULT false)
  RETURNS uuid
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_text text;
BEGIN
  IF p_optional AND jsonb_typeof(p_object -> p_member) = 'null' THEN
    RETURN NULL;
  END IF;
  v_text := control_plane_private.business_text(p_object, p_member);
  IF v_text !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN
    RAISE EXCEPTION 'member % must be a UUID', p_member USING ERRCODE = '22023';
  END IF;
  RETURN v_text::uuid;
END
$$;

-- A whole non-negative number member that fits bigint, or 22023.
CREATE FUNCTION control_plane_private.business_count(p_object jsonb, p_member text)
  RETURNS bigint
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_number numeric;
BEGIN
  IF jsonb_typeof(p_object -> p_member) IS DISTINCT FROM 'number' THEN
    RAISE EXCEPTION 'member % must be a number', p_member USING ERRCODE = '22023';
  END IF;
  v_number := (p_object ->> p_member)::numeric;
  IF v_number <> trunc(v_number) OR v_number < 0 OR v_number > 9223372036854775807 THEN
    RAISE EXCEPTION 'member % out of range', p_member USING ERRCODE = '22023';
  END IF;
  RETURN v_number::bigint;
END
$$;

-- Fails with 23503 unless the id names a record of the kind in the company.
CREATE FUNCTION control_plane_private.business_require_record(p_company uuid, p_id uuid, p_kind text)
  RETURNS void
  LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF p_id IS NOT NULL AND NOT EXISTS (
       SELECT 1 FROM control_plane_private.business_records r
        WHERE r.tenant_id = p_company AND r.id = p_id AND r.kind = p_kind) THEN
    RAISE EXCEPTION 'no % with that id in this company', p_kind USING ERRCODE = '23503';
  END IF;
END
$$;

-- Fails with 23503 unless the id names an asset of the company.
CREATE FUNCTION control_plane_private.business_require_asset(p_company uuid, p_id uuid)
  RETURNS void
  LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM public.assets a WHERE a.tenant_id = p_company AND a.id = p_id) THEN
    RAISE EXCEPTION 'no asset with that id in this company' USING ERRCODE = '23503';
  END IF;
END
$$;

-- The integrity of a record's details within the company: real calendar dates
-- (the cast raises 22007 or 22008), an end not before its start (23514),
-- references to records of the right kind and to the company's assets (23503),
-- and a procurement within its budget's remaining amount (54000).
CREATE FUNCTION control_plane_private.business_check_details(p_company uuid, p_id uuid, p_kind text, p_details jsonb)
  RETURNS void
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_starts  date;
  v_ends    date;
  v_budget  control_plane_private.business_records%ROWTYPE;
  v_charged numeric;
  v_amount  bigint;
BEGIN
  IF p_details ? 'due_on' THEN
    PERFORM control_plane_private.business_text(p_details, 'due_on')::date;
  END IF;
  IF p_details ? 'starts_on' THEN
    v_starts := control_plane_private.business_text(p_details, 'starts_on')::date;
    v_ends := control_plane_private.business_text(p_details, 'ends_on')::date;
    IF v_ends < v_starts THEN
      RAISE EXCEPTION 'ends_on before starts_on' USING ERRCODE = '23514';
    END IF;
  END IF;
  IF p_details ? 'amount_minor' THEN
    v_amount := control_plane_private.business_count(p_details, 'amount_minor');
  END IF;

  IF p_kind IN ('warranty', 'license', 'renewal', 'procurement') THEN
    PERFORM control_plane_private.business_require_record(
      p_company, control_plane_private.business_uuid(p_details, 'vendor_id'), 'vendor');
  END IF;
  IF p_kind IN ('warranty', 'disposal') THEN
    PERFORM control_plane_private.business_require_asset(p_company,
                                                         control_plane_private.business_uuid(p_details, 'asset_id'));
  ELSIF p_kind = 'relationship' THEN
    PERFORM control_plane_private.business_require_asset(p_company,
                                                         control_plane_private.business_uuid(p_details, 'from_asset'));
    PERFORM control_plane_private.business_require_asset(p_company,
                                                         control_plane_private.business_uuid(p_details, 'to_asset'));
  ELSIF p_kind = 'project' THEN
    PERFORM control_plane_private.business_require_record(
      p_company, control_plane_private.business_uuid(p_details, 'budget_id', true), 'budget');
  ELSIF p_kind = 'task' THEN
    PERFORM control_plane_private.business_require_record(
      p_company, control_plane_private.business_uuid(p_details, 'project_id'), 'project');
  ELSIF p_kind = 'review' THEN
    IF NOT EXISTS (SELECT 1 FROM control_plane_private.business_report_snapshots s
                    WHERE s.tenant_id = p_company
                      AND s.id = control_plane_private.business_uuid(p_details, 'report_id')) THEN
      RAISE EXCEPTION 'no report with that id in this company' USING ERRCODE = '23503';
    END IF;
  ELSIF p_kind = 'procurement' THEN
    -- Procurements charged to one budget are checked one at a time.
    SELECT * INTO v_budget FROM control_plane_private.business_records r
     WHERE r.tenant_id = p_company AND r.id = control_plane_private.business_uuid(p_details, 'budget_id')
       AND r.kind = 'budget'
       FOR UPDATE;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'no budget with that id in this company' USING ERRCODE = '23503';
    END IF;
    -- Every other procurement charged to the budget counts until it is
    -- cancelled or archived.
    SELECT coalesce(sum((r.details ->> 'amount_minor')::numeric), 0) INTO v_charged
      FROM control_plane_private.business_records r
     WHERE r.tenant_id = p_company AND r.kind = 'procurement' AND r.id <> p_id
       AND r.details ->> 'budget_id' = v_budget.id::text
       AND r.state NOT IN ('cancelled', 'archived');
    IF v_amount > (v_budget.details ->> 'amount_minor')::numeric - v_charged THEN
      RAISE EXCEPTION 'budget ceiling exceeded' USING ERRCODE = '54000';
    END IF;
  END IF;
END
$$;

-- Creates or edits (put) a record, or moves it to another state (transition),
-- as the session's principal; answers the saved record.
CREATE FUNCTION control_plane_private.business_change(p_token_digest bytea, p_company uuid, p_command jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
DECLARE
  v_tenant    text := current_setting('app.tenant_id', true);
  v_actor     record;
  v_action    text;
  v_id        uuid;
  v_expected  bigint;
  v_record    control_plane_private.business_records%ROWTYPE;
  v_title     text;
  v_visibility text;
  v_details   jsonb;
  v_kind      text;
  v_state     text;
  v_evidence  text;
  v_workflow  text;
  v_exists    boolean;
  v_now       timestamptz := statement_timestamp();
BEGIN
  IF jsonb_typeof(p_command) IS DISTINCT FROM 'object' THEN
    RAISE EXCEPTION 'the command must be an object' USING ERRCODE = '22023';
  END IF;
  v_action := control_plane_private.business_text(p_command, 'action');
  IF v_action NOT IN ('put', 'transition') THEN
    RAISE EXCEPTION 'unknown action' USING ERRCODE = '22023';
  END IF;
  SELECT * INTO v_actor FROM control_plane_private.business_roles(p_token_digest, p_company);
  IF NOT v_actor.roles && ARRAY['company_admin', 'technician', 'dispatcher'] THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  v_id := control_plane_private.business_uuid(p_command, 'id');
  v_expected := control_plane_private.business_count(p_command, 'expected_revision');
  -- Forced row-level security binds this function's own statements to the
  -- company; the caller's setting is restored on return.
  PERFORM set_config('app.tenant_id', p_company::text, true);

  SELECT * INTO v_record FROM control_plane_private.business_records r
   WHERE r.tenant_id = p_company AND r.id = v_id;
  v_exists := FOUND;

  IF v_action = 'put' THEN
    IF (SELECT count(*) FROM jsonb_object_keys(p_command)) <> 6 THEN
      RAISE EXCEPTION 'unexpected command members' USING ERRCODE = '22023';
    END IF;
    v_title := control_plane_private.business_text(p_command, 'title');
    v_visibility := control_plane_private.business_text(p_command, 'visibility');
    v_details := p_command -> 'details';
    IF jsonb_typeof(v_details) IS DISTINCT FROM 'object' THEN
      RAISE EXCEPTION 'details must be an object' USING ERRCODE = '22023';
    END IF;
    v_kind := control_plane_private.business_text(v_details, 'kind');
    IF NOT EXISTS (SELECT 1 FROM control_plane_private.business_kinds k WHERE k.kind = v_kind) THEN
      RAISE EXCEPTION 'unknown kind' USING ERRCODE = '22023';
    END IF;
    IF v_visibility NOT IN ('internal', 'customer') THEN
      RAISE EXCEPTION 'unknown visibility' USING ERRCODE = '22023';
    END IF;
    IF v_expected = 0 THEN
      IF v_exists THEN
        RAISE EXCEPTION 'record id already used' USING ERRCODE = '23505';
      END IF;
      v_record.revision := 0;
      v_record.state := 'draft';
    ELSE
      IF NOT v_exists OR v_record.revision <> v_expected THEN
        RAISE EXCEPTION 'stale revision' USING ERRCODE = '23505';
      END IF;
      IF v_record.kind <> v_kind THEN
        RAISE EXCEPTION 'the kind of a record never changes' USING ERRCODE = '22023';
      END IF;
      IF v_record.state <> 'draft' THEN
        RAISE EXCEPTION 'only drafts are edited' USING ERRCODE = '22023';
      END IF;
    END IF;
    PERFORM control_plane_private.business_check_details(p_company, v_id, v_kind, v_details);
    v_state := v_record.state;
  ELSE
    IF (SELECT count(*) FROM jsonb_object_keys(p_command)) <> 5 THEN
      RAISE EXCEPTION 'unexpected command members' USING ERRCODE = '22023';
    END IF;
    v_state := control_plane_private.business_text(p_command, 'state');
    IF jsonb_typeof(p_command -> 'evidence_ref') <> 'null' THEN
      v_evidence := control_plane_private.business_text(p_command, 'evidence_ref');
    END IF;
    IF NOT v_exists THEN
      RAISE EXCEPTION 'no such record' USING ERRCODE = '22023';
    END IF;
    IF v_record.revision <> v_expected THEN
      RAISE EXCEPTION 'stale revision' USING ERRCODE = '23505';
    END IF;
    SELECT k.workflow INTO v_workflow FROM control_plane_private.business_kinds k WHERE k.kind = v_record.kind;
    IF NOT EXISTS (SELECT 1 FROM control_plane_private.business_transitions t
                    WHERE t.workflow = v_workflow AND t.from_state = v_record.state AND t.to_state = v_state) THEN
      RAISE EXCEPTION 'transition from % to % not allowed', v_record.state, v_state USING ERRCODE = '22023';
    END IF;
    IF 'published' IN (v_record.state, v_state) AND NOT v_actor.roles && ARRAY['company_admin'] THEN
      RAISE EXCEPTION 'publishing needs a company administrator' USING ERRCODE = '42501';
    END IF;
    IF v_state = 'approved' AND v_record.submitted_by = v_actor.principal THEN
      RAISE EXCEPTION 'a procurement is approved by someone other than its submitter' USING ERRCODE = '42501';
    END IF;
    v_title := v_record.title;
    v_visibility := v_record.visibility;
    v_details := v_record.details;
    v_kind := v_record.kind;
  END IF;

  -- Concurrent writers of one revision meet here: the first to commit wins and
  -- every other gets the unique violation.
  INSERT INTO control_plane_private.business_revisions
    (tenant_id, record_id, revision, action, title, visibility, state, details, evidence_ref, actor_id, at)
  VALUES (p_company, v_id, v_expected + 1, v_action, v_title, v_visibility, v_state, v_details, v_evidence,
          v_actor.principal, v_now);

  IF v_expected = 0 THEN
    INSERT INTO control_plane_private.business_records
      (tenant_id, id, kind, title, visibility, state, revision, details, search_texts, created_by, updated_by,
       updated_at)
    VALUES (p_company, v_id, v_kind, v_title, v_visibility, v_state, 1, v_details,
            control_plane_private.business_search_texts(v_title, v_details), v_actor.principal, v_actor.principal,
            v_now)
    RETURNING * INTO v_record;
  ELSE
    UPDATE control_plane_private.business_records r
       SET title = v_title, visibility = v_visibility, state = v_state, details = v_details,
           search_texts = control_plane_private.business_search_texts(v_title, v_details),
           revision = v_expected + 1, updated_by = v_actor.principal, updated_at = v_now,
           submitted_by = CASE WHEN v_state = 'submitted' AND v_action = 'transition'
                               THEN v_actor.principal ELSE r.submitted_by END
     WHERE r.tenant_id = p_company AND r.id = v_id AND r.revision = v_expected
    RETURNING * INTO v_record;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'stale revision' USING ERRCODE = '23505';
    END IF;
  END IF;

  PERFORM set_config('app.tenant_id', coalesce(v_tenant, ''), true);
  RETURN control_plane_private.business_record_json(v_record);
END
$$;

-- One page of the records the session may see, in id order: `kind` filters
-- (an unknown kind: 22023), `q` matches a literal, case-insensitive substring of
-- the title or a detail text (empty or absent matches all), `after` is the
-- previous page's cursor, `id` selects one record. Customers see only
-- published records of visibility customer.
CREATE FUNCTION control_plane_private.business_read(p_token_digest bytea, p_company uuid, p_kind text, p_q text,
                                                    p_after uuid, p_limit integer, p_id uuid)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_tenant  text := current_setting('app.tenant_id', true);
  v_actor   record;
  v_staff   boolean;
  v_q       text := lower(nullif(p_q, ''));
  v_items   jsonb := '[]';
  v_count   integer := 0;
  v_last    uuid;
  v_more    boolean := false;
  v_record  control_plane_private.business_records%ROWTYPE;
BEGIN
  SELECT * INTO v_actor FROM control_plane_private.business_roles(p_token_digest, p_company);
  IF p_kind IS NOT NULL AND NOT EXISTS (SELECT 1 FROM control_plane_private.business_kinds k WHERE k.kind = p_kind) THEN
    RAISE EXCEPTION 'unknown kind' USING ERRCODE = '22023';
  END IF;
  IF p_limit IS NULL OR p_limit NOT BETWEEN 1 AND 50 OR octet_length(p_q) > 200 THEN
    RAISE EXCEPTION 'limit or q out of range' USING ERRCODE = '22023';
  END IF;
  v_staff := v_actor.roles && ARRAY['company_admin', 'technician', 'dispatcher', 'billing'];
  PERFORM set_config('app.tenant_id', p_company::text, true);

  FOR v_record IN
    SELECT * FROM control_plane_private.business_records r
     WHERE r.tenant_id = p_company
       AND (p_kind IS NULL OR r.kind = p_kind)
       AND (p_after IS NULL OR r.id > p_after)
       AND (p_id IS NULL OR r.id = p_id)
       AND (v_staff OR (r.state = 'published' AND r.visibility = 'customer'))
       -- strpos takes q literally: no pattern characters.
       AND (v_q IS NULL OR EXISTS (SELECT 1 FROM unnest(r.search_texts) t WHERE strpos(t, v_q) > 0))
     ORDER BY r.id
     LIMIT p_limit + 1
  LOOP
    IF v_count = p_limit THEN
      v_more := true;
      EXIT;
    END IF;
    v_items := v_items || jsonb_build_array(control_plane_private.business_record_json(v_record));
    v_last := v_record.id;
    v_count := v_count + 1;
  END LOOP;

  PERFORM set_config('app.tenant_id', coalesce(v_tenant, ''), true);
  RETURN jsonb_build_object('items', v_items,
                            'next_cursor', CASE WHEN v_more THEN to_jsonb(v_last) ELSE 'null'::jsonb END,
                            'permissions', control_plane_private.business_permissions(v_actor.roles));
END
$$;

-- The latest three revisions of a record below `before` (all when NULL), newest
-- first, and `next_revision`, the `before` of the next older page (null when
-- none is older). Staff with the history right only; customers never.
CREATE FUNCTION control_plane_private.business_history(p_token_digest bytea, p_company uuid, p_record uuid,
                                                       p_before bigint)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
DECLARE
  v_tenant text := current_setting('app.tenant_id', true);
  v_actor  record;
  v_items  jsonb;
  v_oldest bigint;
  v_next   bigint;
BEGIN
  SELECT * INTO v_actor FROM control_plane_private.business_roles(p_token_digest, p_company);
  IF NOT v_actor.roles && ARRAY['company_admin', 'technician', 'dispatcher'] THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  PERFORM set_config('app.tenant_id', p_company::text, true);

  SELECT coalesce(jsonb_agg(jsonb_build_object(
                              'at', p.at, 'revision', p.revision,
                              'snapshot', jsonb_build_object('state', p.state, 'title', p.title,
                                                             'visibility', p.visibility))
                            ORDER BY p.revision DESC), '[]'),
         min(p.revision)
    INTO v_items, v_oldest
    FROM (SELECT v.revision, v.title, v.state, v.visibility, v.at
            FROM control_plane_private.business_revisions v
           WHERE v.tenant_id = p_company AND v.record_id = p_record
             AND (p_before IS NULL OR v.revision < p_before)
           ORDER BY v.revision DESC
           LIMIT 3) p;
  IF v_oldest IS NOT NULL AND EXISTS (
       SELECT 1 FROM control_plane_private.business_revisions v
        WHERE v.tenant_id = p_company AND v.record_id = p_record AND v.revision < v_oldest) THEN
    v_next := v_oldest;
  END IF;

  PERFORM set_config('app.tenant_id', coalesce(v_tenant, ''), true);
  RETURN jsonb_build_object('items', v_items, 'next_revision', v_next);
END
$$;

-- Creates the executive-review snapshot under the id, or answers the one that
-- exists: record counts per kind and state, amounts per kind (records not
-- cancelled or archived) and the open records due within 90 days. Company
-- administrators only. Concurrent first requests meet on the primary key and
-- all answer the one stored snapshot.
CREATE FUNCTION control_plane_private.business_report(p_token_digest bytea, p_company uuid, p_id uuid)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
  SET TimeZone = 'UTC'
AS $$
DECLARE
  v_tenant text := current_setting('app.tenant_id', true);
  v_actor  record;
  v_answer jsonb;
  v_today  date := statement_timestamp()::date;
BEGIN
  SELECT * INTO v_actor FROM control_plane_private.business_roles(p_token_digest, p_company);
  IF NOT v_actor.roles && ARRAY['company_admin'] THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_id IS NULL THEN
    RAISE EXCEPTION 'a report id is required' USING ERRCODE = '22023';
  END IF;
  PERFORM set_config('app.tenant_id', p_company::text, true);

  SELECT s.answer INTO v_answer FROM control_plane_private.business_report_snapshots s
   WHERE s.tenant_id = p_company AND s.id = p_id;
  IF NOT FOUND THEN
    v_answer := jsonb_build_object(
      'amounts_minor', (
        SELECT coalesce(jsonb_object_agg(a.kind, a.total), '{}')
          FROM (SELECT r.kind, sum((r.details ->> 'amount_minor')::numeric)::bigint AS total
                  FROM control_plane_private.business_records r
                 WHERE r.tenant_id = p_company AND r.details ? 'amount_minor'
                   AND r.state NOT IN ('cancelled', 'archived')
                 GROUP BY r.kind) a),
      'as_of', v_today,
      'counts', (
        SELECT coalesce(jsonb_object_agg(c.kind, c.states), '{}')
          FROM (SELECT s.kind, jsonb_object_agg(s.state, s.n) AS states
                  FROM (SELECT r.kind, r.state, count(*)::bigint AS n
                          FROM control_plane_private.business_records r
                         WHERE r.tenant_id = p_company
                         GROUP BY r.kind, r.state) s
                 GROUP BY s.kind) c),
      'created_at', statement_timestamp(),
      'created_by', v_actor.principal,
      'due_within_90_days', (
        SELECT count(*)::bigint
          FROM control_plane_private.business_records r
         WHERE r.tenant_id = p_company AND r.details ? 'due_on'
           AND r.state NOT IN ('cancelled', 'archived', 'completed', 'closed', 'received')
           AND (r.details ->> 'due_on')::date BETWEEN v_today AND v_today + 90),
      'id', p_id);
    INSERT INTO control_plane_private.business_report_snapshots(tenant_id, id, answer, created_by, created_at)
    VALUES (p_company, p_id, v_answer, v_actor.principal, statement_timestamp())
    ON CONFLICT (tenant_id, id) DO NOTHING;
    -- A concurrent first request may have stored its snapshot meanwhile: the
    -- stored one is the answer.
    SELECT s.answer INTO v_answer FROM control_plane_private.business_report_snapshots s
     WHERE s.tenant_id = p_company AND s.id = p_id;
  END IF;

  PERFORM set_config('app.tenant_id', coalesce(v_tenant, ''), true);
  RETURN v_answer;
END
$$;

GRANT EXECUTE ON FUNCTION control_plane_private.business_change(bytea, uuid, jsonb),
                          control_plane_private.business_read(bytea, uuid, text, text, uuid, integer, uuid),
                          control_plane_private.business_history(bytea, uuid, uuid, bigint),
                          control_plane_private.business_report(bytea, uuid, uuid) TO qel_app;
