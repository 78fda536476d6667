// The operations of the API description as a table, and the response sets they
// share. The document's paths follow the order of this table; a path's `get`
// comes before its `post`.
import { arr, boolean, closed, described, en, int, konst, object, orNull, ref, str, string, uuid } from "./schema.mjs";
import { inlineBodies } from "./schemas.mjs";

// Response sets: [status, description] in the order written.
const DESK_200 = "JSON result; lists include next_cursor (null when exhausted).";
const INTAKE_200 = "Durable ticket receipt, or identical idempotent retry. Fixed customer-safe labels; "
  + "no notes or transcript. In-app status only; no email or push delivery.";
const R1 = [
  [200, DESK_200],
  [400, "Invalid parameters."],
  [401, "Missing, invalid, expired, revoked or ineligible credential."],
  [403, "Required scope absent."],
  [404, "Resource unavailable in current RLS context."],
  [503, "Database failure or response bound exceeded."],
  [504, "Request deadline exceeded; mutations may have committed. Retry only with the same idempotency key and exact body."],
];
const INTAKE_OWNED = [
  [401, "Invalid or revoked operator credential"],
  [403, "Required scope missing"],
  [404, "Not an owned request or asset not visible"],
];

export const responseSets = {
  R1,
  R2: [
    ...R1,
    [201, "Created ticket. Repeat the exact body and key for safe explicit retry."],
    [409, "The same actor/tenant/key was previously used for a different body."],
    [413, "Request exceeds 24 KiB."],
    [422, "Malformed JSON or unknown fields."],
  ],
  R3: [
    [200, "Database snapshot chain validity and tip. external_checkpoint_verified is always false."],
    [401, "Invalid credential"],
    [403, "Missing audit:read scope"],
    [503, "Database failure or verification exceeded its five-second statement budget"],
    [504, "Request deadline exceeded"],
  ],
  R4: [
    [200, "Committed result"],
    [400, "Invalid request or protocol bounds"],
    [401, "Missing, expired or revoked credential; invalid proof"],
    [403, "Scope, quarantine, verb or membership denied"],
    [404, "Resource unavailable"],
    [409, "Idempotency or event digest conflict"],
    [413, "Body or complete KMS signing message exceeds bounds"],
    [429, "Admission capacity reached; Retry-After in seconds"],
    [503, "Database or external signing unavailable"],
    [504, "Request deadline exceeded"],
  ],
  R5: [
    [200, "Bounded feed with truncation indicator; external delivery disabled"],
    [401, "Unauthorized"],
    [403, "Requires findings:read"],
  ],
  R6: [
    [200, "Ticket ID and whether this call created it"],
    [401, "Unauthorized"],
    [403, "Requires tickets:write"],
    [404, "Finding not accessible"],
  ],
  R7: [
    [200, "Current read-only state"],
    [401, "Invalid, expired or revoked credential"],
    [403, "Required scopes missing or authorization changed"],
    [503, "State unavailable"],
  ],
  R8: [
    [200, INTAKE_200],
    [400, "Invalid fields, missing request consent or transcript storage requested"],
    ...INTAKE_OWNED,
    [409, "Idempotency key reused with changed request"],
    [429, "Five new intake requests per actor/tenant rolling hour; retry existing key permitted"],
    [503, "Service unavailable; retry same key, never invent a local ticket"],
    [201, "Ticket, request journal and consent audit committed together"],
  ],
  R9: [[200, INTAKE_200], ...INTAKE_OWNED],
  R10: [
    [200, "Committed result or stable retry"],
    [400, "Invalid fields or routing target"],
    [401, "Invalid or revoked credential"],
    [403, "Missing scope"],
    [404, "Ticket or owned request not visible"],
    [409, "Stale version, changed retry, running timer or prohibited transition"],
    [422, "Invalid JSON shape"],
    [503, "Database or audit unavailable"],
  ],
  R11: [
    [200, "Engineering projection"],
    [400, "Invalid query"],
    [401, "Unauthorized"],
    [403, "Missing read scope"],
    [404, "Not visible"],
    [503, "Unavailable"],
  ],
  R12: [
    [200, "Tenant-bound immutable snapshot; not a charge or entitlement"],
    [400, "Invalid quantity or unreleased add-on"],
    [403, "Missing scope"],
    [409, "Idempotency conflict"],
  ],
  R13: [
    [200, "Quote snapshot and expiry"],
    [404, "Unknown or foreign-tenant quote"],
  ],
  R14: [
    [200, "Bounded result; no privileged action authorization"],
    [401, "Invalid session or stale MFA"],
    [403, "Missing company role or explicit delegation/assignment"],
    [400, "Invalid hierarchy, role, subject or last-admin removal"],
  ],
  R15: [
    [200, "Engineering result; dispatch and payments remain disabled"],
    [400, "Invalid request or transition"],
    [401, "Missing or stale human session"],
    [403, "Forbidden"],
    [409, "Revision, award or idempotency conflict"],
    [422, "Invalid typed payload"],
  ],
  R16: [[403, "Marketplace launch gates closed"]],
  R17: [
    [200, "Engineering record; no execution authority"],
    [400, "Invalid input"],
    [401, "Missing or stale session"],
    [403, "Not authorized"],
    [404, "Asset not visible"],
    [409, "Revision, expiry or retry conflict"],
    [429, "Rate limit"],
  ],
  R18: [
    [200, "Successful bounded result"],
    [400, "Invalid arguments"],
    [401, "Missing or invalid credential format"],
    [403, "Grant, membership, audience or scope denied"],
    [409, "Revision or identifier conflict"],
    [413, "Response or request too large"],
    [429, "Request quota reached"],
    [503, "Service unavailable"],
  ],
  R19: [
    [200, "Labelled deterministic guidance, no action authority"],
    [422, "Invalid or extra context fields"],
  ],
  R20: [
    [200, "Fresh MFA company administrator result"],
    [401, "Human authentication required"],
    [403, "Company authorization required"],
    [503, "Service unavailable"],
  ],
  R21: [
    [200, "Tenant and role-filtered result; no external action performed"],
    [400, "Invalid data or transition"],
    [401, "Human session required"],
    [403, "Company/role/independent approval required"],
    [409, "Revision or workflow conflict"],
    [413, "Response bound; use a smaller read page"],
    [429, "Budget ceiling exceeded"],
    [503, "Service unavailable"],
  ],
};

