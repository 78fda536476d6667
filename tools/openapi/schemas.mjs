// The component schemas of the API description, in the document's order, and
// the request bodies that operations write inline. Description only: handlers
// do their own checks and nothing in the server validates against these.
import {
  arr, boolean, closed, date, described, en, int, konst, nil, num, obj, object, oneOf,
  orNull, pattern, ref, str, string, uuid, variant,
} from "./schema.mjs";

const SAFE_MAX = 9007199254740991; // 2^53 - 1
const I64_MAX = 9223372036854775807n;
const count = () => int(0, SAFE_MAX);
const hex64 = () => pattern("^[0-9a-f]{64}$");
const hex128 = () => pattern("^[0-9a-f]{128}$");
const text8000 = () => str(1, 8000);
const money = () => int(0, 100000000000);
const usd = () => konst("usd");
const severity = () => en("low", "normal", "high", "critical");
const queue = () => en("general", "escalations", "security", "billing");
const visibility = () => en("internal", "customer");
const country = () => pattern("^[A-Z]{2}$");

export const schemas = {
  Heartbeat: closed({
    uptime_seconds: count(),
    host_cpu_basis_points: int(0, 10000),
    agent_cpu_basis_points: int(0, 10000),
    agent_rss_bytes: count(),
    memory_used_bytes: count(),
    memory_total_bytes: count(),
    disk_available_bytes: count(),
    disk_total_bytes: count(),
    recognizer_state_bytes: count(),
    spool_depth: count(),
  }),
  AgentEvent: closed({
    event_id: str(null, 145),
    captured_at_unix_ms: count(),
    kind: en("finding", "job_result", "agent_notice"),
    body: object(),
  }),
  SyncBody: closed({
    protocol_version: konst(1),
    asset_id: uuid(),
    sent_at_unix_ms: count(),
    agent_version: str(null, 64),
    accept_jobs: boolean(),
    heartbeat: ref("Heartbeat"),
    events: arr(ref("AgentEvent"), { max: 64 }),
  }),
  ConfirmationBody: closed({
    protocol_version: konst(1),
    asset_id: uuid(),
    tenant_id: uuid(),
    agent_public_key_hex: hex64(),
  }),
  SyncRequest: closed({ body: ref("SyncBody"), agent_signature_hex: hex128() }),
  ConfirmationRequest: closed({ body: ref("ConfirmationBody"), agent_signature_hex: hex128() }),
  QueueJob: closed({
    verb: en("inventory.collect", "metrics.report", "service.status", "patch.scan",
      "monitoring.snapshot", "security.status"),
    payload: object(),
    "ttl_ms?": int(1, 300000, 60000),
  }),
  Checkpoint: closed({ tenant_id: uuid(), sequence: int(1, SAFE_MAX), hash: hex64() }),
  ConsoleState: closed({
    schema_version: konst(1),
    mode: konst("engineering-operator"),
    tenant_id: uuid(),
    user_id: uuid(),
    observed_at_ms: int(),
    state_hash: hex64(),
    authorization: closed({
      scopes: arr(string()),
      privileged_actions_enabled: konst(false),
      customer_login_enabled: konst(false),
    }),
    assets: arr(closed({
      asset_id: uuid(),
      tenant_id: uuid(),
      hostname: str(null, 255),
      os_family: string(),
      status: string(),
      last_seen_ms: orNull(int()),
    }), { max: 100 }),
    tickets: arr(closed({
      ticket_id: uuid(),
      asset_id: orNull(uuid()),
      number: int(),
      subject: str(null, 512),
      status: string(),
      severity: string(),
    }), { max: 100 }),
    assets_truncated: boolean(),
    tickets_truncated: boolean(),
  }),
  IntakeInput: closed({
    subject: str(1, 512),
    problem: str(10, 4000),
    "asset_id?": orNull(uuid()),
    request_consent: konst(true),
    transcript_consent: konst(false),
    "transcript?": nil(),
  }),
  DeskMutation: closed({
    expected_version: int(0),
    command: oneOf(
      variant("action", "note", {
        body: str(1, 8000),
        visibility: visibility(),
        "parent_id?": orNull(uuid()),
        publish_customer: boolean(),
      }),
      variant("action", "route", {
        queue: queue(),
        priority: severity(),
        kind: en("incident", "problem", "change"),
        tags: arr(pattern("^[a-z0-9-]{1,32}$"), { max: 16 }),
        escalation: int(0, 3),
      }),
      variant("action", "status", { status: string() }),
      variant("action", "assign", { technician_id: uuid() }),
      variant("action", "schedule", { start_ms: orNull(int()), end_ms: orNull(int()) }),
      variant("action", "start_time"),
      variant("action", "stop_time"),
      variant("action", "learning", { request: ref("LearningOperation") }),
    ),
  }),
  LearningOperation: described(oneOf(
    variant("operation", "triage"),
    variant("operation", "review", {
      tags: arr(string(), { max: 103 }),
      severity: severity(),
      reason: str(10, 1000),
    }),
    variant("operation", "comfort", { tag: string(), level: int(0, 5) }),
    variant("operation", "enroll", { tag: string() }),
    variant("operation", "complete", { enrollment_id: uuid() }),
    variant("operation", "assess", { enrollment_id: uuid(), passed: boolean(), evidence_ref: str(10, 200) }),
    variant("operation", "release", { reason: en("training_exceeds_sla", "escalation", "unavailable") }),
    variant("operation", "credit_work", { technician_id: uuid() }),
  ), "Engineering operator only. Independent human assessment required for demonstrated levels. "
    + "Current linked references cost zero credits; paid redemption disabled."),
  IntegrationCommand: oneOf(
    variant("action", "create", {
      id: uuid(),
      name: str(1, 100),
      "group_id?": orNull(uuid()),
      scopes: arr(en("assets:read", "findings:read", "tickets:read"), { min: 1, max: 3 }),
      audience: konst("qel-integrations-v1"),
    }),
    variant("action", "rotate", { id: uuid(), expected_revision: int(1, I64_MAX) }),
    variant("action", "revoke", { id: uuid(), expected_revision: int(1, I64_MAX) }),
    variant("action", "subscribe", {
      id: uuid(), expected_revision: int(1, I64_MAX), subscription_id: uuid(), endpoint_id: uuid(),
    }),
    variant("action", "unsubscribe", { id: uuid(), expected_revision: int(1, I64_MAX), subscription_id: uuid() }),
  ),
  IntegrationPage: obj({
    items: arr(described(object(), "Asset: id,hostname,os_family,status. "
      + "Finding: id,asset_id,signal,severity,detected_at,observed_at_unix_ms. "
      + "Ticket: id,number,asset_id,status,severity. No raw bodies, internal notes or attachments."),
    { max: 100 }),
    next_cursor: orNull(uuid()),
    api_version: konst("1"),
    tenant_id: uuid(),
  }),
  AiMinimalContext: closed({
    os: en("windows", "macos", "linux", "unknown"),
    symptom: en("slow", "frozen", "network", "storage", "security", "unknown"),
    recurring: boolean(),
  }),
  BusinessDocument: variant("kind", "document", { body: text8000(), "secret_reference?": orNull(uuid()) }),
  BusinessRunbook: variant("kind", "runbook", {
    steps: arr(str(1, 1000), { min: 1, max: 30 }),
    rollback: str(1, 2000),
  }),
  BusinessRelationship: variant("kind", "relationship", {
    from_asset: uuid(),
    to_asset: uuid(),
    relation: en("depends_on", "connected_to", "hosted_on", "replaces"),
  }),
  BusinessVendor: variant("kind", "vendor", { contact_reference: text8000(), notes: text8000() }),
  BusinessWarranty: variant("kind", "warranty", {
    vendor_id: uuid(), asset_id: uuid(), due_on: date(), coverage: text8000(),
  }),
  BusinessLicense: variant("kind", "license", {
    vendor_id: uuid(), seats: int(1, 1000000), due_on: date(), amount_minor: money(), currency: usd(),
  }),
  BusinessRenewal: variant("kind", "renewal", {
    vendor_id: uuid(), due_on: date(), amount_minor: money(), currency: usd(), description: text8000(),
  }),
  BusinessBudget: variant("kind", "budget", {
    starts_on: date(), ends_on: date(), amount_minor: money(), currency: usd(),
  }),
  BusinessProcurement: variant("kind", "procurement", {
    vendor_id: uuid(), budget_id: uuid(), amount_minor: money(), currency: usd(), purpose: text8000(),
  }),
  BusinessDisposal: variant("kind", "disposal", { asset_id: uuid(), reason: text8000() }),
  BusinessProject: variant("kind", "project", {
    starts_on: date(), ends_on: date(), description: text8000(), "budget_id?": orNull(uuid()),
  }),
  BusinessTask: variant("kind", "task", {
    project_id: uuid(), "assigned_to?": orNull(uuid()), due_on: date(), description: text8000(),
  }),
  BusinessCampaign: variant("kind", "campaign", {
    objective: text8000(), audience_note: text8000(), consent_basis: text8000(), due_on: date(),
  }),
  BusinessReview: variant("kind", "review", {
    report_id: uuid(), summary: text8000(), decisions: text8000(), due_on: date(),
  }),
  BusinessDetails: oneOf(...[
    "BusinessDocument", "BusinessRunbook", "BusinessRelationship", "BusinessVendor", "BusinessWarranty",
    "BusinessLicense", "BusinessRenewal", "BusinessBudget", "BusinessProcurement", "BusinessDisposal",
    "BusinessProject", "BusinessTask", "BusinessCampaign", "BusinessReview",
  ].map(ref)),
  BusinessCommand: oneOf(
    variant("action", "put", {
      id: uuid(),
      expected_revision: int(0),
      title: str(1, 160),
      visibility: visibility(),
      details: ref("BusinessDetails"),
    }),
    variant("action", "transition", {
      id: uuid(),
      expected_revision: int(1),
      state: en("draft", "published", "archived", "submitted", "approved", "ordered", "received",
        "cancelled", "completed", "ready", "active", "closed"),
      "evidence_ref?": orNull(str(null, 160)),
    }),
  ),
};

