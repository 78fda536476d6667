-- Tables of the agent, job and billing subsystems with the columns known so
-- far; those subsystems extend them in their own migrations.

CREATE TABLE public.agent_events (
  tenant_id           uuid NOT NULL REFERENCES public.tenants(id),
  asset_id            uuid NOT NULL,
  event_id            text NOT NULL,
  event_digest        bytea NOT NULL,
  kind                text NOT NULL,
  body                jsonb NOT NULL,
  captured_at_unix_ms bigint NOT NULL,
  received_at         timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (asset_id, event_id),
  FOREIGN KEY (tenant_id, asset_id) REFERENCES public.assets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.agent_events');
GRANT SELECT, INSERT ON public.agent_events TO qel_app;

-- The latest heartbeat per device.
CREATE TABLE public.agent_heartbeats (
  tenant_id       uuid NOT NULL REFERENCES public.tenants(id),
  asset_id        uuid PRIMARY KEY,
  sent_at_unix_ms bigint NOT NULL,
  body            jsonb NOT NULL,
  received_at     timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (tenant_id, asset_id) REFERENCES public.assets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.agent_heartbeats');
GRANT SELECT, INSERT, UPDATE ON public.agent_heartbeats TO qel_app;

-- Per-minute rollups of heartbeat signals. Writers name no tenant: it comes
-- from the request context.
CREATE TABLE public.metric_rollups (
  tenant_id    uuid NOT NULL DEFAULT public.app_tenant() REFERENCES public.tenants(id),
  asset_id     uuid NOT NULL,
  bucket_start timestamptz NOT NULL,
  signal       text NOT NULL,
  min_v        double precision NOT NULL,
  max_v        double precision NOT NULL,
  avg_v        double precision NOT NULL,
  sample_count integer NOT NULL,
  PRIMARY KEY (asset_id, bucket_start, signal),
  FOREIGN KEY (tenant_id, asset_id) REFERENCES public.assets(tenant_id, id)
);
CALL control_plane_admin.isolate_by_tenant('public.metric_rollups');
GRANT SELECT, INSERT, UPDATE ON public.metric_rollups TO qel_app;

-- Idempotency records of the job queue. Writers insert by position: keep the
-- first five columns in this order.
CREATE TABLE public.job_api_requests (
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  user_id        uuid NOT NULL,
  request_key    uuid NOT NULL,
  request_digest bytea NOT NULL CHECK (octet_length(request_digest) = 32),
  job_id         uuid NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (tenant_id, user_id, request_key)
);
CALL control_plane_admin.isolate_by_tenant('public.job_api_requests');
GRANT SELECT, INSERT ON public.job_api_requests TO qel_app;

-- Immutable price quotes, one per user and request key.
CREATE TABLE public.billing_quote_snapshots (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id      uuid NOT NULL REFERENCES public.tenants(id),
  user_id        uuid NOT NULL,
  request_key    uuid NOT NULL,
  request_digest bytea NOT NULL CHECK (octet_length(request_digest) = 32),
  snapshot       jsonb NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT statement_timestamp(),
  expires_at     timestamptz NOT NULL DEFAULT statement_timestamp() + interval '30 days',
  UNIQUE (tenant_id, user_id, request_key)
);
CALL control_plane_admin.isolate_by_tenant('public.billing_quote_snapshots');
GRANT SELECT, INSERT ON public.billing_quote_snapshots TO qel_app;
