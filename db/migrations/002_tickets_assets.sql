-- Devices, findings, tickets and the service-desk tables around a ticket.
-- Foreign keys between tenant tables include tenant_id, so a row can only ever
-- point at rows of its own tenant.

CREATE TABLE public.assets (
  id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id       uuid NOT NULL REFERENCES public.tenants(id),
  group_id        uuid,
  hostname        text NOT NULL,
  os_family       text NOT NULL,
  status          text NOT NULL DEFAULT 'pending'
                  CHECK (status IN ('pending', 'online', 'offline', 'retired')),
  enrolled_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  last_seen_at    timestamptz,
  agent_version   text,
  inventory       jsonb,
  security_status jsonb,
  UNIQUE (tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.assets');
GRANT SELECT, UPDATE ON public.assets TO qel_app;

CREATE TABLE public.tickets (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  number         bigint GENERATED ALWAYS AS IDENTITY UNIQUE,
  opened_by      uuid,
  source         text NOT NULL,
  subject        text NOT NULL,
  body           text NOT NULL DEFAULT '',
  asset_id       uuid,
  severity       text NOT NULL DEFAULT 'normal' CHECK (severity IN ('low', 'normal', 'high', 'critical')),
  status         text NOT NULL DEFAULT 'new'
                 CHECK (status IN ('new', 'triaged', 'assigned', 'in_progress', 'waiting', 'resolved', 'closed')),
  created_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  -- Service-level deadlines; NULL when no service level applies.
  sla_respond_by timestamptz,
  sla_resolve_by timestamptz,
  UNIQUE (tenant_id, id),
  FOREIGN KEY (tenant_id, asset_id) REFERENCES public.assets(tenant_id, id),
  FOREIGN KEY (tenant_id, opened_by) REFERENCES public.users(tenant_id, id)
);
CREATE INDEX tickets_asset ON public.tickets(asset_id) WHERE asset_id IS NOT NULL;
CALL control_plane_admin.isolate_by_tenant('public.tickets');
GRANT SELECT, INSERT, UPDATE ON public.tickets TO qel_app;

-- Idempotency records of ticket creation. A request key belongs to the actor
-- that used it: unique per tenant and user, and visible only to that user.
CREATE TABLE public.ticket_api_requests (
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  user_id        uuid NOT NULL,
  request_key    uuid NOT NULL,
  request_digest bytea NOT NULL CHECK (octet_length(request_digest) = 32),
  ticket_id      uuid NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (tenant_id, user_id, request_key),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CREATE INDEX ticket_api_requests_recent ON public.ticket_api_requests(tenant_id, user_id, created_at);
ALTER TABLE public.ticket_api_requests ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.ticket_api_requests FORCE ROW LEVEL SECURITY;
CREATE POLICY actor_isolation ON public.ticket_api_requests
  USING (tenant_id = public.app_tenant() AND user_id = public.app_user())
  WITH CHECK (tenant_id = public.app_tenant() AND user_id = public.app_user());
GRANT SELECT, INSERT ON public.ticket_api_requests TO qel_app;

CREATE TABLE public.findings (
  id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id       uuid NOT NULL REFERENCES public.tenants(id),
  asset_id        uuid NOT NULL,
  signal          text NOT NULL,
  value           double precision,
  expected        double precision,
  deviation       double precision,
  severity        text NOT NULL,
  reason          text NOT NULL DEFAULT '',
  detected_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  ticket_id       uuid,
  acknowledged_by uuid,
  acknowledged_at timestamptz,
  FOREIGN KEY (tenant_id, asset_id) REFERENCES public.assets(tenant_id, id),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CREATE INDEX findings_ticket ON public.findings(ticket_id) WHERE ticket_id IS NOT NULL;
CREATE INDEX findings_asset_signal ON public.findings(asset_id, signal, detected_at DESC);
CALL control_plane_admin.isolate_by_tenant('public.findings');
GRANT SELECT, INSERT, UPDATE ON public.findings TO qel_app;

-- One triage result per ticket, with the catalogue it was computed under.
CREATE TABLE public.desk_triage (
  ticket_id      uuid PRIMARY KEY,
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  result         jsonb NOT NULL,
  catalogue_hash text NOT NULL CHECK (catalogue_hash ~ '^[0-9a-f]{64}$'),
  reviewed_by    uuid,
  review_reason  text,
  created_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.desk_triage');
GRANT SELECT, INSERT, UPDATE ON public.desk_triage TO qel_app;

-- The service-desk workflow state of a ticket.
CREATE TABLE public.desk_workflows (
  ticket_id               uuid PRIMARY KEY,
  tenant_id               uuid NOT NULL REFERENCES public.tenants(id),
  version                 bigint NOT NULL DEFAULT 0,
  kind                    text NOT NULL DEFAULT 'incident',
  queue                   text,
  priority                text,
  tags                    text[],
  escalation              integer,
  scheduled_start         timestamptz,
  scheduled_end           timestamptz,
  first_customer_reply_at timestamptz,
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.desk_workflows');
GRANT SELECT, INSERT, UPDATE ON public.desk_workflows TO qel_app;

CREATE TABLE public.desk_notes (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id  uuid NOT NULL REFERENCES public.tenants(id),
  ticket_id  uuid NOT NULL,
  author_id  uuid,
  body       text NOT NULL,
  visibility text NOT NULL,
  parent_id  uuid REFERENCES public.desk_notes(id),
  sequence   bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT statement_timestamp(),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id)
);
CREATE INDEX desk_notes_ticket ON public.desk_notes(ticket_id, sequence);
CALL control_plane_admin.isolate_by_tenant('public.desk_notes');
GRANT SELECT, INSERT ON public.desk_notes TO qel_app;

-- Idempotency records of workflow commands: the stored answer per request key.
CREATE TABLE public.desk_operations (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  actor_id       uuid NOT NULL,
  request_key    uuid NOT NULL,
  request_digest bytea NOT NULL,
  response       jsonb NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  UNIQUE (tenant_id, actor_id, request_key)
);
-- Like ticket requests, a key is scoped to the actor that used it.
ALTER TABLE public.desk_operations ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.desk_operations FORCE ROW LEVEL SECURITY;
CREATE POLICY actor_isolation ON public.desk_operations
  USING (tenant_id = public.app_tenant() AND actor_id = public.app_user())
  WITH CHECK (tenant_id = public.app_tenant() AND actor_id = public.app_user());
GRANT SELECT, INSERT ON public.desk_operations TO qel_app;

CREATE TABLE public.ticket_assignments (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  ticket_id      uuid NOT NULL,
  technician_id  uuid NOT NULL,
  assigned_at    timestamptz NOT NULL DEFAULT statement_timestamp(),
  released_at    timestamptz,
  release_reason text,
  UNIQUE (tenant_id, id),
  FOREIGN KEY (tenant_id, ticket_id) REFERENCES public.tickets(tenant_id, id),
  FOREIGN KEY (tenant_id, technician_id) REFERENCES public.users(tenant_id, id)
);
CREATE INDEX ticket_assignments_ticket ON public.ticket_assignments(ticket_id);
CALL control_plane_admin.isolate_by_tenant('public.ticket_assignments');
GRANT SELECT, INSERT, UPDATE ON public.ticket_assignments TO qel_app;

CREATE TABLE public.time_entries (
  id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id     uuid NOT NULL REFERENCES public.tenants(id),
  assignment_id uuid NOT NULL,
  technician_id uuid NOT NULL,
  billable      boolean NOT NULL DEFAULT false,
  started_at    timestamptz NOT NULL DEFAULT statement_timestamp(),
  ended_at      timestamptz,
  FOREIGN KEY (tenant_id, assignment_id) REFERENCES public.ticket_assignments(tenant_id, id)
);
CREATE INDEX time_entries_open ON public.time_entries(technician_id) WHERE ended_at IS NULL;
CALL control_plane_admin.isolate_by_tenant('public.time_entries');
GRANT SELECT, INSERT, UPDATE ON public.time_entries TO qel_app;
