// The shared operator console end to end: the server binary on a database of its
// own, credentials and computers seeded as the owner role, tickets created through
// the API, and the page reading the real console-state route. Nothing is
// intercepted.
import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import {
  artifactsDir, firePageHide, hideDocument, launchBrowser, psql, serverEnvironmentPresent, startRealServer, storedTraces,
} from './harness.mjs';

const skip = serverEnvironmentPresent() ? false : 'needs the test database cluster and the server binary';
const SCOPES = ['tickets:read', 'tickets:write', 'assets:read'];
const SEEN_AT = '2026-03-02 08:15:00.987+00';
const SEEN_MS = Date.UTC(2026, 2, 2, 8, 15, 0, 987);
const CLEARED = 'Access could not be verified. Data and credentials cleared. Reconnect to try again.';

let server;
let tenant;
let user;
let token;
let revocable;
let ticketsOnly;
const assets = [];
const tickets = [];

const newToken = () => randomBytes(32).toString('hex');
const digest = (value) => '\\x' + createHash('sha256').update(value).digest('hex');
const owner = (sql) => psql(server.database, 'SET ROLE qel_owner; ' + sql);

function issueToken(value, scopes) {
  const list = scopes.map((scope) => `'${scope}'`).join(',');
  owner(`SELECT control_plane_admin.issue_operator_token('${tenant}', '${user}', '${digest(value)}'::bytea, ARRAY[${list}])`);
}

function insertAsset(tenantId, hostname, status, lastSeen) {
  const id = owner(`SET app.tenant_id = '${tenantId}';
    INSERT INTO assets(tenant_id, hostname, os_family, status, last_seen_at)
    VALUES ('${tenantId}', '${hostname}', 'windows', '${status}', ${lastSeen ? `'${lastSeen}'` : 'NULL'}) RETURNING id`);
  return { asset_id: id, hostname, status, last_seen_ms: lastSeen ? SEEN_MS : null };
}

async function api(route, init = {}, credential = token) {
  const response = await fetch(server.origin + route, {
    ...init, headers: { authorization: 'Bearer ' + credential, ...init.headers },
  });
  return { status: response.status, body: await response.json() };
}

async function createTicket(subject, assetId) {
  const { status, body } = await api('/api/v1/tickets', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'idempotency-key': randomUUID() },
    body: JSON.stringify({ subject, body: `Reported by the front desk: ${subject}.`, ...(assetId ? { asset_id: assetId } : {}) }),
  });
  assert.equal(status, 201, JSON.stringify(body));
  tickets.push(body);
  return body;
}

before(async () => {
  if (skip) return;
  server = await startRealServer();
  [tenant, user] = owner(`WITH t AS (SELECT control_plane_admin.create_tenant('Harbour Dental') AS id)
    SELECT t.id, control_plane_admin.create_user(t.id, 'technician', 'Tess Operator') FROM t`).split('|');
  token = newToken();
  revocable = newToken();
  ticketsOnly = newToken();
  issueToken(token, SCOPES);
  issueToken(revocable, SCOPES);
  issueToken(ticketsOnly, ['assets:read', 'tickets:write']);
  assets.push(insertAsset(tenant, 'reception <img src=x onerror=alert(1)>', 'online', SEEN_AT));
  assets.push(insertAsset(tenant, 'surgery-2', 'pending', null));
  // Another organisation's computer, which row-level security must keep out.
  const other = owner(`SELECT control_plane_admin.create_tenant('Elsewhere Ltd')`);
  insertAsset(other, 'not-yours', 'online', SEEN_AT);
  await createTicket('Printer <b>offline</b> at reception', assets[0].asset_id);
  await createTicket('New starter needs an account', null);
});

after(async () => { await server?.close(); });

let browser;
let page;
let stateRequests;

beforeEach(async () => {
  if (skip) return;
  browser = await launchBrowser();
  page = browser.page;
  stateRequests = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/v1/console-state') stateRequests.push(request);
  });
});

afterEach(async () => {
  if (skip) return;
  assert.deepEqual(browser.problems, [], 'no CSP violation, page error or console error');
  await browser.close();
});

async function openAndConnect(credential = token) {
  await page.goto(server.origin + '/console');
  await page.fill('#credential', credential);
  await page.click('#connect');
}

const text = (selector) => page.textContent(selector);
const statusIs = (message) => page.waitForFunction((m) => document.getElementById('status').textContent === m, message);
const ticketCardsAre = (count) => page.waitForFunction((n) => document.querySelectorAll('#tickets .card').length === n, count);
const cardTexts = (grid) => page.$$eval(`#${grid} .card`, (cards) => cards.map((card) =>
  [...card.children].map((child) => child.textContent)));
const localTime = (ms) => page.evaluate((value) => new Date(value).toLocaleString(), ms);
const byId = (key) => (a, b) => (a[key] < b[key] ? -1 : 1);

async function expectedTicketCards() {
  return [...tickets].sort(byId('ticket_id')).map((ticket) => [ticket.subject, `Ticket ${ticket.ticket_id}`,
    `Status: ${ticket.status}`, ticket.asset_id ? `Device ${ticket.asset_id}` : 'No linked device']);
}

// Everything the session showed is gone and no credential is held.
async function assertCleared(message) {
  assert.equal(await text('#status'), message);
  assert.equal(await page.isHidden('#overview'), true);
  assert.equal(await page.$$eval('#devices > *, #tickets > *', (found) => found.length), 0);
  for (const id of ['identity', 'permissions', 'freshness', 'comparison', 'device-limit', 'ticket-limit']) {
    assert.equal(await text('#' + id), '', id + ' is emptied');
  }
  assert.equal(await page.inputValue('#credential'), '');
  assert.equal(await page.isDisabled('#refresh'), true);
  assert.equal(await page.isDisabled('#disconnect'), true);
  const html = await page.content();
  assert.ok([token, revocable, ticketsOnly].every((credential) => !html.includes(credential)), 'no credential in the page');
}