// Parameters.
const path = (name, schema = uuid()) => ({ name, in: "path", required: true, schema });
const query = (name, schema) => ({ name, in: "query", schema });
const idempotencyKey = () => ({ name: "Idempotency-Key", in: "header", required: true, schema: uuid() });
const limit = (max = 100, dflt) => query("limit", int(1, max, dflt));
const after = () => query("after", uuid());
const BUSINESS_KINDS = ["document", "runbook", "relationship", "vendor", "warranty", "license", "renewal",
  "budget", "procurement", "disposal", "project", "task", "campaign", "review"];

// Security: NONE is an explicit empty list (no credential); an operation
// without `security` falls under the document's global operatorBearer.
const NONE = [];
const OPERATOR = [{ operatorBearer: [] }];
const AGENT = [{ agentMTLS: [] }];
const COMPANY = [{ companySession: [] }];
const INTEGRATION = [{ integrationBearer: [] }];

const ANY_OBJECT = () => object();
// The answer of both company AI routes, as the database functions write it.
// `disabled_at` is a timestamp as the database writes it in JSON (ISO 8601 with
// the offset +00:00), null while AI has not been switched off.
const AI_STATUS = () => closed({
  ai_enabled: boolean(),
  budget_cents: int(0),
  calls: arr(object(), { max: 20 }),
  company_id: uuid(),
  disabled_at: described(orNull({ type: "string", format: "date-time" }),
    "When AI was first switched off (ISO 8601, offset +00:00); null while it is on"),
  provider_available: konst(false),
});
const TENANT_FROM_CREDENTIAL = "Tenant and actor come from the authenticated credential, never request identity fields.";
// Every write that takes an Idempotency-Key: a 503 or 504 does not prove that
// nothing was written (the commit can succeed and its acknowledgement be lost
// on the way back), and the key is what makes the retry safe.
const RETRY_SAME_KEY = "A 503 or 504 answer may come after the write committed: retry with the same "
  + "Idempotency-Key and the exact same body, which answers the committed result instead of writing again.";
