// Business record export files read by independent parsers: every CSV page by
// csv-parse in strict mode and every calendar page by ical.js (both from the npm
// project in tests/browser), compared with the JSON page of the same cursor, and
// raw checks of what the parsers hide (line ends, line lengths, UTF-8 per line,
// continuation lines). The server binary runs on a database of its own.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { createDatabase, dropDatabase, environmentPresent, psql, startServer } from '../agent/harness.mjs';

const require = createRequire(new URL('../browser/package.json', import.meta.url));
const { parse: parseCsv } = require('csv-parse/sync');
const ICAL = require('ical.js');

const skip = environmentPresent() ? false : 'needs the test database cluster and the server binary';
const COLUMNS = ['id', 'kind', 'title', 'state', 'revision', 'currency', 'amount_minor', 'due_on'];
const EVENT_KINDS = ['task', 'renewal', 'license', 'warranty', 'review'];
const CLOSED = ['cancelled', 'archived', 'closed', 'completed'];
// Unicode White_Space, which may stand before a formula sign.
const WHITE = '\\t\\n\\u000b\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const FORMULA = new RegExp(`^[${WHITE}]*[=+\\-@]|^[\\t\\r\\n]`);

let database;
let server;
let company;
let token;

const owner = (sql) => psql(database, 'SET ROLE qel_owner; ' + sql);
const quote = (text) => `'${text.replaceAll("'", "''")}'`;
const idOf = (n) => `40000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

async function api(method, route, body) {
  const response = await fetch(server.base + route, {
    method,
    headers: { authorization: 'Bearer ' + token, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const bytes = Buffer.from(await response.arrayBuffer());
  return { status: response.status, headers: response.headers, bytes, text: bytes.toString('utf8') };
}

async function put(n, title, details) {
  const answer = await api('POST', `/api/v1/companies/${company}/business`,
    { action: 'put', id: idOf(n), expected_revision: 0, title, visibility: 'internal', details });
  assert.equal(answer.status, 200, `${JSON.stringify(title)}: ${answer.text}`);
}

before(async () => {
  if (skip) return;
  database = await createDatabase();
  server = await startServer(database);
  company = owner(`SELECT control_plane_admin.create_tenant('Harbour Dental')`);
  const principal = owner(`SELECT control_plane_admin.create_principal('Pat')`);
  owner(`SELECT control_plane_admin.set_company_membership('${company}', '${principal}', 'company_admin')`);
  token = randomBytes(32).toString('hex');
  owner(`SELECT control_plane_admin.issue_company_session('${principal}', sha256(convert_to('${token}', 'UTF8')))`);

  const vendor = idOf(1);
  const project = idOf(2);
  await put(1, 'Vendor', { kind: 'vendor', contact_reference: 'sales', notes: 'n' });
  await put(2, 'Project', { kind: 'project', starts_on: '2026-01-01', ends_on: '2026-12-31', description: 'd',
    budget_id: null });
  const task = (due) => ({ kind: 'task', project_id: project, assigned_to: null, due_on: due, description: 'x' });
  const renewal = (due, amount) => ({ kind: 'renewal', vendor_id: vendor, due_on: due, amount_minor: amount,
    currency: 'usd', description: 'yearly' });
  const titles = ['=1', '  +1', ' a', '\tTAB first', '-5', '@x', 'say "hi"\nand bye', '€'.repeat(30),
    'a,b;c\\d\nnext', '\u00a0=SUM(A1)', 'x'.repeat(160), 'plain'];
  let n = 3;
  for (const [i, title] of titles.entries())
    await put(n++, title, i % 2 ? renewal(`2026-0${1 + (i % 9)}-1${i % 10}`, i * 100) : task(`2026-1${i % 3}-0${1 + (i % 9)}`));
  await put(n++, 'Campaign', { kind: 'campaign', objective: 'o', audience_note: 'a', consent_basis: 'c',
    due_on: '2026-08-04' });
  await put(n++, 'Budget', { kind: 'budget', starts_on: '2026-01-01', ends_on: '2026-12-31', amount_minor: 5,
    currency: 'usd' });
  await put(n, '-cancelled', task('2026-09-05'));
  const cancelled = await api('POST', `/api/v1/companies/${company}/business`,
    { action: 'transition', id: idOf(n), expected_revision: 1, state: 'cancelled' });
  assert.equal(cancelled.status, 200, cancelled.text);
});

after(async () => {
  if (server) await server.stop();
  if (database) dropDatabase(database);
});

// Every page of one format, following the cursor header.
async function allPages(format) {
  const pages = [];
  let cursor = null;
  for (;;) {
    const query = new URLSearchParams({ format, ...(cursor ? { after: cursor } : {}) });
    const answer = await api('GET', `/api/v1/companies/${company}/business/export?${query}`);
    assert.equal(answer.status, 200, answer.text);
    assert.equal(answer.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(answer.headers.get('cache-control'), 'no-store');
    const json = await api('GET', `/api/v1/companies/${company}/business/export?${new URLSearchParams({ ...(cursor ? { after: cursor } : {}) })}`);
    pages.push({ answer, page: JSON.parse(json.text) });
    cursor = answer.headers.get('x-qel-next-cursor');
    assert.equal(cursor, JSON.parse(json.text).next_cursor);
    if (!cursor) return pages;
    assert.ok(pages.length < 10, 'the cursor must end');
  }
}

function cellOf(value) {
  return FORMULA.test(value) ? "'" + value : value;
}

function expectedRow(item) {
  const details = item.details ?? {};
  const text = (value) => (typeof value === 'string' ? value : '');
  const amount = Number.isInteger(details.amount_minor) && details.amount_minor >= 0 ? String(details.amount_minor) : '';
  return [text(item.id), text(item.kind), text(item.title), text(item.state),
    item.revision === undefined ? 'null' : JSON.stringify(item.revision), text(details.currency), amount,
    text(details.due_on)].map(cellOf);
}

// What a calendar's raw text must be, whatever a parser would forgive.
function checkCalendarLines(bytes) {
  const text = bytes.toString('latin1');
  assert.ok(text.endsWith('\r\n'));
  const lines = text.slice(0, -2).split('\r\n');
  for (const line of lines) {
    assert.ok(!line.includes('\r') && !line.includes('\n'), 'a bare CR or LF');
    assert.ok(Buffer.byteLength(line, 'latin1') <= 73, `a line of ${line.length} octets`);
    new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(line, 'latin1'));
    // A line is a property, or a continuation that begins with one space.
    if (line.startsWith(' ')) assert.ok(line.length > 1, 'an empty continuation');
    else assert.match(line, /^[A-Z]+(;VALUE=DATE)?:/);
  }
  for (const line of lines.filter((l) => l.startsWith('DTSTAMP:'))) assert.match(line, /^DTSTAMP:\d{8}T\d{6}Z$/);
  return lines;
}

function checkCsvPage(bytes, items) {
  const text = bytes.toString('utf8');
  assert.ok(text.startsWith(COLUMNS.join(',') + '\r\n'));
  assert.ok(text.endsWith('\r\n'));
  const rows = parseCsv(text, { columns: false, record_delimiter: '\r\n' });
  assert.deepEqual(rows[0], COLUMNS);
  assert.deepEqual(rows.slice(1), items.map(expectedRow));
  // Read by the header's names too.
  const named = parseCsv(text, { columns: true });
  assert.equal(named.length, items.length);
  for (const [i, record] of named.entries()) assert.equal(record.id, items[i].id);
}

function checkCalendarPage(bytes, page) {
  const lines = checkCalendarLines(bytes);
  assert.equal(lines[0], 'BEGIN:VCALENDAR');
  const calendar = new ICAL.Component(ICAL.parse(bytes.toString('utf8')));
  const events = calendar.getAllSubcomponents('vevent');
  const qualifying = page.items.filter((item) => EVENT_KINDS.includes(item.kind) && !CLOSED.includes(item.state)
    && typeof item.details?.due_on === 'string');
  assert.equal(events.length, qualifying.length);
  for (const [i, item] of qualifying.entries()) {
    const event = events[i];
    assert.equal(event.getFirstPropertyValue('uid'), `${item.id.toLowerCase()}@qel-business`);
    const start = event.getFirstPropertyValue('dtstart');
    assert.equal(start.isDate, true);
    assert.equal(start.toString(), item.details.due_on);
    assert.equal(event.getFirstPropertyValue('summary'), item.title.replaceAll('\r', ''));
    assert.equal(event.getFirstPropertyValue('sequence'), item.revision);
  }
  return events.length;
}

test('every CSV page reads back through csv-parse in strict mode', { skip }, async () => {
  const pages = await allPages('csv');
  assert.deepEqual(pages.map(({ page }) => page.items.length), [5, 5, 5, 2]);
  for (const { answer, page } of pages) {
    assert.equal(answer.headers.get('content-type'), 'text/csv; charset=utf-8');
    checkCsvPage(answer.bytes, page.items);
  }
  // The apostrophe lands exactly where the rule puts it.
  const all = pages.flatMap(({ page }) => page.items);
  const defused = all.filter((item) => FORMULA.test(item.title)).map((item) => item.title);
  assert.deepEqual(defused.sort(), ['\tTAB first', '  +1', '-5', '-cancelled', '=1', '@x', '\u00a0=SUM(A1)'].sort());
});

test('every calendar page reads back through ical.js', { skip }, async () => {
  const pages = await allPages('ics');
  let events = 0;
  let folded = 0;
  for (const { answer, page } of pages) {
    assert.equal(answer.headers.get('content-type'), 'text/calendar; charset=utf-8');
    events += checkCalendarPage(answer.bytes, page);
    folded += checkCalendarLines(answer.bytes).filter((line) => line.startsWith(' ')).length;
  }
  assert.equal(events, 12);
  assert.ok(folded >= 3, 'the long titles are folded');
});

// Last: it replaces the export function with a crafted page, for what the API
// cannot store (a CR in a title, upper-case and braced ids, many-byte titles).
test('a crafted page reads back through both parsers', { skip }, async () => {
  const items = [
    { id: '{4A000000-0000-4000-8000-0000000000AB}', kind: 'review', state: 'draft', revision: 7,
      title: 'line\r\nbreak, with; \\ all', details: { due_on: '2027-02-28' } },
    { id: '4B000000000040008000000000000CD0', kind: 'warranty', state: null, revision: 0,
      title: '😀'.repeat(40), details: { due_on: '2027-03-01', currency: 'usd', amount_minor: 12 } },
    { id: 'x', kind: 'campaign', state: 'active', revision: 1, title: '=cmd|\' /C calc\'!A0',
      details: { due_on: '2027-03-02' } },
    { id: '4C000000-0000-4000-8000-0000000000EF', kind: 'task', state: 'active', revision: 1,
      title: '"quoted"\r', details: { due_on: '2027-03-03', amount_minor: 1.5 } },
  ];
  const page = { items, next_cursor: 'next page', export_stamp: '20270101T000000Z' };
  owner(`CREATE OR REPLACE FUNCTION control_plane_private.business_export(p_token_digest bytea, p_company uuid,
    p_kind text, p_after uuid) RETURNS jsonb
    LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ SELECT ${quote(JSON.stringify(page))}::jsonb $f$`);
  const csv = await api('GET', `/api/v1/companies/${company}/business/export?format=csv`);
  assert.equal(csv.status, 200, csv.text);
  assert.equal(csv.headers.get('x-qel-next-cursor'), 'next page');
  checkCsvPage(csv.bytes, items);
  const ics = await api('GET', `/api/v1/companies/${company}/business/export?format=ics`);
  assert.equal(ics.status, 200, ics.text);
  assert.equal(ics.headers.get('x-qel-next-cursor'), 'next page');
  const calendar = new ICAL.Component(ICAL.parse(ics.text));
  const events = calendar.getAllSubcomponents('vevent');
  assert.deepEqual(events.map((event) => event.getFirstPropertyValue('uid')),
    ['4a000000-0000-4000-8000-0000000000ab@qel-business', '4b000000-0000-4000-8000-000000000cd0@qel-business',
      '4c000000-0000-4000-8000-0000000000ef@qel-business']);
  assert.deepEqual(events.map((event) => event.getFirstPropertyValue('summary')),
    ['line\nbreak, with; \\ all', '😀'.repeat(40), '"quoted"']);
  assert.deepEqual(events.map((event) => event.getFirstPropertyValue('sequence')), [7, 0, 1]);
  assert.deepEqual(events.map((event) => event.getFirstPropertyValue('dtstart').toString()),
    ['2027-02-28', '2027-03-01', '2027-03-03']);
  const lines = checkCalendarLines(ics.bytes);
  assert.equal(lines.filter((line) => line === 'DTSTAMP:20270101T000000Z').length, 3);
});