// Request bodies written inline in their operation.
export const inlineBodies = {
  ticket: closed({
    subject: described(str(1, 512), "Nonblank, no control characters, at most 512 UTF-8 bytes."),
    body: described(str(null, 16384), "At most 16384 UTF-8 bytes."),
    "asset_id?": orNull(uuid()),
  }),
  quote: closed({
    plan: en("personal", "household", "msp"),
    devices: described(int(0, 10000),
      "Zero allowed only for MSP organization base; Personal and Household require at least one device."),
    add_ons: arr(string(), { max: 0 }),
  }),
  companyAccess: oneOf(
    variant("action", "invite", {
      principal_id: uuid(),
      role: en("customer", "technician", "dispatcher", "company_admin", "billing"),
    }),
    variant("action", "offboard", { principal_id: uuid() }),
    variant("action", "delegate", { provider_tenant_id: uuid(), enabled: boolean() }),
    variant("action", "assign_customer", { customer_tenant_id: uuid(), principal_id: uuid(), enabled: boolean() }),
    variant("action", "directory_put", {
      record_id: uuid(),
      kind: en("branch", "site", "team"),
      name: str(1, 120),
      parent_id: orNull(uuid()),
    }),
  ),
  marketplaceCommand: oneOf(
    variant("action", "profile_put", {
      id: uuid(),
      company_id: oneOf(uuid(), nil()),
      expected_revision: int(0),
      details: closed({
        display_name: str(1, 120),
        services: arr(str(null, 80), { min: 1, max: 32 }),
        self_reported_skills: arr(str(null, 80), { max: 32 }),
        available_until: int(0, 253402300799),
        capacity: int(0, 100),
        remote_countries: arr(str(null, 80), { max: 32 }),
        onsite: oneOf(closed({
          country: country(),
          latitude: num(-90, 90),
          longitude: num(-180, 180),
          radius_km: { type: "number", exclusiveMinimum: 0, maximum: 1000 },
        }), nil()),
        directory_consent: boolean(),
      }),
    }),
    variant("action", "profile_submit", { id: uuid() }),
    variant("action", "profile_offboard", { id: uuid() }),
    variant("action", "appeal", { id: uuid(), reason: str(1, 2000) }),
    variant("action", "project_put", {
      id: uuid(),
      company_id: oneOf(uuid(), nil()),
      expected_revision: int(0),
      details: closed({
        title: str(1, 180),
        summary: str(1, 4000),
        service: str(1, 80),
        mode: en("remote", "onsite"),
      }),
    }),
    variant("action", "invite", { id: uuid(), profile_id: uuid() }),
    variant("action", "bid", {
      id: uuid(),
      profile_id: uuid(),
      bid_id: uuid(),
      details: closed({
        amount_minor: int(4000, 50000),
        currency: usd(),
        scope: str(1, 4000),
        milestones: arr(closed({ title: str(1, 180), amount_minor: int(1, 50000) }), { min: 1, max: 20 }),
      }),
    }),
    variant("action", "withdraw_bid", { id: uuid(), bid_id: uuid() }),
    variant("action", "award", { id: uuid(), bid_id: uuid() }),
    variant("action", "cancel", { id: uuid(), reason: str(1, 2000) }),
    variant("action", "dispute", { id: uuid(), reason: str(1, 2000) }),
  ),
  marketplaceSearch: closed({
    stage: en("nearby", "regional", "extended", "global"),
    mode: en("remote", "onsite"),
    service: str(1, null),
    country: country(),
    "latitude?": num(-90, 90),
    "longitude?": num(-180, 180),
  }),
  securityReview: oneOf(
    variant("action", "request", {
      id: uuid(),
      reason: str(1, 2000),
      asset_id: uuid(),
      kind: en("scan_quick", "scan_full", "quarantine_keep", "quarantine_restore", "remediation",
        "incident_escalation"),
      provider_reference: pattern("^[A-Za-z0-9_.:-]+$", 1, 120),
    }),
    ...["approve", "deny", "escalate", "revoke"].map((action) =>
      variant("action", action, { id: uuid(), reason: str(1, 2000), expected_revision: int(1) })),
  ),
};