test('tickets and computers from the real server appear, a new ticket arrives within 30 s, hiding clears it all',
  { skip }, async () => {
    // The page's clock stands still unless moved, so the 30 s refresh cannot come early.
    const clockStart = Date.now();
    await page.clock.install({ time: clockStart });
    await page.clock.pauseAt(clockStart + 1_000);
    const startedAt = Date.now();
    await openAndConnect();
    await statusIs('Connected. Read-only state refreshed.');
    const afterConnect = Date.now();
    assert.equal(stateRequests.length, 1);
    assert.equal(stateRequests[0].headers().authorization, 'Bearer ' + token);

    assert.equal(await text('#identity'), `Organization ${tenant} · Operator ${user}`);
    assert.equal(await text('#permissions'), `Current scopes: ${SCOPES.join(', ')}. This view permits no privileged actions.`);
    const observations = new Set();
    for (let ms = Math.floor(startedAt / 1000) * 1000 - 1000; ms <= afterConnect + 1000; ms += 1000) observations.add(await localTime(ms));
    const freshness = /^Server observation: (.+)\. Automatically rechecked every 30 seconds while visible\.$/.exec(await text('#freshness'));
    assert.ok(freshness && observations.has(freshness[1]), 'the server observed the state just now: ' + freshness?.[1]);
    const snapshot = await api('/api/v1/console-state');
    assert.equal(snapshot.status, 200);
    assert.equal(await text('#comparison'), `State ${snapshot.body.state_hash}. Equal hashes mean equal visible state for this account and permission set; this is not an authorization token.`);

    assert.equal(await text('#device-limit'), '2 computer(s)');
    assert.equal(await text('#ticket-limit'), '2 ticket(s)');
    const deviceCards = [];
    for (const asset of [...assets].sort(byId('asset_id'))) {
      deviceCards.push([asset.hostname, `windows · ${asset.status}`, `Device ${asset.asset_id}`,
        asset.last_seen_ms === null ? 'No heartbeat received' : `Last seen ${await localTime(asset.last_seen_ms)}`]);
    }
    assert.deepEqual(await cardTexts('devices'), deviceCards);
    assert.deepEqual(await cardTexts('tickets'), await expectedTicketCards());
    assert.equal(await page.$$eval('#overview img, #overview b', (found) => found.length), 0, 'server text never becomes markup');
    assert.deepEqual(await storedTraces(page),
      { localStorage: 0, sessionStorage: 0, cookie: '', databases: 0, serviceWorkers: 0, caches: 0, cookies: 0 });
    await page.screenshot({ path: path.join(artifactsDir(), 'shared-console-live.png'), fullPage: true });

    const third = await createTicket('Backup drive is full', assets[1].asset_id);
    await page.clock.fastForward(29_000);
    assert.equal(stateRequests.length, 1, 'no refresh before 30 s');
    assert.equal((await cardTexts('tickets')).length, 2);
    await page.clock.fastForward(1_000);
    await ticketCardsAre(3);
    await statusIs('Connected. Read-only state refreshed.');
    assert.equal(stateRequests.length, 2);
    assert.equal(await text('#ticket-limit'), '3 ticket(s)');
    assert.deepEqual(await cardTexts('tickets'), await expectedTicketCards());
    assert.ok((await text('#tickets')).includes(`Ticket ${third.ticket_id}`));
    const changed = await api('/api/v1/console-state');
    assert.notEqual(changed.body.state_hash, snapshot.body.state_hash);
    assert.equal(await text('#comparison'), `State ${changed.body.state_hash}. Equal hashes mean equal visible state for this account and permission set; this is not an authorization token.`);

    await page.fill('#credential', 'typed-but-not-sent');
    await hideDocument(page);
    await assertCleared('Tab hidden. Reconnect to verify access.');
    await page.clock.fastForward(60_000);
    assert.equal(stateRequests.length, 2, 'no request once hidden');
    assert.deepEqual(await storedTraces(page),
      { localStorage: 0, sessionStorage: 0, cookie: '', databases: 0, serviceWorkers: 0, caches: 0, cookies: 0 });
  });

test('leaving the page clears the live data; a token revoked in the database is refused on the next refresh',
  { skip }, async () => {
    await openAndConnect();
    await statusIs('Connected. Read-only state refreshed.');
    assert.deepEqual(await cardTexts('tickets'), await expectedTicketCards());
    await firePageHide(page);
    await assertCleared('Disconnected. Credentials cleared.');

    await page.fill('#credential', revocable);
    await page.click('#connect');
    await statusIs('Connected. Read-only state refreshed.');
    assert.equal(await text('#device-limit'), '2 computer(s)');
    assert.equal(owner(`SELECT control_plane_admin.revoke_operator_token('${digest(revocable)}'::bytea)`), 't');
    await page.click('#refresh');
    await statusIs(CLEARED);
    await assertCleared(CLEARED);
    const requests = stateRequests.length;
    await page.evaluate(() => document.getElementById('refresh').removeAttribute('disabled'));
    await page.click('#refresh');
    assert.equal(stateRequests.length, requests, 'no request without a credential');
  });

test('a token without tickets:read is refused by the server and cleared', { skip }, async () => {
  assert.equal((await api('/api/v1/console-state', {}, ticketsOnly)).status, 403);
  await openAndConnect(ticketsOnly);
  await statusIs(CLEARED);
  await assertCleared(CLEARED);
  assert.equal(stateRequests.length, 1);
});
