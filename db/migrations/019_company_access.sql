-- Who may act for a company besides its members: invitations addressed to a
-- principal, delegations from a customer company to a provider company, the
-- provider staff assigned to a delegated customer, and the company's directory
-- of branches, sites and teams. Only the company functions (SECURITY DEFINER)
-- read and write these tables; the login role has no grant on them.

CREATE TABLE control_plane_private.company_invitations (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id    uuid NOT NULL REFERENCES public.tenants(id),
  principal_id uuid NOT NULL REFERENCES control_plane_private.principals(id),
  role         text NOT NULL CHECK (role IN ('customer', 'technician', 'dispatcher', 'company_admin', 'billing')),
  invited_by   uuid NOT NULL REFERENCES control_plane_private.principals(id),
  created_at   timestamptz NOT NULL DEFAULT statement_timestamp(),
  expires_at   timestamptz NOT NULL,
  accepted_at  timestamptz,
  revoked_at   timestamptz,
  CHECK (expires_at > created_at)
);
CREATE INDEX company_invitations_principal ON control_plane_private.company_invitations(principal_id);
ALTER TABLE control_plane_private.company_invitations ENABLE ROW LEVEL SECURITY;

-- A customer company lets a provider company work on its behalf. Switching it
-- off keeps the row (enabled false), so assignments under it stop counting.
CREATE TABLE control_plane_private.company_delegations (
  customer_tenant_id uuid NOT NULL REFERENCES public.tenants(id),
  provider_tenant_id uuid NOT NULL REFERENCES public.tenants(id),
  enabled            boolean NOT NULL,
  changed_by         uuid NOT NULL REFERENCES control_plane_private.principals(id),
  changed_at         timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (customer_tenant_id, provider_tenant_id),
  CHECK (customer_tenant_id <> provider_tenant_id)
);
CREATE INDEX company_delegations_provider ON control_plane_private.company_delegations(provider_tenant_id);
ALTER TABLE control_plane_private.company_delegations ENABLE ROW LEVEL SECURITY;

-- A provider's member assigned to one delegated customer. It grants something
-- only while the delegation is enabled and the membership active.
CREATE TABLE control_plane_private.company_assignments (
  provider_tenant_id uuid NOT NULL REFERENCES public.tenants(id),
  customer_tenant_id uuid NOT NULL REFERENCES public.tenants(id),
  principal_id       uuid NOT NULL REFERENCES control_plane_private.principals(id),
  enabled            boolean NOT NULL,
  changed_by         uuid NOT NULL REFERENCES control_plane_private.principals(id),
  changed_at         timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (provider_tenant_id, customer_tenant_id, principal_id),
  FOREIGN KEY (customer_tenant_id, provider_tenant_id)
    REFERENCES control_plane_private.company_delegations(customer_tenant_id, provider_tenant_id)
);
CREATE INDEX company_assignments_principal
  ON control_plane_private.company_assignments(principal_id, customer_tenant_id);
ALTER TABLE control_plane_private.company_assignments ENABLE ROW LEVEL SECURITY;

-- Branches, sites and teams. A parent lies in the same company.
CREATE TABLE control_plane_private.company_directory_entries (
  tenant_id  uuid NOT NULL REFERENCES public.tenants(id),
  id         uuid NOT NULL,
  kind       text NOT NULL CHECK (kind IN ('branch', 'site', 'team')),
  name       text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 120),
  parent_id  uuid,
  updated_by uuid NOT NULL REFERENCES control_plane_private.principals(id),
  updated_at timestamptz NOT NULL DEFAULT statement_timestamp(),
  PRIMARY KEY (tenant_id, id),
  FOREIGN KEY (tenant_id, parent_id) REFERENCES control_plane_private.company_directory_entries(tenant_id, id),
  CHECK (parent_id IS DISTINCT FROM id)
);
ALTER TABLE control_plane_private.company_directory_entries ENABLE ROW LEVEL SECURITY;

-- Whether a principal acts for a customer company as provider staff: an active
-- member of a provider the customer has delegated to (enabled) and assigned to
-- that customer (enabled). Never NULL, so callers can branch on it directly.
CREATE FUNCTION control_plane_private.provider_staff_assigned(p_principal uuid, p_customer uuid)
  RETURNS boolean
  LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp
RETURN EXISTS (
  SELECT 1
    FROM control_plane_private.company_assignments a
    JOIN control_plane_private.company_delegations d
      ON d.customer_tenant_id = a.customer_tenant_id AND d.provider_tenant_id = a.provider_tenant_id
    JOIN control_plane_private.company_memberships m
      ON m.tenant_id = a.provider_tenant_id AND m.principal_id = a.principal_id
   WHERE a.principal_id = p_principal AND a.customer_tenant_id = p_customer
     AND a.enabled AND d.enabled AND m.status = 'active');
