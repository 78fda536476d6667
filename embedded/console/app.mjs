// Shared operator console. The credential lives only in this module's memory:
// nothing is written to storage, cookies or a service worker, and every text
// that comes from the server is inserted as text, never as markup.

const DEFAULT_CLEAR_MESSAGE = 'Disconnected. Credentials cleared.';
const FAILURE_MESSAGE = 'Access could not be verified. Data and credentials cleared. Reconnect to try again.';
const REQUEST_TIMEOUT_MS = 16000;
const REFRESH_INTERVAL_MS = 30000;
const ROW_LIMIT = 100;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const HASH = /^[0-9a-f]{64}$/;
const TOKEN = /^[\x21-\x7e]{32,4096}$/;

function refuse(reason) {
  throw new TypeError('Invalid console state: ' + reason);
}

const isUuid = (value) => typeof value === 'string' && UUID.test(value);
const isString = (value) => typeof value === 'string';

// Returns the state unchanged when it has exactly the expected shape; throws otherwise.
export function validate(state) {
  if (state === null || typeof state !== 'object' || Array.isArray(state)) refuse('not an object');
  if (state.schema_version !== 1) refuse('schema_version');
  if (state.mode !== 'engineering-operator') refuse('mode');
  if (!isUuid(state.tenant_id) || !isUuid(state.user_id)) refuse('identity');
  if (!isString(state.state_hash) || !HASH.test(state.state_hash)) refuse('state_hash');
  if (!Number.isSafeInteger(state.observed_at_ms) || state.observed_at_ms <= 0) refuse('observed_at_ms');
  const authorization = state.authorization;
  if (authorization === null || typeof authorization !== 'object') refuse('authorization');
  if (authorization.privileged_actions_enabled !== false || authorization.customer_login_enabled !== false) {
    refuse('authorization flags');
  }
  const scopes = authorization.scopes;
  if (!Array.isArray(scopes) || !scopes.every(isString)) refuse('scopes');
  if (!scopes.includes('assets:read') || !scopes.includes('tickets:read')) refuse('scopes');
  if (typeof state.assets_truncated !== 'boolean' || typeof state.tickets_truncated !== 'boolean') {
    refuse('truncation flags');
  }
  if (!Array.isArray(state.assets) || state.assets.length > ROW_LIMIT) refuse('assets');
  if (!Array.isArray(state.tickets) || state.tickets.length > ROW_LIMIT) refuse('tickets');

  const assetIds = new Set();
  for (const asset of state.assets) {
    if (asset === null || typeof asset !== 'object') refuse('asset');
    if (!isUuid(asset.asset_id) || assetIds.has(asset.asset_id)) refuse('asset_id');
    assetIds.add(asset.asset_id);
    if (asset.tenant_id !== state.tenant_id) refuse('asset of another organization');
    if (!isString(asset.hostname) || !isString(asset.status) || !isString(asset.os_family)) refuse('asset text');
    if (asset.last_seen_ms !== null && !Number.isSafeInteger(asset.last_seen_ms)) refuse('last_seen_ms');
  }
  const ticketIds = new Set();
  for (const ticket of state.tickets) {
    if (ticket === null || typeof ticket !== 'object') refuse('ticket');
    if (!isUuid(ticket.ticket_id) || ticketIds.has(ticket.ticket_id)) refuse('ticket_id');
    ticketIds.add(ticket.ticket_id);
    if (ticket.asset_id !== null && !isUuid(ticket.asset_id)) refuse('ticket asset_id');
    if (!isString(ticket.subject) || !isString(ticket.status)) refuse('ticket text');
  }
  return state;
}

// One operator's connection: the token, the last accepted state and at most one
// request in flight. A generation counter makes replies of an earlier
// connection harmless.
export class ConsoleSession {
  #fetch;
  #onChange;
  #generation = 0;
  #token = null;
  #state = null;
  #inFlight = null;

  constructor(fetchFunction = (...args) => globalThis.fetch(...args), onChange = () => {}) {
    this.#fetch = fetchFunction;
    this.#onChange = onChange;
  }

  get connected() {
    return this.#token !== null;
  }

  get state() {
    return this.#state;
  }

  clear(message = DEFAULT_CLEAR_MESSAGE) {
    this.#generation += 1;
    const request = this.#inFlight;
    this.#inFlight = null;
    if (request) request.abort();
    this.#token = null;
    this.#state = null;
    this.#onChange(null, message);
  }

