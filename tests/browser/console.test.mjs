// The shared operator console in a real browser, its API answered by fixtures.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import {
  artifactsDir, deferred, firePageHide, hideDocument, json, launchBrowser, startDocumentServer, storedTraces,
} from './harness.mjs';

const TENANT = '0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6';
const OTHER_TENANT = '9f8e7d6c-5b4a-4938-8271-605f4e3d2c1b';
const USER = '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d';
const ASSET_A = '00000000-0000-4000-8000-00000000000a';
const ASSET_B = '00000000-0000-4000-8000-00000000000b';
const TICKET_A = '00000000-0000-4000-8000-0000000000a1';
const TICKET_B = '00000000-0000-4000-8000-0000000000b2';
const TOKEN = 'qel_test_operator_token_0123456789abcdef';
const SEEN_MS = Date.UTC(2024, 4, 17, 9, 30, 0);
const OBSERVED_MS = Date.UTC(2024, 4, 17, 10, 0, 0);

function consoleState(overrides = {}) {
  return {
    schema_version: 1,
    mode: 'engineering-operator',
    tenant_id: TENANT,
    user_id: USER,
    authorization: { scopes: ['assets:read', 'tickets:read'], privileged_actions_enabled: false, customer_login_enabled: false },
    assets: [
      { asset_id: ASSET_A, tenant_id: TENANT, hostname: 'front-desk-pc', os_family: 'windows', status: 'active', last_seen_ms: SEEN_MS },
      { asset_id: ASSET_B, tenant_id: TENANT, hostname: '<img src=x onerror=alert(1)>', os_family: 'linux', status: 'retired', last_seen_ms: null },
    ],
    tickets: [
      { ticket_id: TICKET_A, asset_id: ASSET_A, number: 1, subject: 'Printer <b>offline</b>', status: 'open', severity: 'high' },
      { ticket_id: TICKET_B, asset_id: null, number: 2, subject: 'New starter laptop', status: 'triaged', severity: 'normal' },
    ],
    assets_truncated: false,
    tickets_truncated: false,
    state_hash: 'ab'.repeat(32),
    observed_at_ms: OBSERVED_MS,
    ...overrides,
  };
}

let documents;
let browser;
let page;
let requests;
let answer;

before(async () => { documents = await startDocumentServer(); });
after(async () => { await documents.close(); });

beforeEach(async () => {
  browser = await launchBrowser();
  page = browser.page;
  requests = [];
  answer = (route) => json(route, 200, consoleState());
  await page.route('**/api/v1/console-state', (route) => {
    requests.push(route.request());
    return answer(route);
  });
});

afterEach(async () => {
  assert.deepEqual(browser.problems, [], 'no CSP violation, page error or console error');
  await browser.close();
});

async function open() {
  await page.goto(documents.origin + '/console');
}

async function connect(token = TOKEN) {
  await page.fill('#credential', token);
  await page.click('#connect');
}

const text = (selector) => page.textContent(selector);
const statusIs = (message) => page.waitForFunction((m) => document.getElementById('status').textContent === m, message);
const cardTexts = (grid) => page.$$eval(`#${grid} .card`, (cards) => cards.map((card) =>
  [...card.children].map((child) => child.textContent)));
const localTime = (ms) => page.evaluate((value) => new Date(value).toLocaleString(), ms);

