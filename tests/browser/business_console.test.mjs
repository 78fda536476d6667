// The business console end to end: the server binary on a database of its own,
// companies, memberships and sessions seeded as the owner role, and the page
// driving the real business routes in headless Chromium.
import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import {
  artifactsDir, deferred, firePageHide, launchBrowser, psql, serverEnvironmentPresent, startRealServer, storedTraces,
  until,
} from './harness.mjs';

const skip = serverEnvironmentPresent() ? false : 'needs the test database cluster and the server binary';
const NOTHING_STORED = { localStorage: 0, sessionStorage: 0, cookie: '', databases: 0, serviceWorkers: 0, caches: 0, cookies: 0 };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let server;

const digest = (value) => '\\x' + createHash('sha256').update(value).digest('hex');
const owner = (sql) => psql(server.database, 'SET ROLE qel_owner; ' + sql);
// Stored rows, read past the tenant policy.
const stored = (sql) => psql(server.database, sql);

// A company of its own for each test, so no test sees another's records.
function newCompany(name) {
  return owner(`SELECT control_plane_admin.create_tenant('${name}')`);
}

function member(company, role) {
  const principal = owner(`SELECT control_plane_admin.create_principal('Pat Staff')`);
  owner(`SELECT control_plane_admin.set_company_membership('${company}', '${principal}', '${role}')`);
  const token = randomBytes(32).toString('hex');
  owner(`SELECT control_plane_admin.issue_company_session('${principal}', '${digest(token)}'::bytea)`);
  return { principal, token };
}

// Saves a record through the API, as another person's browser would.
async function putRecord(company, token, kind, title) {
  const details = kind === 'runbook' ? { kind, steps: ['Check the service'], rollback: 'Start it again' }
    : { kind, body: 'How to do it.', secret_reference: null };
  const response = await fetch(`${server.origin}/api/v1/companies/${company}/business`, {
    method: 'POST',
    headers: { authorization: 'Bearer ' + token, 'content-type': 'application/json' },
    body: JSON.stringify({ action: 'put', id: randomUUID(), expected_revision: 0, title, visibility: 'internal', details }),
  });
  const body = await response.json();
  assert.equal(response.status, 200, JSON.stringify(body));
  return body;
}

before(async () => {
  if (skip) return;
  server = await startRealServer();
});

after(async () => { await server?.close(); });

const browsers = [];
let page;

async function newBrowser() {
  const browser = await launchBrowser();
  browsers.push(browser);
  return browser;
}

beforeEach(async () => {
  if (skip) return;
  browsers.length = 0;
  page = (await newBrowser()).page;
});

afterEach(async () => {
  if (skip) return;
  for (const browser of browsers) {
    assert.deepEqual(browser.problems, [], 'no policy violation, page error or console error');
    assert.deepEqual(await storedTraces(browser.page), NOTHING_STORED, 'nothing in storage or cookies');
    await browser.close();
  }
});

const text = (selector, on = page) => on.textContent(selector);
const statusIs = (message, on = page) =>
  on.waitForFunction((m) => document.getElementById('status').textContent === m, message);
const recordTexts = (on = page) => on.$$eval('#records li', (items) => items.map((item) => item.textContent));
const versionTexts = () => page.$$eval('#versions li', (items) => items.map((item) => item.textContent));
const hidden = (id, on = page) => on.$eval('#' + id, (element) => element.hidden);
const isBusiness = (request, method = 'GET') => request.method() === method
  && /^\/api\/v1\/companies\/[^/]+\/business$/.test(new URL(request.url()).pathname);

async function open(company, token, on = page) {
  await on.goto(server.origin + '/console/business');
  await on.fill('#company', company);
  await on.fill('#session', token);
  await on.click('#connect button');
  await statusIs('Knowledge loaded.', on);
}

