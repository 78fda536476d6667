-- The closed provider marketplace: provider profiles, customer projects,
-- invitations, bids with their milestones, awards, disputes and appeals, and
-- the journal of commands by idempotency key. Records cross companies (a
-- project invites another company's profile), so no tenant policy fits them:
-- only the market functions below (SECURITY DEFINER) read and write these
-- tables, the login role has no grant, and row-level security is enabled
-- without policies.
--
-- Rights come from active rows of company_memberships: a company_admin or a
-- dispatcher acts for the company's profiles and projects. Refusals: 42501 for
-- a record the caller may not act on or not see, 23505 for a conflict (an id
-- taken, a stale revision, a reused key), 22023 or 23514 for a malformed
-- command or a transition the record's state does not allow.

CREATE TABLE control_plane_private.market_profiles (
  id                uuid PRIMARY KEY,
  company_id        uuid NOT NULL REFERENCES public.tenants(id),
  state             text NOT NULL CHECK (state IN ('draft', 'submitted', 'offboarded', 'appealed')),
  revision          bigint NOT NULL CHECK (revision >= 1),
  -- The eight members of the profile as the server encoded them.
  details           jsonb NOT NULL CHECK (jsonb_typeof(details) = 'object'),
  directory_consent boolean NOT NULL,
  updated_by        uuid NOT NULL REFERENCES control_plane_private.principals(id),
  updated_at        timestamptz NOT NULL
);
CREATE INDEX market_profiles_company ON control_plane_private.market_profiles(company_id);
-- The directory reads listed profiles in id order and stops after 501.
CREATE INDEX market_profiles_listed ON control_plane_private.market_profiles(id)
  WHERE state = 'submitted' AND directory_consent;
ALTER TABLE control_plane_private.market_profiles ENABLE ROW LEVEL SECURITY;

CREATE TABLE control_plane_private.market_projects (
  id            uuid PRIMARY KEY,
  company_id    uuid NOT NULL REFERENCES public.tenants(id),
  state         text NOT NULL CHECK (state IN ('open', 'awarded', 'cancelled', 'disputed')),
  revision      bigint NOT NULL CHECK (revision >= 1),
  details       jsonb NOT NULL CHECK (jsonb_typeof(details) = 'object'),
  cancel_reason text,
  updated_by    uuid NOT NULL REFERENCES control_plane_private.principals(id),
  updated_at    timestamptz NOT NULL,
  CHECK ((state = 'cancelled') = (cancel_reason IS NOT NULL))
);
CREATE INDEX market_projects_company ON control_plane_private.market_projects(company_id);
ALTER TABLE control_plane_private.market_projects ENABLE ROW LEVEL SECURITY;

-- A project's invitation to one profile; `bid` once the profile has bid.
CREATE TABLE control_plane_private.market_invitations (
  project_id uuid NOT NULL REFERENCES control_plane_private.market_projects(id),
  profile_id uuid NOT NULL REFERENCES control_plane_private.market_profiles(id),
  state      text NOT NULL CHECK (state IN ('invited', 'bid')),
  invited_by uuid NOT NULL REFERENCES control_plane_private.principals(id),
  invited_at timestamptz NOT NULL,
  PRIMARY KEY (project_id, profile_id)
);
CREATE INDEX market_invitations_profile ON control_plane_private.market_invitations(profile_id);
ALTER TABLE control_plane_private.market_invitations ENABLE ROW LEVEL SECURITY;

CREATE TABLE control_plane_private.market_bids (
  id           uuid PRIMARY KEY,
  project_id   uuid NOT NULL,
  profile_id   uuid NOT NULL,
  state        text NOT NULL CHECK (state IN ('active', 'withdrawn', 'awarded', 'declined')),
  amount_minor bigint NOT NULL CHECK (amount_minor BETWEEN 4000 AND 50000),
  currency     text NOT NULL CHECK (currency = 'usd'),
  scope        text NOT NULL,
  created_by   uuid NOT NULL REFERENCES control_plane_private.principals(id),
  created_at   timestamptz NOT NULL,
  FOREIGN KEY (project_id, profile_id)
    REFERENCES control_plane_private.market_invitations(project_id, profile_id)
);
CREATE INDEX market_bids_project ON control_plane_private.market_bids(project_id, profile_id);
-- One live bid per profile and project.
CREATE UNIQUE INDEX market_bids_one_active ON control_plane_private.market_bids(project_id, profile_id)
  WHERE state = 'active';
ALTER TABLE control_plane_private.market_bids ENABLE ROW LEVEL SECURITY;

-- The payment plan of a bid, in order; nothing is paid in this edition.
CREATE TABLE control_plane_private.market_bid_milestones (
  bid_id       uuid NOT NULL REFERENCES control_plane_private.market_bids(id),
  position     integer NOT NULL CHECK (position BETWEEN 1 AND 20),
  title        text NOT NULL,
  amount_minor bigint NOT NULL CHECK (amount_minor BETWEEN 1 AND 50000),
  state        text NOT NULL CHECK (state IN ('pending')),
  PRIMARY KEY (bid_id, position)
);
ALTER TABLE control_plane_private.market_bid_milestones ENABLE ROW LEVEL SECURITY;

CREATE TABLE control_plane_private.market_awards (
  project_id uuid PRIMARY KEY REFERENCES control_plane_private.market_projects(id),
  bid_id     uuid NOT NULL UNIQUE REFERENCES control_plane_private.market_bids(id),
  state      text NOT NULL CHECK (state IN ('awarded', 'disputed', 'cancelled')),
  awarded_by uuid NOT NULL REFERENCES control_plane_private.principals(id),
  awarded_at timestamptz NOT NULL
);
ALTER TABLE control_plane_private.market_awards ENABLE ROW LEVEL SECURITY;

CREATE TABLE control_plane_private.market_disputes (
  project_id uuid PRIMARY KEY REFERENCES control_plane_private.market_awards(project_id),
  company_id uuid NOT NULL REFERENCES public.tenants(id),
  state      text NOT NULL CHECK (state IN ('open')),
  reason     text NOT NULL,
  raised_by  uuid NOT NULL REFERENCES control_plane_private.principals(id),
  raised_at  timestamptz NOT NULL
);
ALTER TABLE control_plane_private.market_disputes ENABLE ROW LEVEL SECURITY;

CREATE TABLE control_plane_private.market_appeals (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  profile_id  uuid NOT NULL REFERENCES control_plane_private.market_profiles(id),
  state       text NOT NULL CHECK (state IN ('open')),
  reason      text NOT NULL,
  appealed_by uuid NOT NULL REFERENCES control_plane_private.principals(id),
  appealed_at timestamptz NOT NULL
);
CREATE INDEX market_appeals_profile ON control_plane_private.market_appeals(profile_id);
ALTER TABLE control_plane_private.market_appeals ENABLE ROW LEVEL SECURITY;

-- The idempotency journal: keys belong to the acting principal. The same
-- command again gets the stored answer; another command under the key is
-- refused; another principal's key of the same value is another key.
CREATE TABLE control_plane_private.market_command_requests (
  principal_id    uuid NOT NULL REFERENCES control_plane_private.principals(id),
  idempotency_key uuid NOT NULL,
  command         jsonb NOT NULL,
  answer          jsonb NOT NULL,
  created_at      timestamptz NOT NULL,
  PRIMARY KEY (principal_id, idempotency_key)
);
ALTER TABLE control_plane_private.market_command_requests ENABLE ROW LEVEL SECURITY;

-- The advisory-lock key space of the market journal.
CREATE FUNCTION control_plane_private.market_lock_space()
  RETURNS bigint
  LANGUAGE sql IMMUTABLE
  RETURN 5124;

-- Whether the principal acts for the company in the marketplace.
CREATE FUNCTION control_plane_private.market_right(p_principal uuid, p_company uuid)
  RETURNS boolean
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN EXISTS (
  SELECT 1 FROM control_plane_private.company_memberships m
   WHERE m.tenant_id = p_company AND m.principal_id = p_principal
     AND m.status = 'active' AND m.role IN ('company_admin', 'dispatcher'));

-- The one company in which the principal holds the right: none → 42501,
-- several → 22023 (the command must name one).
CREATE FUNCTION control_plane_private.market_only_company(p_principal uuid)
  RETURNS uuid
  LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_companies uuid[];
BEGIN
  SELECT array_agg(DISTINCT m.tenant_id) INTO v_companies
    FROM control_plane_private.company_memberships m
   WHERE m.principal_id = p_principal AND m.status = 'active' AND m.role IN ('company_admin', 'dispatcher');
  IF v_companies IS NULL THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF cardinality(v_companies) > 1 THEN
    RAISE EXCEPTION 'several companies: company_id is required' USING ERRCODE = '22023';
  END IF;
  RETURN v_companies[1];
END
$$;

-- The command's members, exactly these (22023 otherwise).
CREATE FUNCTION control_plane_private.market_require_members(p_object jsonb, p_members text[])
  RETURNS void
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF jsonb_typeof(p_object) IS DISTINCT FROM 'object'
     OR (SELECT array_agg(k ORDER BY k) FROM jsonb_object_keys(p_object) k)
        IS DISTINCT FROM (SELECT array_agg(m ORDER BY m) FROM unnest(p_members) m) THEN
    RAISE EXCEPTION 'unexpected members' USING ERRCODE = '22023';
  END IF;
END
$$;

-- A member of a JSON type (22023 otherwise).
CREATE FUNCTION control_plane_private.market_member(p_object jsonb, p_member text, p_type text)
  RETURNS jsonb
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF jsonb_typeof(p_object -> p_member) IS DISTINCT FROM p_type THEN
    RAISE EXCEPTION 'member % must be a %', p_member, p_type USING ERRCODE = '22023';
  END IF;
  RETURN p_object -> p_member;
END
$$;

-- A UUID member written lower-case hyphenated (22023 otherwise).
CREATE FUNCTION control_plane_private.market_uuid(p_object jsonb, p_member text)
  RETURNS uuid
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_text text := control_plane_private.market_member(p_object, p_member, 'string') #>> '{}';
BEGIN
  IF v_text !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN
    RAISE EXCEPTION 'member % must be a UUID', p_member USING ERRCODE = '22023';
  END IF;
  RETURN v_text::uuid;
END
$$;

-- A whole number member within [p_low, p_high] (22023 otherwise).
CREATE FUNCTION control_plane_private.market_integer(p_object jsonb, p_member text, p_low numeric, p_high numeric)
  RETURNS bigint
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_value numeric := (control_plane_private.market_member(p_object, p_member, 'number') #>> '{}')::numeric;
BEGIN
  IF v_value <> trunc(v_value) OR v_value < p_low OR v_value > p_high THEN
    RAISE EXCEPTION 'member % out of range', p_member USING ERRCODE = '22023';
  END IF;
  RETURN v_value::bigint;
END
$$;

-- The profile details of a put: the eight members with their JSON types.
CREATE FUNCTION control_plane_private.market_profile_details(p_details jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM control_plane_private.market_require_members(p_details, ARRAY[
    'available_until', 'capacity', 'directory_consent', 'display_name', 'onsite', 'remote_countries',
    'self_reported_skills', 'services']);
  PERFORM control_plane_private.market_member(p_details, 'display_name', 'string');
  PERFORM control_plane_private.market_member(p_details, 'services', 'array');
  PERFORM control_plane_private.market_member(p_details, 'self_reported_skills', 'array');
  PERFORM control_plane_private.market_member(p_details, 'remote_countries', 'array');
  PERFORM control_plane_private.market_member(p_details, 'available_until', 'number');
  PERFORM control_plane_private.market_member(p_details, 'capacity', 'number');
  PERFORM control_plane_private.market_member(p_details, 'directory_consent', 'boolean');
  IF jsonb_typeof(p_details -> 'onsite') NOT IN ('null', 'object') THEN
    RAISE EXCEPTION 'member onsite must be null or an area' USING ERRCODE = '22023';
  END IF;
  RETURN p_details;
END
$$;

CREATE FUNCTION control_plane_private.market_project_details(p_details jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  PERFORM control_plane_private.market_require_members(p_details, ARRAY['mode', 'service', 'summary', 'title']);
  PERFORM control_plane_private.market_member(p_details, 'service', 'string');
  PERFORM control_plane_private.market_member(p_details, 'summary', 'string');
  PERFORM control_plane_private.market_member(p_details, 'title', 'string');
  IF (p_details ->> 'mode') IS DISTINCT FROM 'remote' AND (p_details ->> 'mode') IS DISTINCT FROM 'onsite' THEN
    RAISE EXCEPTION 'mode must be remote or onsite' USING ERRCODE = '22023';
  END IF;
  RETURN p_details;
END
$$;

-- A profile as the market answers it.
CREATE FUNCTION control_plane_private.market_profile_json(p_profile uuid)
  RETURNS jsonb
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN (
  SELECT jsonb_build_object('company_id', p.company_id, 'details', p.details, 'id', p.id, 'kind', 'profile',
                            'revision', p.revision, 'state', p.state)
    FROM control_plane_private.market_profiles p
   WHERE p.id = p_profile);

-- A project as the principal may see it: its company sees every bid and
-- invitation; a bidding company only those of its own profiles.
CREATE FUNCTION control_plane_private.market_project_json(p_project uuid, p_principal uuid)
  RETURNS jsonb
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN (
  WITH project AS (
    SELECT r.*, control_plane_private.market_right(p_principal, r.company_id) AS owner
      FROM control_plane_private.market_projects r
     WHERE r.id = p_project),
  seen AS (
    SELECT i.profile_id, i.state
      FROM control_plane_private.market_invitations i
      JOIN control_plane_private.market_profiles f ON f.id = i.profile_id
      JOIN project r ON r.id = i.project_id
     WHERE r.owner OR control_plane_private.market_right(p_principal, f.company_id))
  SELECT jsonb_build_object(
           'award', (SELECT a.bid_id FROM control_plane_private.market_awards a
                      WHERE a.project_id = r.id
                        AND a.bid_id IN (SELECT b.id FROM control_plane_private.market_bids b
                                          WHERE b.profile_id IN (SELECT profile_id FROM seen))),
           'bids', coalesce((
              SELECT jsonb_agg(jsonb_build_object(
                       'amount_minor', b.amount_minor, 'currency', b.currency, 'id', b.id,
                       'milestones', (SELECT jsonb_agg(jsonb_build_object('amount_minor', m.amount_minor,
                                                                          'title', m.title)
                                                       ORDER BY m.position)
                                        FROM control_plane_private.market_bid_milestones m WHERE m.bid_id = b.id),
                       'profile_id', b.profile_id, 'scope', b.scope, 'state', b.state)
                     ORDER BY b.created_at, b.id)
                FROM control_plane_private.market_bids b
               WHERE b.project_id = r.id AND b.profile_id IN (SELECT profile_id FROM seen)), '[]'::jsonb),
           'cancel_reason', r.cancel_reason,
           'company_id', r.company_id,
           'details', r.details,
           'dispute', (SELECT jsonb_build_object('company_id', d.company_id, 'reason', d.reason, 'state', d.state)
                         FROM control_plane_private.market_disputes d WHERE d.project_id = r.id),
           'id', r.id,
           'invitations', coalesce((SELECT jsonb_agg(jsonb_build_object('profile_id', s.profile_id, 'state', s.state)
                                                     ORDER BY s.profile_id)
                                      FROM seen s), '[]'::jsonb),
           'kind', 'project',
           'revision', r.revision,
           'state', r.state)
    FROM project r);

-- Whether the principal may see the project: its company, or a company with a
-- profile invited to it.
CREATE FUNCTION control_plane_private.market_project_visible(p_project uuid, p_principal uuid)
  RETURNS boolean
  LANGUAGE sql STABLE
  SET search_path = pg_catalog, pg_temp
RETURN EXISTS (
  SELECT 1 FROM control_plane_private.market_projects r
   WHERE r.id = p_project
     AND (control_plane_private.market_right(p_principal, r.company_id)
          OR EXISTS (SELECT 1
                       FROM control_plane_private.market_invitations i
                       JOIN control_plane_private.market_profiles f ON f.id = i.profile_id
                      WHERE i.project_id = r.id
                        AND control_plane_private.market_right(p_principal, f.company_id))));

-- The profile, locked, when the principal acts for its company; else 42501.
CREATE FUNCTION control_plane_private.market_own_profile(p_profile uuid, p_principal uuid)
  RETURNS control_plane_private.market_profiles
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_row control_plane_private.market_profiles%ROWTYPE;
BEGIN
  SELECT * INTO v_row FROM control_plane_private.market_profiles p WHERE p.id = p_profile FOR UPDATE;
  IF NOT FOUND OR NOT control_plane_private.market_right(p_principal, v_row.company_id) THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  RETURN v_row;
END
$$;

-- The project, locked, when the principal acts for its company; else 42501.
CREATE FUNCTION control_plane_private.market_own_project(p_project uuid, p_principal uuid)
  RETURNS control_plane_private.market_projects
  LANGUAGE plpgsql VOLATILE
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_row control_plane_private.market_projects%ROWTYPE;
BEGIN
  SELECT * INTO v_row FROM control_plane_private.market_projects r WHERE r.id = p_project FOR UPDATE;
  IF NOT FOUND OR NOT control_plane_private.market_right(p_principal, v_row.company_id) THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  RETURN v_row;
END
$$;

-- The company a put names, or NULL. A new record belongs to the named company
-- (which the principal must act for) or else to the principal's only such
-- company; an existing record keeps its company, which a named one must equal.
CREATE FUNCTION control_plane_private.market_put_company(p_command jsonb)
  RETURNS uuid
  LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF jsonb_typeof(p_command -> 'company_id') = 'null' THEN
    RETURN NULL;
  END IF;
  RETURN control_plane_private.market_uuid(p_command, 'company_id');
END
$$;

-- Runs one marketplace command for the session's principal under its
-- idempotency key and answers the changed record as the principal sees it.
CREATE FUNCTION control_plane_private.market_command(p_token_digest bytea, p_key uuid, p_command jsonb)
  RETURNS jsonb
  LANGUAGE plpgsql VOLATILE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
  v_action    text;
  v_id        uuid;
  v_company   uuid;
  v_revision  bigint;
  v_details   jsonb;
  v_profile   control_plane_private.market_profiles%ROWTYPE;
  v_project   control_plane_private.market_projects%ROWTYPE;
  v_bid       control_plane_private.market_bids%ROWTYPE;
  v_journal   control_plane_private.market_command_requests%ROWTYPE;
  v_profile_id uuid;
  v_bid_id    uuid;
  v_reason    text;
  v_answer    jsonb;
  v_now       timestamptz := statement_timestamp();
BEGIN
  IF v_principal IS NULL THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  IF p_key IS NULL THEN
    RAISE EXCEPTION 'an idempotency key is required' USING ERRCODE = '22023';
  END IF;
  v_action := control_plane_private.market_member(p_command, 'action', 'string') #>> '{}';

  -- One key at a time, so a retry racing its original waits for its answer.
  PERFORM pg_advisory_xact_lock(hashtextextended('market:' || v_principal || ':' || p_key,
                                                 control_plane_private.market_lock_space()));
  SELECT * INTO v_journal FROM control_plane_private.market_command_requests j
   WHERE j.principal_id = v_principal AND j.idempotency_key = p_key;
  IF FOUND THEN
    IF v_journal.command = p_command THEN
      RETURN v_journal.answer;
    END IF;
    RAISE EXCEPTION 'idempotency key reused for another command' USING ERRCODE = '23505';
  END IF;

  v_id := control_plane_private.market_uuid(p_command, 'id');

  IF v_action IN ('profile_put', 'project_put') THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY[
      'action', 'company_id', 'details', 'expected_revision', 'id']);
    v_company := control_plane_private.market_put_company(p_command);
    v_revision := control_plane_private.market_integer(p_command, 'expected_revision', 0, 9223372036854775806);
  END IF;

  CASE v_action
  WHEN 'profile_put' THEN
    v_details := control_plane_private.market_profile_details(p_command -> 'details');
    IF v_revision = 0 THEN
      IF v_company IS NULL THEN
        v_company := control_plane_private.market_only_company(v_principal);
      ELSIF NOT control_plane_private.market_right(v_principal, v_company) THEN
        RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
      END IF;
      INSERT INTO control_plane_private.market_profiles
        (id, company_id, state, revision, details, directory_consent, updated_by, updated_at)
      VALUES (v_id, v_company, 'draft', 1, v_details, (v_details ->> 'directory_consent')::boolean,
              v_principal, v_now)
      ON CONFLICT (id) DO NOTHING;
      IF NOT FOUND THEN
        RAISE EXCEPTION 'profile id already used' USING ERRCODE = '23505';
      END IF;
    ELSE
      v_profile := control_plane_private.market_own_profile(v_id, v_principal);
      IF v_company IS NOT NULL AND v_company <> v_profile.company_id THEN
        RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
      END IF;
      IF v_revision <> v_profile.revision THEN
        RAISE EXCEPTION 'stale revision' USING ERRCODE = '23505';
      END IF;
      IF v_profile.state NOT IN ('draft', 'submitted') THEN
        RAISE EXCEPTION 'a % profile cannot change', v_profile.state USING ERRCODE = '23514';
      END IF;
      UPDATE control_plane_private.market_profiles p
         SET details = v_details, directory_consent = (v_details ->> 'directory_consent')::boolean,
             revision = p.revision + 1, updated_by = v_principal, updated_at = v_now
       WHERE p.id = v_id;
    END IF;
    v_answer := control_plane_private.market_profile_json(v_id);

  WHEN 'profile_submit', 'profile_offboard', 'appeal' THEN
    IF v_action = 'appeal' THEN
      PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'id', 'reason']);
      v_reason := control_plane_private.market_member(p_command, 'reason', 'string') #>> '{}';
    ELSE
      PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'id']);
    END IF;
    v_profile := control_plane_private.market_own_profile(v_id, v_principal);
    IF NOT (v_action = 'profile_submit' AND v_profile.state = 'draft'
            OR v_action = 'profile_offboard' AND v_profile.state IN ('draft', 'submitted', 'appealed')
            OR v_action = 'appeal' AND v_profile.state = 'offboarded') THEN
      RAISE EXCEPTION '% is not allowed on a % profile', v_action, v_profile.state USING ERRCODE = '23514';
    END IF;
    UPDATE control_plane_private.market_profiles p
       SET state = CASE v_action WHEN 'profile_submit' THEN 'submitted'
                                 WHEN 'profile_offboard' THEN 'offboarded' ELSE 'appealed' END,
           revision = p.revision + 1, updated_by = v_principal, updated_at = v_now
     WHERE p.id = v_id;
    IF v_action = 'appeal' THEN
      INSERT INTO control_plane_private.market_appeals (profile_id, state, reason, appealed_by, appealed_at)
      VALUES (v_id, 'open', v_reason, v_principal, v_now);
    END IF;
    v_answer := control_plane_private.market_profile_json(v_id);

  WHEN 'project_put' THEN
    v_details := control_plane_private.market_project_details(p_command -> 'details');
    IF v_revision = 0 THEN
      IF v_company IS NULL THEN
        v_company := control_plane_private.market_only_company(v_principal);
      ELSIF NOT control_plane_private.market_right(v_principal, v_company) THEN
        RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
      END IF;
      INSERT INTO control_plane_private.market_projects
        (id, company_id, state, revision, details, updated_by, updated_at)
      VALUES (v_id, v_company, 'open', 1, v_details, v_principal, v_now)
      ON CONFLICT (id) DO NOTHING;
      IF NOT FOUND THEN
        RAISE EXCEPTION 'project id already used' USING ERRCODE = '23505';
      END IF;
    ELSE
      v_project := control_plane_private.market_own_project(v_id, v_principal);
      IF v_company IS NOT NULL AND v_company <> v_project.company_id THEN
        RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
      END IF;
      IF v_revision <> v_project.revision THEN
        RAISE EXCEPTION 'stale revision' USING ERRCODE = '23505';
      END IF;
      IF v_project.state <> 'open' THEN
        RAISE EXCEPTION 'a % project cannot change', v_project.state USING ERRCODE = '23514';
      END IF;
      UPDATE control_plane_private.market_projects r
         SET details = v_details, revision = r.revision + 1, updated_by = v_principal, updated_at = v_now
       WHERE r.id = v_id;
    END IF;
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  WHEN 'invite' THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'id', 'profile_id']);
    v_profile_id := control_plane_private.market_uuid(p_command, 'profile_id');
    v_project := control_plane_private.market_own_project(v_id, v_principal);
    SELECT * INTO v_profile FROM control_plane_private.market_profiles p WHERE p.id = v_profile_id FOR SHARE;
    -- Only listed profiles are visible to other companies.
    IF NOT FOUND OR (v_profile.state <> 'submitted'
                     AND NOT control_plane_private.market_right(v_principal, v_profile.company_id)) THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    IF v_project.state <> 'open' OR v_profile.state <> 'submitted' THEN
      RAISE EXCEPTION 'cannot invite now' USING ERRCODE = '23514';
    END IF;
    INSERT INTO control_plane_private.market_invitations (project_id, profile_id, state, invited_by, invited_at)
    VALUES (v_id, v_profile_id, 'invited', v_principal, v_now)
    ON CONFLICT DO NOTHING;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'profile already invited' USING ERRCODE = '23505';
    END IF;
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  WHEN 'bid' THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY[
      'action', 'bid_id', 'details', 'id', 'profile_id']);
    v_profile_id := control_plane_private.market_uuid(p_command, 'profile_id');
    v_bid_id := control_plane_private.market_uuid(p_command, 'bid_id');
    v_details := p_command -> 'details';
    PERFORM control_plane_private.market_require_members(v_details, ARRAY[
      'amount_minor', 'currency', 'milestones', 'scope']);
    v_profile := control_plane_private.market_own_profile(v_profile_id, v_principal);
    IF NOT EXISTS (SELECT 1 FROM control_plane_private.market_invitations i
                    WHERE i.project_id = v_id AND i.profile_id = v_profile_id) THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    SELECT * INTO v_project FROM control_plane_private.market_projects r WHERE r.id = v_id FOR UPDATE;
    IF v_project.state <> 'open' OR v_profile.state <> 'submitted' THEN
      RAISE EXCEPTION 'cannot bid now' USING ERRCODE = '23514';
    END IF;
    IF EXISTS (SELECT 1 FROM control_plane_private.market_bids b
                WHERE b.project_id = v_id AND b.profile_id = v_profile_id AND b.state = 'active') THEN
      RAISE EXCEPTION 'the profile already has a live bid' USING ERRCODE = '23505';
    END IF;
    INSERT INTO control_plane_private.market_bids
      (id, project_id, profile_id, state, amount_minor, currency, scope, created_by, created_at)
    VALUES (v_bid_id, v_id, v_profile_id, 'active',
            control_plane_private.market_integer(v_details, 'amount_minor', 4000, 50000),
            control_plane_private.market_member(v_details, 'currency', 'string') #>> '{}',
            control_plane_private.market_member(v_details, 'scope', 'string') #>> '{}',
            v_principal, v_now)
    ON CONFLICT (id) DO NOTHING;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'bid id already used' USING ERRCODE = '23505';
    END IF;
    IF jsonb_typeof(v_details -> 'milestones') IS DISTINCT FROM 'array'
       OR jsonb_array_length(v_details -> 'milestones') NOT BETWEEN 1 AND 20 THEN
      RAISE EXCEPTION 'a bid has 1 to 20 milestones' USING ERRCODE = '22023';
    END IF;
    INSERT INTO control_plane_private.market_bid_milestones (bid_id, position, title, amount_minor, state)
    SELECT v_bid_id, e.position,
           control_plane_private.market_member(e.milestone, 'title', 'string') #>> '{}',
           control_plane_private.market_integer(e.milestone, 'amount_minor', 1, 50000), 'pending'
      FROM jsonb_array_elements(v_details -> 'milestones') WITH ORDINALITY AS e(milestone, position);
    IF (SELECT sum(m.amount_minor) FROM control_plane_private.market_bid_milestones m WHERE m.bid_id = v_bid_id)
       <> (SELECT b.amount_minor FROM control_plane_private.market_bids b WHERE b.id = v_bid_id) THEN
      RAISE EXCEPTION 'milestones must add up to the bid' USING ERRCODE = '23514';
    END IF;
    UPDATE control_plane_private.market_invitations i SET state = 'bid'
     WHERE i.project_id = v_id AND i.profile_id = v_profile_id;
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  WHEN 'withdraw_bid' THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'bid_id', 'id']);
    v_bid_id := control_plane_private.market_uuid(p_command, 'bid_id');
    SELECT b.* INTO v_bid FROM control_plane_private.market_bids b
      JOIN control_plane_private.market_profiles f ON f.id = b.profile_id
     WHERE b.id = v_bid_id AND b.project_id = v_id
       AND control_plane_private.market_right(v_principal, f.company_id)
       FOR UPDATE OF b;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    IF v_bid.state <> 'active' THEN
      RAISE EXCEPTION 'a % bid cannot be withdrawn', v_bid.state USING ERRCODE = '23514';
    END IF;
    UPDATE control_plane_private.market_bids b SET state = 'withdrawn' WHERE b.id = v_bid_id;
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  WHEN 'award' THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'bid_id', 'id']);
    v_bid_id := control_plane_private.market_uuid(p_command, 'bid_id');
    v_project := control_plane_private.market_own_project(v_id, v_principal);
    SELECT * INTO v_bid FROM control_plane_private.market_bids b
     WHERE b.id = v_bid_id AND b.project_id = v_id FOR UPDATE;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    IF v_project.state <> 'open' OR v_bid.state <> 'active' THEN
      RAISE EXCEPTION 'cannot award now' USING ERRCODE = '23514';
    END IF;
    UPDATE control_plane_private.market_bids b
       SET state = CASE WHEN b.id = v_bid_id THEN 'awarded' ELSE 'declined' END
     WHERE b.project_id = v_id AND b.state = 'active';
    UPDATE control_plane_private.market_projects r
       SET state = 'awarded', revision = r.revision + 1, updated_by = v_principal, updated_at = v_now
     WHERE r.id = v_id;
    INSERT INTO control_plane_private.market_awards (project_id, bid_id, state, awarded_by, awarded_at)
    VALUES (v_id, v_bid_id, 'awarded', v_principal, v_now);
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  WHEN 'cancel' THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'id', 'reason']);
    v_reason := control_plane_private.market_member(p_command, 'reason', 'string') #>> '{}';
    v_project := control_plane_private.market_own_project(v_id, v_principal);
    IF v_project.state NOT IN ('open', 'awarded') THEN
      RAISE EXCEPTION 'a % project cannot be cancelled', v_project.state USING ERRCODE = '23514';
    END IF;
    UPDATE control_plane_private.market_bids b SET state = 'declined'
     WHERE b.project_id = v_id AND b.state = 'active';
    UPDATE control_plane_private.market_awards a SET state = 'cancelled' WHERE a.project_id = v_id;
    UPDATE control_plane_private.market_projects r
       SET state = 'cancelled', cancel_reason = v_reason, revision = r.revision + 1,
           updated_by = v_principal, updated_at = v_now
     WHERE r.id = v_id;
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  WHEN 'dispute' THEN
    PERFORM control_plane_private.market_require_members(p_command, ARRAY['action', 'id', 'reason']);
    v_reason := control_plane_private.market_member(p_command, 'reason', 'string') #>> '{}';
    SELECT * INTO v_project FROM control_plane_private.market_projects r WHERE r.id = v_id FOR UPDATE;
    -- Either party: the project's company, or the company of the awarded bid's profile.
    IF control_plane_private.market_right(v_principal, v_project.company_id) THEN
      v_company := v_project.company_id;
    ELSE
      SELECT f.company_id INTO v_company
        FROM control_plane_private.market_awards a
        JOIN control_plane_private.market_bids b ON b.id = a.bid_id
        JOIN control_plane_private.market_profiles f ON f.id = b.profile_id
       WHERE a.project_id = v_id AND control_plane_private.market_right(v_principal, f.company_id);
    END IF;
    IF v_project.id IS NULL OR v_company IS NULL THEN
      RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
    END IF;
    IF v_project.state <> 'awarded' THEN
      RAISE EXCEPTION 'a % project cannot be disputed', v_project.state USING ERRCODE = '23514';
    END IF;
    UPDATE control_plane_private.market_awards a SET state = 'disputed' WHERE a.project_id = v_id;
    UPDATE control_plane_private.market_projects r
       SET state = 'disputed', revision = r.revision + 1, updated_by = v_principal, updated_at = v_now
     WHERE r.id = v_id;
    INSERT INTO control_plane_private.market_disputes (project_id, company_id, state, reason, raised_by, raised_at)
    VALUES (v_id, v_company, 'open', v_reason, v_principal, v_now);
    v_answer := control_plane_private.market_project_json(v_id, v_principal);

  ELSE
    RAISE EXCEPTION 'unknown action' USING ERRCODE = '22023';
  END CASE;

  INSERT INTO control_plane_private.market_command_requests
    (principal_id, idempotency_key, command, answer, created_at)
  VALUES (v_principal, p_key, p_command, v_answer, v_now);
  RETURN v_answer;