test('connecting shows identity, scopes, computers and tickets as text', async () => {
  await open();
  assert.equal(await text('#status'), 'Disconnected. Credentials remain in memory for this tab only.');
  assert.equal(await page.isHidden('#overview'), true);
  assert.equal(await page.isDisabled('#refresh'), true);
  assert.equal(await page.isDisabled('#disconnect'), true);

  await connect();
  await statusIs('Connected. Read-only state refreshed.');
  assert.equal(await page.inputValue('#credential'), '', 'the input is emptied on connect');
  assert.equal(requests.length, 1);
  const request = requests[0];
  assert.equal(request.method(), 'GET');
  assert.equal(request.headers().authorization, 'Bearer ' + TOKEN);

  assert.equal(await page.isVisible('#overview'), true);
  assert.equal(await page.isEnabled('#refresh'), true);
  assert.equal(await page.isEnabled('#disconnect'), true);
  assert.equal(await text('#identity'), `Organization ${TENANT} · Operator ${USER}`);
  assert.equal(await text('#permissions'), 'Current scopes: assets:read, tickets:read. This view permits no privileged actions.');
  assert.equal(await text('#freshness'),
    `Server observation: ${await localTime(OBSERVED_MS)}. Automatically rechecked every 30 seconds while visible.`);
  assert.equal(await text('#comparison'), `State ${'ab'.repeat(32)}. Equal hashes mean equal visible state for this account and permission set; this is not an authorization token.`);
  assert.equal(await text('#device-limit'), '2 computer(s)');
  assert.equal(await text('#ticket-limit'), '2 ticket(s)');
  assert.deepEqual(await cardTexts('devices'), [
    ['front-desk-pc', 'windows · active', `Device ${ASSET_A}`, `Last seen ${await localTime(SEEN_MS)}`],
    ['<img src=x onerror=alert(1)>', 'linux · retired', `Device ${ASSET_B}`, 'No heartbeat received'],
  ]);
  assert.deepEqual(await cardTexts('tickets'), [
    ['Printer <b>offline</b>', `Ticket ${TICKET_A}`, 'Status: open', `Device ${ASSET_A}`],
    ['New starter laptop', `Ticket ${TICKET_B}`, 'Status: triaged', 'No linked device'],
  ]);
  assert.equal(await page.$$eval('#overview img, #overview b', (found) => found.length), 0, 'server text never becomes markup');

  assert.deepEqual(await storedTraces(page),
    { localStorage: 0, sessionStorage: 0, cookie: '', databases: 0, serviceWorkers: 0, caches: 0, cookies: 0 });
  await page.screenshot({ path: path.join(artifactsDir(), 'shared-console.png'), fullPage: true });
});

test('truncated lists say so', async () => {
  answer = (route) => json(route, 200, consoleState({ assets_truncated: true, tickets_truncated: true }));
  await open();
  await connect();
  await statusIs('Connected. Read-only state refreshed.');
  assert.equal(await text('#device-limit'), 'Showing the first 100 computers. Use the paginated API for the full list.');
  assert.equal(await text('#ticket-limit'), 'Showing the first 100 tickets. Use the paginated API for the full list.');
});

test('a credential outside 32..4096 printable characters is refused without a request', async () => {
  await open();
  await connect('short-token');
  assert.equal(await text('#status'), 'Enter a valid engineering credential.');
  await connect('x'.repeat(31) + ' ');
  assert.equal(await text('#status'), 'Enter a valid engineering credential.');
  assert.equal(requests.length, 0);
  assert.equal(await page.isDisabled('#disconnect'), true);
});

test('refreshes every 30 seconds while visible', async () => {
  // The page's clock stands still unless moved, so a slow start cannot bring the refresh early.
  const clockStart = Date.now();
  await page.clock.install({ time: clockStart });
  await page.clock.pauseAt(clockStart + 1_000);
  await open();
  await connect();
  await statusIs('Connected. Read-only state refreshed.');
  assert.equal(requests.length, 1);
  await page.clock.fastForward(29_000);
  assert.equal(requests.length, 1);
  await page.clock.fastForward(1_000);
  await statusIs('Connected. Read-only state refreshed.');
  assert.equal(requests.length, 2);
  await page.clock.fastForward(30_000);
  await statusIs('Connected. Read-only state refreshed.');
  assert.equal(requests.length, 3);
  await page.click('#refresh');
  await statusIs('Connected. Read-only state refreshed.');
  assert.equal(requests.length, 4);
});

test('an answer that takes 16 seconds is abandoned and everything cleared', async () => {
  await page.clock.install();
  const held = deferred();
  answer = async (route) => { await held.promise; return json(route, 200, consoleState()).catch(() => {}); };
  await open();
  await connect();
  await statusIs('Checking access and refreshing…');
  await page.clock.fastForward(16_000);
  await statusIs('Access could not be verified. Data and credentials cleared. Reconnect to try again.');
  assert.equal(await page.isDisabled('#refresh'), true);
  held.resolve();
});