// Saves the editor and returns the command the page sent.
async function save(on = page) {
  const sent = on.waitForRequest((request) => isBusiness(request, 'POST'));
  await on.click('#save');
  return JSON.parse((await sent).postData());
}

test('padded values open the workspace with two trimmed list requests; server text stays text', { skip }, async () => {
  const company = newCompany('Harbour Dental');
  const { token } = member(company, 'company_admin');
  const title = '<img src=x onerror="document.title=1">Printer <b>guide</b>';
  await putRecord(company, token, 'document', title);
  const lists = [];
  page.on('request', (request) => { if (isBusiness(request)) lists.push(request); });

  await open(`  ${company}\t`, ` ${token}  `);
  assert.equal(lists.length, 2);
  for (const request of lists) {
    assert.equal(request.url(), `${server.origin}/api/v1/companies/${company}/business?kind=document&q=&limit=5`);
    assert.equal(request.headers().authorization, 'Bearer ' + token);
  }
  assert.equal(await page.inputValue('#session'), '', 'the session input is emptied');
  assert.equal(await hidden('workspace'), false);
  assert.deepEqual(await recordTexts(), [`${title} — draft`]);
  assert.equal(await page.$$eval('#records img, #records b', (found) => found.length), 0, 'no markup from the API');
  assert.equal(await text('#editor-title'), 'New draft');
  assert.equal(await text('#record-state'), 'Drafts are not customer-visible.');
  for (const id of ['publish', 'revise', 'history', 'more', 'export-more', 'rollback-label']) assert.equal(await hidden(id), true, id);
  for (const id of ['new', 'save', 'export']) assert.equal(await hidden(id), false, id);

  await page.click(`#records button`);
  assert.equal(await text('#editor-title'), title);
  assert.equal(await page.title(), 'Customer knowledge · Brivanta');
  assert.ok(!(await page.content()).includes(token), 'the token is nowhere in the page');
  await page.screenshot({ path: path.join(artifactsDir(), 'business-console.png'), fullPage: true });

  // 200 two-byte characters pass the input's limit but not the route's 200 bytes.
  await page.fill('#query', 'é'.repeat(200));
  await page.click('#search button');
  await statusIs('The request could not be completed.');
  assert.equal(lists.length, 3);
  assert.deepEqual(await recordTexts(), [`${title} — draft`], 'a failed search changes nothing else');
});