  connect(token) {
    this.clear();
    if (typeof token !== 'string' || !TOKEN.test(token)) {
      this.#onChange(null, 'Enter a valid engineering credential.');
      return Promise.resolve();
    }
    this.#token = token;
    return this.refresh();
  }

  async refresh() {
    if (this.#token === null || this.#inFlight !== null) return;
    const generation = this.#generation;
    const controller = new AbortController();
    this.#inFlight = controller;
    this.#state = null;
    this.#onChange(null, 'Checking access and refreshing…');
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    try {
      let state;
      try {
        const response = await this.#fetch('/api/v1/console-state', {
          method: 'GET',
          headers: { Authorization: 'Bearer ' + this.#token },
          cache: 'no-store',
          credentials: 'omit',
          redirect: 'error',
          signal: controller.signal,
        });
        if (!response.ok) throw new Error('status ' + response.status);
        state = validate(await response.json());
      } catch {
        if (generation === this.#generation) this.clear(FAILURE_MESSAGE);
        return;
      }
      if (generation !== this.#generation) return;
      this.#state = state;
      this.#onChange(state, 'Connected. Read-only state refreshed.');
    } finally {
      clearTimeout(timer);
      if (this.#inFlight === controller) this.#inFlight = null;
    }
  }
}

function localTime(milliseconds) {
  return new Date(milliseconds).toLocaleString();
}

function card(grid, title, lines) {
  const element = document.createElement('article');
  element.className = 'card';
  const heading = document.createElement('h3');
  heading.textContent = title;
  element.append(heading);
  for (const line of lines) {
    const paragraph = document.createElement('p');
    paragraph.textContent = line;
    element.append(paragraph);
  }
  grid.append(element);
}

function wirePage() {
  const $ = (id) => document.getElementById(id);
  const input = $('credential');
  const texts = ['identity', 'permissions', 'freshness', 'comparison', 'device-limit', 'ticket-limit'].map($);
  const [identity, permissions, freshness, comparison, deviceLimit, ticketLimit] = texts;

  const render = (state, message) => {
    $('status').textContent = message;
    $('overview').hidden = !state;
    $('devices').replaceChildren();
    $('tickets').replaceChildren();
    for (const element of texts) element.textContent = '';
    $('refresh').disabled = !session.connected;
    $('disconnect').disabled = !session.connected;
    if (!state) return;
    identity.textContent = 'Organization ' + state.tenant_id + ' · Operator ' + state.user_id;
    permissions.textContent = 'Current scopes: ' + state.authorization.scopes.join(', ')
      + '. This view permits no privileged actions.';
    freshness.textContent = 'Server observation: ' + localTime(state.observed_at_ms)
      + '. Automatically rechecked every 30 seconds while visible.';
    comparison.textContent = 'State ' + state.state_hash
      + '. Equal hashes mean equal visible state for this account and permission set; this is not an authorization token.';
    deviceLimit.textContent = state.assets_truncated
      ? 'Showing the first 100 computers. Use the paginated API for the full list.'
      : state.assets.length + ' computer(s)';
    ticketLimit.textContent = state.tickets_truncated
      ? 'Showing the first 100 tickets. Use the paginated API for the full list.'
      : state.tickets.length + ' ticket(s)';
    for (const asset of state.assets) {
      card($('devices'), asset.hostname, [
        asset.os_family + ' · ' + asset.status,
        'Device ' + asset.asset_id,
        asset.last_seen_ms === null ? 'No heartbeat received' : 'Last seen ' + localTime(asset.last_seen_ms),
      ]);
    }
    for (const ticket of state.tickets) {
      card($('tickets'), ticket.subject, [
        'Ticket ' + ticket.ticket_id,
        'Status: ' + ticket.status,
        ticket.asset_id === null ? 'No linked device' : 'Device ' + ticket.asset_id,
      ]);
    }
  };

  const session = new ConsoleSession(undefined, render);

  $('connect').addEventListener('click', () => {
    const token = input.value;
    input.value = '';
    session.connect(token);
  });
  $('refresh').addEventListener('click', () => session.refresh());
  $('disconnect').addEventListener('click', () => session.clear());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden') return;
    input.value = '';
    session.clear('Tab hidden. Reconnect to verify access.');
  });
  window.addEventListener('pagehide', () => {
    input.value = '';
    session.clear();
  });
  setInterval(() => {
    if (document.visibilityState === 'visible') session.refresh();
  }, REFRESH_INTERVAL_MS);
}

if (typeof document !== 'undefined' && document.getElementById('overview')) wirePage();
