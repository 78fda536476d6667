-- Technician learning: profiles, training enrolments, credits and events.

CREATE TABLE public.learning_profiles (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id    uuid NOT NULL REFERENCES public.tenants(id),
  user_id      uuid NOT NULL,
  tag          text NOT NULL,
  comfort      smallint NOT NULL DEFAULT 0,
  demonstrated smallint NOT NULL DEFAULT 0,
  assessed_at  timestamptz,
  assessed_by  uuid,
  UNIQUE (tenant_id, user_id, tag),
  FOREIGN KEY (tenant_id, user_id) REFERENCES public.users(tenant_id, id)
);
CREATE INDEX learning_profiles_user ON public.learning_profiles(user_id);
CALL control_plane_admin.isolate_by_tenant('public.learning_profiles');
GRANT SELECT, INSERT, UPDATE ON public.learning_profiles TO qel_app;

CREATE TABLE public.learning_enrollments (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  user_id        uuid NOT NULL,
  ticket_id      uuid NOT NULL,
  tag            text NOT NULL,
  catalogue_hash text NOT NULL,
  module         jsonb NOT NULL,
  enrolled_at    timestamptz NOT NULL DEFAULT statement_timestamp(),
  completed_at   timestamptz,
  assessed_at    timestamptz,
  assessed_by    uuid,
  passed         boolean,
  evidence_ref   text,
  UNIQUE (tenant_id, user_id, tag, catalogue_hash),
  FOREIGN KEY (tenant_id, user_id) REFERENCES public.users(tenant_id, id),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CREATE INDEX learning_enrollments_user ON public.learning_enrollments(user_id, enrolled_at DESC, id);
CALL control_plane_admin.isolate_by_tenant('public.learning_enrollments');
GRANT SELECT, INSERT, UPDATE ON public.learning_enrollments TO qel_app;

CREATE TABLE public.learning_credits (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id  uuid NOT NULL REFERENCES public.tenants(id),
  user_id    uuid NOT NULL,
  ticket_id  uuid NOT NULL,
  awarded_by uuid NOT NULL,
  delta      integer NOT NULL,
  reason     text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT statement_timestamp(),
  UNIQUE (tenant_id, user_id, ticket_id),
  FOREIGN KEY (tenant_id, user_id) REFERENCES public.users(tenant_id, id),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.learning_credits');
GRANT SELECT, INSERT ON public.learning_credits TO qel_app;

CREATE TABLE public.learning_events (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id  uuid NOT NULL REFERENCES public.tenants(id),
  ticket_id  uuid NOT NULL,
  actor_id   uuid NOT NULL,
  event      text NOT NULL,
  detail     jsonb NOT NULL,
  at         timestamptz NOT NULL DEFAULT statement_timestamp(),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.learning_events');
GRANT INSERT ON public.learning_events TO qel_app;

-- Whether a user of the caller's tenant may take service-desk work: role owner,
-- admin or technician, MFA on, and not a marketplace technician. False, never
-- NULL, for anyone else, an unknown user or a user of another tenant.
CREATE FUNCTION control_plane_private.desk_staff_eligible(p_user_id uuid)
  RETURNS boolean
  LANGUAGE sql STABLE SECURITY INVOKER
  SET search_path = pg_catalog, pg_temp
RETURN coalesce((
  SELECT u.role IN ('owner', 'admin', 'technician') AND u.mfa_enabled AND NOT u.is_marketplace_tech
    FROM public.users u
   WHERE u.id = p_user_id AND u.tenant_id = public.app_tenant()), false);
GRANT EXECUTE ON FUNCTION control_plane_private.desk_staff_eligible(uuid) TO qel_app;