END
$$;
GRANT EXECUTE ON FUNCTION control_plane_private.market_command(bytea, uuid, jsonb) TO qel_app;

-- One profile or project as the session's principal may see it: a profile by
-- the companies it acts for, and by everyone while it is listed; a project by
-- its company and by the companies of the profiles it invited.
CREATE FUNCTION control_plane_private.market_read(p_token_digest bytea, p_kind text, p_id uuid)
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
    IF NOT FOUND OR NOT (control_plane_private.market_right(v_principal, v_profile.company_id)
                         OR v_profile.state = 'submitted' AND EXISTS (
                              SELECT 1 FROM control_plane_private.company_memberships m
                               WHERE m.principal_id = v_principal AND m.status = 'active')) THEN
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
GRANT EXECUTE ON FUNCTION control_plane_private.market_read(bytea, text, uuid) TO qel_app;

-- The provider directory for any member of a company: submitted profiles
-- whose providers consent to be listed, in id order, at most 501 of them (the
-- server reads 501 rows as a directory it could not search completely).
CREATE FUNCTION control_plane_private.market_directory(p_token_digest bytea)
  RETURNS jsonb
  LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v_principal uuid := control_plane_private.company_actor(p_token_digest);
BEGIN
  IF v_principal IS NULL OR NOT EXISTS (
       SELECT 1 FROM control_plane_private.company_memberships m
        WHERE m.principal_id = v_principal AND m.status = 'active') THEN
    RAISE EXCEPTION 'not authorized' USING ERRCODE = '42501';
  END IF;
  RETURN coalesce((
    SELECT jsonb_agg(jsonb_build_object('details', l.details, 'id', l.id) ORDER BY l.id)
      FROM (SELECT p.id, p.details
              FROM control_plane_private.market_profiles p
             WHERE p.state = 'submitted' AND p.directory_consent
             ORDER BY p.id
             LIMIT 501) l), '[]'::jsonb);
END
$$;
GRANT EXECUTE ON FUNCTION control_plane_private.market_directory(bytea) TO qel_app;