const THREAD_NOTE = "Engineering operator sessions only; production customer/technician federation remains closed. "
  + "Sequence cursor is per ticket and monotonic. Text is untrusted and must be rendered as text.";

// `tags` holds the agent protocol's domain-separation tags as text (without
// their NUL byte): {enrollConfirm, sync}.
export function operations(tags) {
  return [
    { method: "get", path: "/api/v1/assets", summary: "List assets",
      description: `Requires scope assets:read. ${TENANT_FROM_CREDENTIAL}`,
      parameters: [after(), limit(100, 50)], responses: "R1" },
    { method: "get", path: "/api/v1/assets/{id}", summary: "Inspect an asset",
      description: `Requires scope assets:read. ${TENANT_FROM_CREDENTIAL}`,
      parameters: [path("id")], responses: "R1" },
    { method: "get", path: "/api/v1/assets/{id}/findings", summary: "List findings with explanations",
      description: `Requires scope findings:read. ${TENANT_FROM_CREDENTIAL}`,
      parameters: [path("id"), after(), limit(100, 50)], responses: "R1" },
    { method: "get", path: "/api/v1/audit", summary: "List newest audit records",
      description: `Requires scope audit:read. ${TENANT_FROM_CREDENTIAL}`,
      parameters: [query("before", int(1)), limit(100, 50)], responses: "R1" },
    { method: "get", path: "/api/v1/tickets", summary: "List tickets",
      description: `Requires scope tickets:read. ${TENANT_FROM_CREDENTIAL}`,
      parameters: [after(), limit(100, 50)], responses: "R1" },
    { method: "post", path: "/api/v1/tickets", summary: "Create a ticket atomically with audit",
      description: `Requires scope tickets:write. ${TENANT_FROM_CREDENTIAL} ${RETRY_SAME_KEY}`,
      parameters: [idempotencyKey()], body: inlineBodies.ticket, responses: "R2" },
    { method: "get", path: "/api/v1/tickets/{id}", summary: "Inspect a ticket",
      description: `Requires scope tickets:read. ${TENANT_FROM_CREDENTIAL}`,
      parameters: [path("id")], responses: "R1" },
    { method: "get", path: "/api/v1/audit/verify", summary: "Verify the visible tenant audit chain",
      description: "Requires audit:read. Verification, entry count and tip use one database statement snapshot. "
        + "A valid result cannot detect privileged rewriting or removal of a valid tail without an independent "
        + "previously saved checkpoint. No external checkpoint is claimed.",
      responses: "R3" },
    { method: "post", path: "/api/v1/agent/enroll/confirm", summary: "Confirm issued agent binding",
      description: `Requires native mTLS and Ed25519 proof over ${tags.enrollConfirm} followed by NUL and `
        + "RFC 8785 body. Issuance adapter must already have installed the binding.",
      security: AGENT, body: ref("ConfirmationRequest"), responses: "R4" },
    { method: "post", path: "/api/v1/agent/sync",
      summary: "Commit heartbeat and event batch; return eligible signed jobs",
      description: `Requires confirmed certificate binding and signature over ${tags.sync} followed by NUL and `
        + "RFC 8785 body; five-minute clock window. Event IDs are asset UUID plus colon plus 16 lowercase "
        + "hexadecimal digits. ACKs follow atomic durable commit. Repeat IDs must have identical canonical "
        + "content. No acknowledgement if any event is invalid. Maximum body 1100000 bytes. Jobs are read-only, "
        + "currently allowlisted, unexpired and signature-verified before delivery.",
      security: AGENT, body: ref("SyncRequest"), responses: "R4" },
    { method: "get", path: "/api/v1/signing-key", summary: "Read pinned job verification key",
      description: "Requires assets:read. 503 when unconfigured. Public key only; maximum complete signing "
        + "message 4096 bytes.",
      security: OPERATOR, responses: "R4" },
    { method: "post", path: "/api/v1/assets/{id}/jobs", summary: "Queue externally signed read-only job",
      description: "Requires jobs:write, a current group allowlist and a human operator. KMS RAW Ed25519 only; "
        + `no signing fallback. Retry with the same Idempotency-Key and unchanged input. ${RETRY_SAME_KEY}`,
      security: OPERATOR, parameters: [path("id"), idempotencyKey()], body: ref("QueueJob"), responses: "R4" },
    { method: "post", path: "/api/v1/jobs/{id}/revoke", summary: "Revoke further job delivery",
      description: "Requires jobs:write. Prevents future dispatch but cannot recall work already delivered or "
        + "claim endpoint cancellation.",
      security: OPERATOR, parameters: [path("id")], responses: "R4" },
    { method: "post", path: "/api/v1/assets/{id}/revoke", summary: "Revoke agent certificate binding and queued work",
      description: "Requires agents:revoke. Current connections are rechecked at each request; running work is "
        + "not claimed cancelled.",
      security: OPERATOR, parameters: [path("id")], responses: "R4" },
    { method: "post", path: "/api/v1/audit/checkpoint/verify",
      summary: "Compare independently retained audit checkpoint",
      description: "Requires audit:read. Checks full visible chain and exact tenant/sequence/hash in one snapshot. "
        + "Does not authenticate the provenance of the supplied checkpoint.",
      security: OPERATOR, body: ref("Checkpoint"), responses: "R4" },
    { method: "get", path: "/api/v1/notifications",
      summary: "Latest unacknowledged actionable finding per device and signal; in-app feed only",
      parameters: [limit()], responses: "R5" },
    { method: "post", path: "/api/v1/findings/{id}/ticket",
      summary: "Human-requested finding escalation, idempotent per finding and existing open device/signal incident",
      parameters: [path("id")], responses: "R6" },
    { method: "get", path: "/api/v1/console-state",
      summary: "Read a bounded, single-statement snapshot of assets, tickets and operator scopes",
      description: "Engineering operator only. Requires assets:read and tickets:read. RLS tenant from "
        + "authenticated credential; no tenant selection parameter. State hash compares this projection only, "
        + "not the complete fleet or an event sequence. No customer authentication or privileged consent is "
        + "implied. Cache-Control: no-store.",
      responses: "R7", ok: { schema: ref("ConsoleState") } },
    { method: "post", path: "/api/v1/intake",
      summary: "Create consented engineering intake as an atomic durable ticket",
      description: "Operator engineering access only; production customer identity is not connected. Requires "
        + "tickets:write. Request consent is not remote action, AI or transcript consent. No transcripts accepted "
        + "or stored. Response has no private notes. Rate limit is PostgreSQL-backed; no client IP trust. "
        + RETRY_SAME_KEY,
      parameters: [idempotencyKey()], body: ref("IntakeInput"), responses: "R8" },
    { method: "get", path: "/api/v1/intake/{id}",
      summary: "Read owned durable intake status without internal notes",
      description: "Requires tickets:read and a request journal belonging to this tenant and actor. Email or "
        + "knowledge of a ticket ID conveys no access.",
      parameters: [path("id")], responses: "R9" },
    { method: "get", path: "/api/v1/service-desk",
      summary: "Tenant queue and opened-by customer ticket history (operator preview)",
      parameters: [
        query("queue", en("general", "escalations", "security", "billing")),
        query("status", string()),
        query("priority", string()),
        query("kind", string()),
        query("opened_by", uuid()),
        after(),
        limit(),
      ],
      responses: "R10" },
    { method: "get", path: "/api/v1/tickets/{id}/workflow",
      summary: "Workflow, assignments, time and deadline observations (operator preview)",
      parameters: [path("id")], responses: "R10" },
    { method: "post", path: "/api/v1/tickets/{id}/workflow",
      summary: "Human operator service-desk mutation; never device-action approval",
      description: "Requires tickets:write, an Idempotency-Key UUID and current expected_version. Customer notes "
        + "require publish_customer=true. Running timers block reassignment/status changes. Time starts only on "
        + "the actor own assignment, non-billable. Change execution is blocked. No contracts/business-hours/"
        + `calendar provider or technician federation is admitted. ${RETRY_SAME_KEY}`,
      parameters: [path("id"), idempotencyKey()], body: ref("DeskMutation"), responses: "R10" },
    { method: "get", path: "/api/v1/tickets/{id}/thread", summary: "Operator thread including internal notes",
      description: THREAD_NOTE,
      parameters: [path("id"), query("after", int(0)), limit()], responses: "R10" },
    { method: "get", path: "/api/v1/intake/{id}/thread",
      summary: "Owned-request projection: explicitly published customer notes only",
      description: THREAD_NOTE,
      parameters: [path("id"), query("after", int(0)), limit()], responses: "R10" },
    // Both routes authenticate operators in their handlers; the document
    // lists them without a credential.
    { method: "get", path: "/api/v1/tickets/{id}/learning",
      summary: "Skills, comfort, assessed levels and deterministic training/SLA recommendation",
      security: NONE, parameters: [path("id"), query("technician_id", uuid())], responses: "R11" },
    { method: "get", path: "/api/v1/tickets/{id}/routing",
      summary: "Bounded skill-based staff recommendations; human assignment required",
      security: NONE, parameters: [path("id")], responses: "R11" },
    { method: "post", path: "/api/v1/billing/quotes",
      summary: "Create an immutable engineering quote; billing:write required; checkout disabled",
      description: RETRY_SAME_KEY, parameters: [idempotencyKey()], body: inlineBodies.quote, responses: "R12" },
    { method: "get", path: "/api/v1/billing/quotes/{id}", summary: "Read a tenant quote with billing:read scope",
      parameters: [path("id")], responses: "R13" },
    { method: "get", path: "/api/v1/companies", summary: "List explicit active company memberships",
      security: COMPANY, responses: "R14" },
    { method: "get", path: "/api/v1/companies/{id}/directory",
      summary: "Read company-admin directory of branches sites and team names",
      security: COMPANY, parameters: [path("id")], responses: "R14" },
    { method: "post", path: "/api/v1/companies/{id}/access",
      summary: "Manage invitations offboarding customer delegation and directory",
      security: COMPANY, parameters: [path("id")], body: inlineBodies.companyAccess, responses: "R14" },
    { method: "post", path: "/api/v1/company-invitations/{id}/accept",
      summary: "Accept a principal-bound invitation with fresh MFA",
      security: COMPANY, parameters: [path("id")], responses: "R14" },
    { method: "get", path: "/api/v1/companies/{provider}/customers/{customer}/assets",
      summary: "Read explicitly delegated assigned customer assets only",
      security: COMPANY, parameters: [path("provider"), path("customer"), limit(), after()], responses: "R14" },
    { method: "post", path: "/api/v1/marketplace/commands", summary: "Private nonbinding marketplace change",
      description: RETRY_SAME_KEY, security: COMPANY, parameters: [idempotencyKey()], body: inlineBodies.marketplaceCommand,
      responses: "R15", ok: { schema: ANY_OBJECT() } },
    { method: "get", path: "/api/v1/marketplace/{kind}/{id}",
      summary: "Authorized profile or project with competing bids withheld",
      security: COMPANY, parameters: [path("kind", en("profiles", "projects")), path("id")],
      responses: "R15", ok: { schema: ANY_OBJECT() } },
    { method: "post", path: "/api/v1/marketplace/search",
      summary: "One explicit discovery stage; onsite requires coordinates; global is remote only",
      security: COMPANY, body: inlineBodies.marketplaceSearch, responses: "R15", ok: { schema: ANY_OBJECT() } },
    { method: "get", path: "/api/v1/marketplace/gates", summary: "Closed marketplace launch gates",
      responses: "R15", ok: { schema: ANY_OBJECT() } },
    { method: "post", path: "/api/v1/marketplace/dispatch", summary: "Public dispatch is unconditionally unavailable",
      responses: "R16" },
    { method: "get", path: "/api/v1/assets/{id}/security", summary: "Read vendor status; no malware-free attestation",
      security: OPERATOR, parameters: [path("id")], responses: "R17" },
    { method: "post", path: "/api/v1/companies/{company}/security-reviews",
      summary: "Request or independently review; never dispatch",
      description: RETRY_SAME_KEY, security: COMPANY, parameters: [path("company"), idempotencyKey()], body: inlineBodies.securityReview,
      responses: "R17" },
    { method: "get", path: "/api/v1/companies/{company}/security-reviews/{review}",
      summary: "Read review record and current qualification state",
      security: COMPANY, parameters: [path("company"), path("review")], responses: "R17" },
    { method: "get", path: "/api/v1/integrations/capabilities",
      summary: "Understand the exact integration permissions and disabled capabilities",
      security: NONE, responses: "R18", ok: { schema: ANY_OBJECT() } },
    { method: "get", path: "/api/v1/companies/{company}/integrations",
      summary: "List grants, approved recipients and subscriptions; never returns credentials",
      security: COMPANY, parameters: [path("company")], responses: "R18", ok: { schema: ANY_OBJECT() } },
    { method: "post", path: "/api/v1/companies/{company}/integrations",
      summary: "Create, rotate or revoke machine credentials; subscribe or unsubscribe an approved recipient",
      security: COMPANY, parameters: [path("company")], body: ref("IntegrationCommand"),
      responses: "R18", ok: { schema: ANY_OBJECT() } },
    { method: "get", path: "/api/v1/companies/{company}/webhooks/{subscription}",
      summary: "Inspect latest twenty deliveries and immutable bounded attempt histories",
      security: COMPANY, parameters: [path("company"), path("subscription")],
      responses: "R18", ok: { schema: arr(ANY_OBJECT(), { max: 20 }) } },
    { method: "get", path: "/integrations/v1/{kind}", summary: "Read explicitly granted company/group metadata",
      security: INTEGRATION,
      parameters: [path("kind", en("assets", "findings", "tickets")), query("target", uuid()), after(),
        limit(100, 25)],
      responses: "R18", ok: { schema: ref("IntegrationPage") } },
    { method: "get", path: "/integrations/v1/findings/export/otlp",
      summary: "Export recorded finding severity as OTLP HTTP JSON metrics",
      security: INTEGRATION, parameters: [query("target", uuid()), after(), limit(100, 25)],
      responses: "R18",
      ok: {
        schema: { type: "object", required: ["resourceMetrics"], properties: { resourceMetrics: { type: "array" } } },
        headers: { "X-QEL-Next-Cursor": { description: "Present when another page remains", schema: uuid() } },
      } },
    { method: "post", path: "/api/v1/ai/guidance",
      summary: "AI-off deterministic guidance; no provider call or transcript collection",
      security: NONE, body: ref("AiMinimalContext"), responses: "R19" },
    { method: "get", path: "/api/v1/companies/{company}/ai",
      summary: "Current AI policy, USD-cent budget and latest 20 content-free call records",
      security: COMPANY, parameters: [path("company")], responses: "R20", ok: { schema: AI_STATUS() } },
    { method: "post", path: "/api/v1/companies/{company}/ai/off",
      summary: "Disable new provider calls; in-flight requests may complete",
      description: "Requires an active company administrator whose session passed MFA within the last 15 minutes "
        + "(403 otherwise; nothing changes). Idempotent: the first switch-off time stays.",
      security: COMPANY, parameters: [path("company")], responses: "R20", ok: { schema: AI_STATUS() } },
    { method: "get", path: "/api/v1/companies/{company}/business", summary: "Search/list allowed business records",
      security: COMPANY,
      parameters: [path("company"), query("kind", en(...BUSINESS_KINDS)), query("q", str(null, 200)), after(),
        limit(50, 5), query("id", uuid())],
      responses: "R21" },
    { method: "post", path: "/api/v1/companies/{company}/business",
      summary: "Create/edit a draft or record a human workflow transition",
      security: COMPANY, parameters: [path("company")], body: ref("BusinessCommand"), responses: "R21" },
    { method: "get", path: "/api/v1/companies/{company}/business/export",
      summary: "Permissioned five-record export page; cursor header; no accounting posting or calendar sync",
      security: COMPANY,
      parameters: [path("company"), query("kind", en(...BUSINESS_KINDS)), after(),
        query("format", { ...en("json", "csv", "ics"), default: "json" })],
      responses: "R21" },
    { method: "get", path: "/api/v1/companies/{company}/business/{id}/history",
      summary: "Latest three allowed revisions with next_revision cursor; customers excluded",
      security: COMPANY, parameters: [path("company"), path("id"), query("before", int(1))], responses: "R21" },
    { method: "post", path: "/api/v1/companies/{company}/business/reports/{id}",
      summary: "Create or retrieve immutable executive-review data snapshot; company-admin only",
      security: COMPANY, parameters: [path("company"), path("id")], responses: "R21" },
  ];
}