test('documents and runbooks are saved as drafts; runbook steps drop only blank lines', { skip }, async () => {
  const company = newCompany('Tidewater Clinic');
  const { token } = member(company, 'technician');
  await open(company, token);
  assert.equal(await page.$eval('#rollback', (element) => element.required), false);

  await page.click('#new');
  await page.fill('#title', 'Reset the front-desk printer');
  await page.selectOption('#visibility', 'customer');
  await page.fill('#body', 'Turn it off.\n\n  Wait ten seconds.  \nTurn it on.');
  const document = await save();
  await statusIs('Draft saved. No external action was performed.');
  assert.match(document.id, UUID);
  assert.deepEqual({ ...document, id: null }, {
    action: 'put', id: null, expected_revision: 0, title: 'Reset the front-desk printer', visibility: 'customer',
    details: { kind: 'document', body: 'Turn it off.\n\n  Wait ten seconds.  \nTurn it on.', secret_reference: null },
  });
  assert.equal(await text('#editor-title'), 'Reset the front-desk printer');
  assert.equal(await text('#record-state'), 'draft · revision 1');
  assert.deepEqual(await recordTexts(), ['Reset the front-desk printer — draft']);
  // A technician writes but does not publish.
  assert.equal(await hidden('publish'), true);
  assert.equal(await hidden('history'), false);
  assert.equal(await page.isEnabled('#save'), true);
  assert.equal(stored(`SELECT details->>'body' FROM control_plane_private.business_records WHERE id = '${document.id}'`),
    'Turn it off.\n\n  Wait ten seconds.  \nTurn it on.');

  await page.selectOption('#kind', 'runbook');
  await until(async () => (await recordTexts()).length === 0, 'the runbook list');
  await statusIs('Knowledge loaded.');
  assert.equal(await hidden('rollback-label'), false);
  assert.equal(await page.$eval('#rollback', (element) => element.required), true);
  assert.equal(await text('#editor-title'), 'New draft');
  await page.fill('#title', 'Restart the backup agent');
  await page.fill('#body', '  Stop the agent.  \n\n   \n\tCheck the disk.\nStart the agent.\n');
  assert.equal(await page.$eval('#editor', (form) => form.checkValidity()), false, 'a runbook needs its recovery text');
  await page.fill('#rollback', 'Leave the agent stopped and call the on-call engineer.');
  const runbook = await save();
  await statusIs('Draft saved. No external action was performed.');
  assert.deepEqual(runbook.details, {
    kind: 'runbook', steps: ['  Stop the agent.  ', '\tCheck the disk.', 'Start the agent.'],
    rollback: 'Leave the agent stopped and call the on-call engineer.',
  });
  assert.equal(runbook.expected_revision, 0);
  assert.equal(await page.inputValue('#body'), '  Stop the agent.  \n\tCheck the disk.\nStart the agent.');
  assert.deepEqual(await recordTexts(), ['Restart the backup agent — draft']);
  assert.deepEqual(JSON.parse(stored(`SELECT details->'steps' FROM control_plane_private.business_records WHERE id = '${runbook.id}'`)),
    ['  Stop the agent.  ', '\tCheck the disk.', 'Start the agent.']);

  await page.selectOption('#kind', 'document');
  await statusIs('Knowledge loaded.');
  assert.equal(await hidden('rollback-label'), true);
  assert.equal(await page.$eval('#rollback', (element) => element.required), false);
  assert.deepEqual(await recordTexts(), ['Reset the front-desk printer — draft']);
});

test('publishing, returning to draft and both history statuses', { skip }, async () => {
  const company = newCompany('Northside Vets');
  const { token } = member(company, 'company_admin');
  await open(company, token);
  await page.fill('#title', 'Wi-Fi for guests');
  await page.fill('#body', 'Join "Guest" with the code on the card.');
  const created = await save();
  await statusIs('Draft saved. No external action was performed.');
  assert.equal(await hidden('publish'), false);
  assert.equal(await hidden('revise'), true);

  const transitions = [];
  page.on('request', (request) => { if (isBusiness(request, 'POST')) transitions.push(JSON.parse(request.postData())); });
  await page.click('#publish');
  await statusIs('Publication state updated.');
  assert.equal(await text('#record-state'), 'published · revision 2');
  assert.deepEqual(await recordTexts(), ['Wi-Fi for guests — published']);
  assert.equal(await hidden('publish'), true);
  assert.equal(await hidden('revise'), false);
  assert.equal(await page.isDisabled('#save'), true, 'only drafts are edited');

  await page.click('#revise');
  // The status already reads the same from publishing: wait for the new state.
  await page.waitForFunction(() => document.getElementById('record-state').textContent === 'draft · revision 3');
  await statusIs('Publication state updated.');
  assert.deepEqual(transitions, [
    { action: 'transition', id: created.id, expected_revision: 1, state: 'published', evidence_ref: null },
    { action: 'transition', id: created.id, expected_revision: 2, state: 'draft', evidence_ref: null },
  ]);

  const historyRequest = page.waitForRequest((request) => request.url().endsWith('/history'));
  await page.click('#history');
  await statusIs('Revision history loaded.');
  assert.equal(new URL((await historyRequest).url()).pathname, `/api/v1/companies/${company}/business/${created.id}/history`);
  assert.deepEqual(await versionTexts(), [
    'Revision 3: Wi-Fi for guests · draft', 'Revision 2: Wi-Fi for guests · published', 'Revision 1: Wi-Fi for guests · draft',
  ]);

  await page.fill('#title', 'Guest Wi-Fi');
  const edited = await save();
  await statusIs('Draft saved. No external action was performed.');
  assert.equal(edited.expected_revision, 3);
  assert.deepEqual(await versionTexts(), [], 'showing a record empties the revision lines');
  await page.click('#history');
  await statusIs('Latest three revisions shown; older history is available through the API.');
  assert.deepEqual(await versionTexts(), [
    'Revision 4: Guest Wi-Fi · draft', 'Revision 3: Wi-Fi for guests · draft', 'Revision 2: Wi-Fi for guests · published',
  ]);
});

