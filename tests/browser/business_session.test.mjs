// BusinessSession without a browser: a fake fetcher records every request and
// answers when the test says so.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BusinessSession } from '../../embedded/console/business.mjs';
import { deferred } from './harness.mjs';

const COMPANY = '6f1c1a52-5d0e-4b43-9b8e-0c7f3f0e2a11';
const BASE = `/api/v1/companies/${COMPANY}/business`;

// Answers every request at once with the status and body given, unless the
// test replaces `answer`.
function fakeFetcher(status = 200, body = { items: [] }) {
  const calls = [];
  const fetcher = (url, init) => {
    calls.push({ url, init });
    return fetcher.answer(url, init);
  };
  fetcher.answer = async () => response(status, body);
  fetcher.calls = calls;
  return fetcher;
}

function response(status, body) {
  return { ok: status >= 200 && status < 300, status, json: async () => body };
}

function opened(fetcher, company = COMPANY, token = 'tok-1') {
  const session = new BusinessSession(fetcher);
  session.company = company;
  session.token = token;
  return session;
}

test('a new session holds nothing, starts at generation 1 and clear moves the generation on', () => {
  const session = new BusinessSession(fakeFetcher());
  assert.equal(session.token, '');
  assert.equal(session.company, '');
  assert.equal(session.generation, 1);
  session.token = 'x';
  session.company = 'y';
  session.clear();
  assert.deepEqual([session.token, session.company, session.generation], ['', '', 2]);
  assert.equal(typeof new BusinessSession().fetcher, 'function', 'the global fetch when none is given');
});

test('connect clears, stores the session and lists documents with an empty q', async () => {
  const fetcher = fakeFetcher(200, { items: [], next_cursor: null });
  const session = new BusinessSession(fetcher);
  const page = await session.connect('Acme /?#&', 'secret token');
  assert.deepEqual(page, { items: [], next_cursor: null });
  assert.equal(session.generation, 2);
  assert.equal(session.token, 'secret token');
  assert.deepEqual(fetcher.calls, [{
    url: '/api/v1/companies/Acme%20%2F%3F%23%26/business?kind=document&q=&limit=5',
    init: { method: 'GET', cache: 'no-store', headers: { Authorization: 'Bearer secret token' } },
  }]);
});

test('each operation builds its address, query order and encoding', async () => {
  const cases = [
    [(s) => s.list('runbook', '', undefined), '?kind=runbook&q=&limit=5'],
    [(s) => s.list('document', 'disk full & "more"/é', null), '?kind=document&q=disk+full+%26+%22more%22%2F%C3%A9&limit=5'],
    [(s) => s.list('document', 'vpn', 'a1b2'), '?kind=document&q=vpn&limit=5&after=a1b2'],
    [(s) => s.history('id/with ?'), '/id%2Fwith%20%3F/history'],
    [(s) => s.export('runbook'), '/export?kind=runbook&format=json'],
    [(s) => s.export('document', 'c3d4'), '/export?kind=document&format=json&after=c3d4'],
  ];
  for (const [operation, suffix] of cases) {
    const fetcher = fakeFetcher();
    await operation(opened(fetcher));
    assert.equal(fetcher.calls.length, 1, suffix);
    assert.equal(fetcher.calls[0].url, BASE + suffix);
    assert.deepEqual(fetcher.calls[0].init, { method: 'GET', cache: 'no-store', headers: { Authorization: 'Bearer tok-1' } });
  }
});

test('a change is a POST of the command as JSON, without an idempotency key', async () => {
  const saved = { id: 'r1', revision: 1, state: 'draft' };
  const fetcher = fakeFetcher(200, saved);
  const command = { action: 'transition', id: 'r1', expected_revision: 1, state: 'published', evidence_ref: null };
  assert.deepEqual(await opened(fetcher).change(command), saved);
  assert.deepEqual(fetcher.calls, [{
    url: BASE,
    init: {
      method: 'POST', cache: 'no-store',
      headers: { Authorization: 'Bearer tok-1', 'Content-Type': 'application/json' },
      body: JSON.stringify(command),
    },
  }]);
});

test('failed statuses become the three fixed messages and the body is not read', async () => {
  const messages = [
    [409, 'This record changed. Reload it before saving.'],
    [403, 'Your current permissions do not allow this action.'],
    [401, 'The request could not be completed.'],
    [400, 'The request could not be completed.'],
    [404, 'The request could not be completed.'],
    [422, 'The request could not be completed.'],
    [503, 'The request could not be completed.'],
    [302, 'The request could not be completed.'],
  ];
  for (const [status, message] of messages) {
    const fetcher = fakeFetcher();
    let read = false;
    fetcher.answer = async () => ({ ok: false, status, json: async () => { read = true; return {}; } });
    await assert.rejects(opened(fetcher).list('document', ''), { message }, String(status));
    assert.equal(read, false);
  }
});

test('without a token nothing is sent', async () => {
  const fetcher = fakeFetcher();
  const session = new BusinessSession(fetcher);
  session.company = COMPANY;
  const operations = [() => session.list('document', ''), () => session.change({ action: 'put' }),
    () => session.history('r1'), () => session.export('document'), () => session.call('')];
  for (const operation of operations) await assert.rejects(operation(), { message: 'Open a session first.' });
  const used = opened(fetcher);
  used.clear();
  await assert.rejects(used.list('document', ''), { message: 'Open a session first.' });
  assert.equal(fetcher.calls.length, 0);
});

test('an answer that arrives after clear or a new connect is discarded', async () => {
  for (const interrupt of [(s) => s.clear(), (s) => { s.connect(COMPANY, 'tok-2').catch(() => {}); }]) {
    const fetcher = fakeFetcher();
    const held = deferred();
    fetcher.answer = () => held.promise;
    const session = opened(fetcher);
    const pending = session.list('document', '');
    interrupt(session);
    held.resolve(response(200, { items: [{ id: 'stale' }] }));
    await assert.rejects(pending, { message: 'Session changed; response discarded.' });
  }
});

test('a status arriving after clear is discarded rather than reported', async () => {
  const fetcher = fakeFetcher();
  const held = deferred();
  fetcher.answer = () => held.promise;
  const session = opened(fetcher);
  const pending = session.change({ action: 'put' });
  session.clear();
  held.resolve(response(409, {}));
  await assert.rejects(pending, { message: 'Session changed; response discarded.' });
});

test('a body finishing after clear is discarded', async () => {
  const fetcher = fakeFetcher();
  const body = deferred();
  let reading = false;
  fetcher.answer = async () => ({ ok: true, status: 200, json: () => { reading = true; return body.promise; } });
  const session = opened(fetcher);
  const pending = session.history('r1');
  while (!reading) await new Promise((resolve) => setImmediate(resolve));
  session.clear();
  body.resolve({ items: [], next_revision: null });
  await assert.rejects(pending, { message: 'Session changed; response discarded.' });

  // The same answer with the session untouched is returned as read.
  const calm = fakeFetcher(200, { items: [], next_revision: 4 });
  assert.deepEqual(await opened(calm).history('r1'), { items: [], next_revision: 4 });
});