for (const [name, state] of [
  ['an asset of another tenant', consoleState({ assets: [{ ...consoleState().assets[0], tenant_id: OTHER_TENANT }] })],
  ['a repeated asset id', consoleState({ assets: [consoleState().assets[0], consoleState().assets[0]] })],
  ['more than 100 tickets', consoleState({ tickets: Array.from({ length: 101 }, (_, i) => ({
    ...consoleState().tickets[1], ticket_id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}` })) })],
  ['a privileged flag', consoleState({ authorization: { ...consoleState().authorization, privileged_actions_enabled: true } })],
]) {
  test(`a state with ${name} is refused and the credential cleared`, async () => {
    await open();
    await connect();
    await statusIs('Connected. Read-only state refreshed.');
    answer = (route) => json(route, 200, state);
    await page.click('#refresh');
    await statusIs('Access could not be verified. Data and credentials cleared. Reconnect to try again.');
    assert.equal(await page.isHidden('#overview'), true);
    assert.equal(await page.$$eval('#devices > *, #tickets > *', (found) => found.length), 0);
    assert.equal(await text('#identity'), '');
    assert.equal(await page.isDisabled('#refresh'), true);
    assert.equal(await page.isDisabled('#disconnect'), true);
    await page.evaluate(() => document.getElementById('refresh').removeAttribute('disabled'));
    await page.click('#refresh');
    assert.equal(requests.length, 2, 'no request without a credential');
  });
}

test('a 401 clears the session', async () => {
  answer = (route) => json(route, 401, { error: 'unauthorized' });
  await open();
  await connect();
  await statusIs('Access could not be verified. Data and credentials cleared. Reconnect to try again.');
});

test('hiding the tab and leaving the page clear input, data and credential', async () => {
  await open();
  await connect();
  await statusIs('Connected. Read-only state refreshed.');
  await page.fill('#credential', 'typed-but-not-sent');
  await hideDocument(page);
  assert.equal(await text('#status'), 'Tab hidden. Reconnect to verify access.');
  assert.equal(await page.inputValue('#credential'), '');
  assert.equal(await page.isHidden('#overview'), true);
  assert.equal(await text('#comparison'), '');

  await page.reload();
  await connect();
  await statusIs('Connected. Read-only state refreshed.');
  await page.fill('#credential', 'typed-but-not-sent');
  await firePageHide(page);
  assert.equal(await text('#status'), 'Disconnected. Credentials cleared.');
  assert.equal(await page.inputValue('#credential'), '');
  assert.equal(await page.isHidden('#overview'), true);
  assert.equal(await page.isDisabled('#disconnect'), true);
});

test('a reply that arrives after Disconnect is ignored', async () => {
  const held = deferred();
  answer = async (route) => { await held.promise; return json(route, 200, consoleState()); };
  await open();
  await connect();
  await statusIs('Checking access and refreshing…');
  await page.click('#disconnect');
  assert.equal(await text('#status'), 'Disconnected. Credentials cleared.');
  held.resolve();
  await page.waitForTimeout(100);
  assert.equal(await text('#status'), 'Disconnected. Credentials cleared.');
  assert.equal(await page.isHidden('#overview'), true);
});

test('validate accepts a good state and refuses malformed ones', async () => {
  await open();
  const verdicts = await page.evaluate(async ([good, other]) => {
    const { validate } = await import('/console/app.mjs');
    const attempt = (state) => { try { return validate(state) === state; } catch { return false; } };
    const variant = (change) => { const copy = structuredClone(good); change(copy); return copy; };
    return {
      good: attempt(good),
      empty: attempt(variant((s) => { s.assets = []; s.tickets = []; })),
      upperUuid: attempt(variant((s) => { s.user_id = s.user_id.toUpperCase(); })),
      shortHash: attempt(variant((s) => { s.state_hash = 'ab'; })),
      zeroTime: attempt(variant((s) => { s.observed_at_ms = 0; })),
      missingScope: attempt(variant((s) => { s.authorization.scopes = ['assets:read']; })),
      foreignAsset: attempt(variant((s) => { s.assets[0].tenant_id = other; })),
      badLastSeen: attempt(variant((s) => { s.assets[0].last_seen_ms = 1.5; })),
      repeatedTicket: attempt(variant((s) => { s.tickets[1].ticket_id = s.tickets[0].ticket_id; })),
      badTicketAsset: attempt(variant((s) => { s.tickets[0].asset_id = 'nope'; })),
      truncatedText: attempt(variant((s) => { s.assets_truncated = 'false'; })),
      mode: attempt(variant((s) => { s.mode = 'customer'; })),
    };
  }, [consoleState(), OTHER_TENANT]);
  assert.deepEqual(verdicts, {
    good: true, empty: true, upperUuid: false, shortHash: false, zeroTime: false, missingScope: false,
    foreignAsset: false, badLastSeen: false, repeatedTicket: false, badTicketAsset: false, truncatedText: false, mode: false,
  });
});