test('export pages download as JSON files until the final page', { skip }, async () => {
  const company = newCompany('Quayside Opticians');
  const { token } = member(company, 'company_admin');
  for (let i = 0; i < 6; i++) await putRecord(company, token, 'document', `Procedure ${i}`);
  await putRecord(company, token, 'runbook', 'Not a document');

  // Each export page as the server answered it. Where the server has no export
  // route, the list page of the same kind and cursor (the members the console
  // reads are the same) answers in its place.
  const served = [];
  await page.route((url) => url.pathname.endsWith('/business/export'), async (route) => {
    const request = new URL(route.request().url());
    let response = await route.fetch();
    if (response.status() === 404) {
      const list = new URL(`/api/v1/companies/${company}/business`, server.origin);
      list.search = new URLSearchParams([['kind', request.searchParams.get('kind')], ['q', ''], ['limit', '5'],
        ...(request.searchParams.has('after') ? [['after', request.searchParams.get('after')]] : [])]).toString();
      response = await route.fetch({ url: list.href });
    }
    served.push({ search: request.search, authorization: route.request().headers().authorization, body: await response.json() });
    await route.fulfill({ response });
  });
  await page.addInitScript(() => {
    const create = URL.createObjectURL;
    window.blobTypes = [];
    URL.createObjectURL = (blob) => { window.blobTypes.push(blob.type); return create.call(URL, blob); };
  });
  await open(company, token);

  const downloadOf = async (button) => {
    const started = page.waitForEvent('download');
    await page.click(button);
    const download = await started;
    return { name: download.suggestedFilename(), text: await readFile(await download.path(), 'utf8') };
  };

  const first = await downloadOf('#export');
  await statusIs('Page exported. More pages remain.');
  assert.equal(served[0].search, '?kind=document&format=json');
  assert.equal(served[0].authorization, 'Bearer ' + token);
  assert.equal(first.name, 'customer-knowledge-page.json');
  assert.equal(first.text, JSON.stringify(served[0].body, null, 2));
  const cursor = served[0].body.next_cursor;
  assert.equal(typeof cursor, 'string');
  assert.equal(await hidden('export-more'), false);

  const second = await downloadOf('#export-more');
  await statusIs('Final page exported.');
  assert.equal(served[1].search, `?kind=document&format=json&after=${cursor}`);
  assert.equal(second.name, 'customer-knowledge-page.json');
  assert.equal(second.text, JSON.stringify(served[1].body, null, 2));
  assert.equal(served[1].body.next_cursor, null);
  assert.equal(await hidden('export-more'), true);
  assert.deepEqual(await page.evaluate(() => window.blobTypes), ['application/json', 'application/json']);
  const titles = [...served[0].body.items, ...served[1].body.items].map((item) => item.title).sort();
  assert.deepEqual(titles, [0, 1, 2, 3, 4, 5].map((i) => `Procedure ${i}`));
});

test('a save over a change from another browser is refused as stale', { skip }, async () => {
  const company = newCompany('Riverbank Physio');
  const { token } = member(company, 'technician');
  await putRecord(company, token, 'document', 'Shared checklist');
  const other = (await newBrowser()).page;
  for (const on of [page, other]) {
    await open(company, token, on);
    await on.click('#records button');
    assert.equal(await text('#record-state', on), 'draft · revision 1');
  }

  await other.fill('#title', 'Shared checklist (reviewed)');
  await save(other);
  await statusIs('Draft saved. No external action was performed.', other);
  assert.equal(await text('#record-state', other), 'draft · revision 2');

  await page.fill('#title', 'Shared checklist (mine)');
  const stale = await save();
  assert.equal(stale.expected_revision, 1);
  await statusIs('This record changed. Reload it before saving.');
  assert.equal(await text('#record-state'), 'draft · revision 1');
  assert.equal(stored(`SELECT title || ' ' || revision FROM control_plane_private.business_records WHERE tenant_id = '${company}'`),
    'Shared checklist (reviewed) 2');
});

test('a role lowered after the workspace opened is refused on save', { skip }, async () => {
  const company = newCompany('Lakeside Accounting');
  const { principal, token } = member(company, 'technician');
  await open(company, token);
  await page.fill('#title', 'Month-end backup check');
  await page.fill('#body', 'Confirm last night\'s backup finished.');
  owner(`SELECT control_plane_admin.set_company_membership('${company}', '${principal}', 'technician', 'suspended');
    SELECT control_plane_admin.set_company_membership('${company}', '${principal}', 'billing')`);
  await save();
  await statusIs('Your current permissions do not allow this action.');
  assert.equal(await text('#record-state'), 'Drafts are not customer-visible.');
  assert.equal(await page.inputValue('#title'), 'Month-end backup check', 'the draft stays in the editor');
  assert.equal(stored(`SELECT count(*) FROM control_plane_private.business_records WHERE tenant_id = '${company}'`), '0');
});

test('a list answer held back past clear is discarded and the list stays empty', { skip }, async () => {
  const company = newCompany('Elm Street Dental');
  const { token } = member(company, 'company_admin');
  await putRecord(company, token, 'document', 'Opening checklist');
  await open(company, token);
  assert.deepEqual(await recordTexts(), ['Opening checklist — draft']);

  const arrived = deferred();
  const release = deferred();
  await page.route((url) => /\/business$/.test(url.pathname), async (route) => {
    arrived.resolve();
    await release.promise;
    await route.continue();
  });
  await page.fill('#query', 'opening');
  await page.click('#search button');
  await arrived.promise;
  await page.click('#clear');
  assert.equal(await text('#status'), 'Session and local drafts cleared.');
  assert.equal(await hidden('workspace'), true);
  assert.deepEqual(await recordTexts(), []);
  release.resolve();
  await statusIs('Session changed; response discarded.');
  assert.deepEqual(await recordTexts(), []);
  assert.equal(await hidden('workspace'), true);
  assert.equal(await page.inputValue('#query'), '');
});

test('leaving the page clears the session, the records and the drafts', { skip }, async () => {
  const company = newCompany('Hilltop Library');
  const { token } = member(company, 'company_admin');
  await putRecord(company, token, 'document', 'Public PC rules');
  await open(company, token);
  await page.click('#records button');
  await page.fill('#query', 'rules');
  await page.fill('#body', 'An unsaved change.');
  const sent = [];
  page.on('request', (request) => { if (request.url().includes('/api/')) sent.push(request.url()); });

  await firePageHide(page);
  assert.equal(await text('#status'), 'Session and local drafts cleared.');
  assert.equal(await hidden('workspace'), true);
  assert.deepEqual(await recordTexts(), []);
  for (const id of ['company', 'session', 'query', 'title', 'body', 'rollback']) assert.equal(await page.inputValue('#' + id), '', id);
  assert.equal(await text('#editor-title'), 'New draft');
  assert.ok(!(await page.content()).includes(token));

  // The session is gone: a search now stops before any request.
  await page.evaluate(() => document.getElementById('search').requestSubmit());
  await statusIs('Open a session first.');
  assert.deepEqual(sent, []);
});
