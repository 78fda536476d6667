// Agent sync end to end: the reference agent against the server binary over
// mutual TLS. Stored rows are read (and aged, instead of sleeping) as the
// cluster's superuser.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  AgentClient, CONFIRM_PATH, SYNC_PATH, confirmationBody, eventDigest, eventId, findingEvent, heartbeat, makeAgentKey,
  signEnvelope, signSync, syncBody,
} from './agent.mjs';
import {
  createDatabase, dropDatabase, environmentPresent, issueAgent, makeTlsMaterial, psql, startServer,
} from './harness.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];
const INVALID = '{"error":"invalid_request"}';
const UNAUTHORIZED = '{"error":"unauthorized"}';
const CONFLICT = '{"error":"idempotency_conflict"}';
const UNAVAILABLE = '{"error":"service_unavailable"}';
const EMPTY_ANSWER = '{"acknowledged_event_ids":[],"jobs":[],"protocol_version":1}';
const answerOf = (ids) => JSON.stringify({ acknowledged_event_ids: ids, jobs: [], protocol_version: 1 });

const finding = (changes = {}) => ({
  signal: 'cpu.sustained', reason: 'CPU above 90% for 10 minutes', severity: 'warn', value: 93.25, expected: 60,
  deviation: 33.25, ...changes,
});

describe('agent sync', { skip: !environmentPresent() && 'no test database cluster or server binary' }, () => {
  let database;
  let material;
  let tlsServer;
  let plainServer;

  before(async () => {
    database = await createDatabase();
    material = makeTlsMaterial();
    tlsServer = await startServer(database, { tlsDir: material.dir });
    plainServer = await startServer(database);
  });
  after(async () => {
    await tlsServer?.stop();
    await plainServer?.stop();
    if (database) dropDatabase(database);
    material?.remove();
  });

  const q = (sql) => psql(database, sql);
  const count = (sql) => Number(q(sql));

  // An issued agent that has confirmed its binding.
  async function enrolledAgent(options) {
    const agent = issueAgent(material, database, options);
    const client = new AgentClient(tlsServer.base, agent.tls, 'h2');
    try {
      const envelope = signEnvelope(confirmationBody({ asset: agent.asset, tenant: agent.tenant,
        publicKey: agent.publicKey }), agent.agentKey);
      const answer = await client.post(CONFIRM_PATH, envelope);
      assert.equal(answer.status, 200, answer.body);
    } finally {
      client.close();
    }
    return agent;
  }

  // One sync by a client of its own on the TLS server.
  async function send(payload, { protocol = 'h2', tls } = {}) {
    const client = new AgentClient(tlsServer.base, tls, protocol);
    try {
      return await client.post(SYNC_PATH, payload);
    } finally {
      client.close();
    }
  }
  const sync = (agent, changes = {}, options = {}) =>
    send(signSync(syncBody({ asset: agent.asset, ...changes }), agent.agentKey), { tls: agent.tls, ...options });

  const syncEntries = (agent) => q(`SELECT string_agg(detail::text, ';' ORDER BY chain_sequence) FROM audit_log
    WHERE tenant_id = '${agent.tenant}' AND action = 'agent.sync' AND target_kind = 'asset'
      AND target_id = '${agent.asset}' AND actor_id IS NULL`);
  const auditCount = (agent) => count(`SELECT count(*) FROM audit_log WHERE tenant_id = '${agent.tenant}'`);
  const eventCount = (agent) => count(`SELECT count(*) FROM agent_events WHERE asset_id = '${agent.asset}'`);
  const findingCount = (agent) => count(`SELECT count(*) FROM findings WHERE asset_id = '${agent.asset}'`);
  const heartbeatRow = (agent) => q(`SELECT sent_at_unix_ms, body->>'host_cpu_basis_points' FROM agent_heartbeats
    WHERE asset_id = '${agent.asset}'`);
  // Aging instead of sleeping: the stored heartbeat was received 10 s earlier.
  const ageHeartbeat = (agent) => q(`UPDATE agent_heartbeats SET received_at = received_at - interval '10 seconds'
    WHERE asset_id = '${agent.asset}'`);
  // The whole stored state of a device, to show that a refusal kept nothing (one query).
  const snapshot = (agent) => q(`SELECT concat_ws('|',
      (SELECT sent_at_unix_ms || ':' || body::text || ':' || received_at FROM agent_heartbeats WHERE asset_id = '${agent.asset}'),
      (SELECT status || ':' || coalesce(agent_version, '') || ':' || coalesce(last_seen_at::text, '') FROM assets
        WHERE id = '${agent.asset}'),
      (SELECT count(*) FROM audit_log WHERE tenant_id = '${agent.tenant}'),
      (SELECT count(*) FROM agent_events WHERE asset_id = '${agent.asset}'),
      (SELECT count(*) FROM findings WHERE asset_id = '${agent.asset}'),
      (SELECT count(*) || ':' || coalesce(sum(sample_count), 0) FROM metric_rollups WHERE asset_id = '${agent.asset}'))`);

  test('an empty batch over HTTP/1.1 and HTTP/2 stores the heartbeat, its rollups, liveness and one entry',
    async () => {
      for (const protocol of PROTOCOLS) {
        const agent = await enrolledAgent();
        const sentAt = Date.now();
        const answer = await sync(agent, { sentAt, agentVersion: 'ref-agent/2.1' }, { protocol });
        assert.equal(answer.status, 200, answer.body);
        assert.equal(answer.httpVersion, protocol === 'h2' ? '2' : '1.1');
        assert.equal(answer.body, EMPTY_ANSWER);
        assert.deepEqual(answer.headers.filter(([n]) => n === 'content-type'), [['content-type', 'application/json']]);
        assert.equal(q(`SELECT status || '|' || agent_version || '|' || (last_seen_at > now() - interval '1 minute')
          FROM assets WHERE id = '${agent.asset}'`), 'online|ref-agent/2.1|true');
        assert.equal(syncEntries(agent), '{"event_count": 0}');
        assert.equal(auditCount(agent), 2);  // agent.confirmed, agent.sync
        assert.equal(q(`SELECT body = '${JSON.stringify(heartbeat())}'::jsonb AND sent_at_unix_ms = ${sentAt}
          AND tenant_id = '${agent.tenant}' FROM agent_heartbeats WHERE asset_id = '${agent.asset}'`), 't');
        const bucket = Math.trunc(sentAt / 60000) * 60;
        assert.equal(q(`SELECT string_agg(signal || '=' || min_v || '/' || max_v || '/' || avg_v || '/' || sample_count
            || '@' || extract(epoch FROM bucket_start)::bigint, ' ' ORDER BY signal)
          FROM metric_rollups WHERE asset_id = '${agent.asset}' AND tenant_id = '${agent.tenant}'`),
        [`agent_cpu_basis_points=40/40/40/1@${bucket}`, `agent_rss_bytes=52428800/52428800/52428800/1@${bucket}`,
          `disk_available_bytes=107374182400/107374182400/107374182400/1@${bucket}`,
          `host_cpu_basis_points=1250/1250/1250/1@${bucket}`,
          `memory_used_bytes=4294967296/4294967296/4294967296/1@${bucket}`].join(' '));
      }
    });

  test('the request\'s form and values are judged before its certificate, and open no transaction', async () => {
    const agent = await enrolledAgent();
    const before = snapshot(agent);
    const now = Date.now();
    const base = () => syncBody({ asset: agent.asset, sentAt: now });
    const withBody = (change) => {
      const b = base();
      change(b);
      return signSync(b, agent.agentKey);
    };
    const hb = (member, value) => withBody((b) => { b.heartbeat[member] = value; });
    const notices = (n, id = (i) => eventId(agent.asset, i)) => withBody((b) => {
      b.events = Array.from({ length: n }, (_, i) => ({ event_id: id(i), captured_at_unix_ms: now, kind: 'agent_notice',
        body: { i } }));
    });
    const good = signSync(base(), agent.agentKey);
    const text = (replace) => JSON.stringify(good).replace(...replace);
    const event = { event_id: eventId(agent.asset, 1), captured_at_unix_ms: now, kind: 'agent_notice', body: {} };
    const withEvent = (changes) => withBody((b) => { b.events = [{ ...event, ...changes }]; });
    const euro = '\u20ac';
    // [name, payload, status without a certificate]
    const cases = [
      ['third envelope member', { ...good, extra: 1 }, 400],
      ['signature a number', { ...good, agent_signature_hex: 1 }, 400],
      ['eighth body member', withBody((b) => { b.extra = 1; }), 400],
      ['no accept_jobs', withBody((b) => { delete b.accept_jobs; }), 400],
      ['eleventh heartbeat member', hb('extra', 1), 400],
      ['fifth event member', withEvent({ extra: 1 }), 400],
      ['event body an array', withEvent({ body: [] }), 400],
      ['event body a text', withEvent({ body: 'x' }), 400],
      ['event body null', withEvent({ body: null }), 400],
      ['events null', withBody((b) => { b.events = null; }), 400],
      ['events an object', withBody((b) => { b.events = {}; }), 400],
      ['kind capitalised', withEvent({ kind: 'Finding' }), 400],
      ['kind with a trailing space', withEvent({ kind: 'finding ' }), 400],
      ['protocol_version 1.0', text(['"protocol_version":1', '"protocol_version":1.0']), 400],
      ['protocol_version 70000', withBody((b) => { b.protocol_version = 70000; }), 400],
      ['protocol_version 2', withBody((b) => { b.protocol_version = 2; }), 400],
      ['recognizer_state_bytes 2^32', hb('recognizer_state_bytes', 4294967296), 400],
      ['negative spool_depth', hb('spool_depth', -1), 400],
      ['accept_jobs the text true', withBody((b) => { b.accept_jobs = 'true'; }), 400],
      ['accept_jobs 1', withBody((b) => { b.accept_jobs = 1; }), 400],
      // The clock window, with a margin for the time this test takes (the
      // exact edges are unit-tested with a fixed clock): signed when sent.
      ['sent 301 s early', () => withBody((b) => { b.sent_at_unix_ms = Date.now() - 301000; }), 400],
      ['sent 302 s late', () => withBody((b) => { b.sent_at_unix_ms = Date.now() + 302000; }), 400],
      ['sent at INT64_MIN', text([`"sent_at_unix_ms":${now}`, '"sent_at_unix_ms":-9223372036854775808']), 400],
      ['sent 298 s early', () => withBody((b) => { b.sent_at_unix_ms = Date.now() - 298000; }), 401],
      ['sent 299 s late', () => withBody((b) => { b.sent_at_unix_ms = Date.now() + 299000; }), 401],
      ['host cpu 10000', hb('host_cpu_basis_points', 10000), 401],
      ['host cpu 10001', hb('host_cpu_basis_points', 10001), 400],
      ['agent cpu 10000', hb('agent_cpu_basis_points', 10000), 401],
      ['agent cpu 10001', hb('agent_cpu_basis_points', 10001), 400],
      ['memory used = total', hb('memory_used_bytes', heartbeat().memory_total_bytes), 401],
      ['memory used = total + 1', hb('memory_used_bytes', heartbeat().memory_total_bytes + 1), 400],
      ['disk available = total', hb('disk_available_bytes', heartbeat().disk_total_bytes), 401],
      ['disk available = total + 1', hb('disk_available_bytes', heartbeat().disk_total_bytes + 1), 400],
      ['agent_version 64 bytes', withBody((b) => { b.agent_version = 'v'.repeat(64); }), 401],
      ['agent_version 65 bytes', withBody((b) => { b.agent_version = 'v'.repeat(65); }), 400],
      ['agent_version 22 three-byte characters', withBody((b) => { b.agent_version = euro.repeat(22); }), 400],
      ['64 events', notices(64), 401],
      ['65 events', notices(65), 400],
      ['asset_id upper case', withBody((b) => { b.asset_id = agent.asset.toUpperCase(); }), 400],
      ['asset_id braced', withBody((b) => { b.asset_id = `{${agent.asset}}`; }), 400],
      // Judged only after authentication: the canonical form of the proof, the event's own checks.
      ['heartbeat value 2^53', hb('agent_rss_bytes', 2 ** 53), 401],
      ['event id in upper-case digits', notices(1, () => `${agent.asset}:00FF00FF00FF00FF`), 401],
      ['well formed', good, 401],
    ];
    const none = { ca: agent.tls.ca };
    for (const [name, made, status] of cases) {
      const payload = typeof made === 'function' ? made() : made;
      for (const protocol of PROTOCOLS) {
        const answer = await send(payload, { protocol, tls: none });
        assert.equal(answer.status, status, `${name} (${protocol}): ${answer.body}`);
        assert.equal(answer.body, status === 400 ? INVALID : UNAUTHORIZED, name);
      }
      const response = await fetch(`${plainServer.base}${SYNC_PATH}`, { method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: typeof payload === 'string' ? payload : JSON.stringify(payload) });
      assert.equal(response.status, status, `${name} (plain)`);
    }
    // With the certificate, the last two are refused after authentication.
    for (const [name, status] of [['heartbeat value 2^53', 400], ['event id in upper-case digits', 400]]) {
      const payload = cases.find(([n]) => n === name)[1];
      for (const protocol of PROTOCOLS) {
        const answer = await send(payload, { protocol, tls: agent.tls });
        assert.equal(answer.status, status, `${name} with certificate (${protocol}): ${answer.body}`);
        assert.equal(answer.body, INVALID);
      }
    }
    assert.deepEqual(snapshot(agent), before);

    // The route's own body limit: over 1,100,000 bytes the HTTP layer answers
    // 413; between the general limit and the route's, the body is judged.
    const posted = (payload) => {
      const file = material.file('large.json');
      writeFileSync(file, payload);
      return execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-H', 'content-type: application/json',
        '--data-binary', `@${file}`, `${plainServer.base}${SYNC_PATH}`], { encoding: 'utf8' });
    };
    assert.equal(posted(JSON.stringify({ ...good, padding: 'x'.repeat(1_100_001) })), '413');
    assert.equal(posted(JSON.stringify(withBody((b) => { b.agent_version = 'v'.repeat(30000); }))), '400');
    const large = withBody((b) => {
      b.events = Array.from({ length: 64 }, (_, i) => ({ event_id: eventId(agent.asset, i), captured_at_unix_ms: now,
        kind: 'agent_notice', body: { t: 'x'.repeat(10000) } }));
    });
    assert.equal(posted(JSON.stringify(large)), '401');
  });

  test('a bad proof is 401 and keeps nothing', async () => {
    const agent = await enrolledAgent();
    const before = snapshot(agent);
    const good = signSync(syncBody({ asset: agent.asset }), agent.agentKey);
    for (const [name, payload] of [
      ['another key', signSync(good.body, makeAgentKey())],
      ['changed after signing', { ...good, body: { ...good.body, agent_version: 'x' } }],
      ['127 digits', { ...good, agent_signature_hex: good.agent_signature_hex.slice(1) }],
      ['confirmation tag', signEnvelope(good.body, agent.agentKey)],
    ]) {
      const answer = await send(payload, { tls: agent.tls });
      assert.equal(answer.status, 401, `${name}: ${answer.body}`);
    }
    const other = await enrolledAgent();
    const foreign = await send(good, { tls: other.tls });
    assert.equal(foreign.status, 401);
    assert.deepEqual(snapshot(agent), before);
  });

  test('a finding is stored exactly, once, and repeats are acknowledged', async () => {
    const agent = await enrolledAgent();
    const capturedAt = Date.now() - 3_600_000;
    const body = finding({ value: 0.1 + 0.2, expected: -1e-7, deviation: 123456789.125, extra: { b: [1, 'é'], a: null } });
    const event = findingEvent(agent.asset, 0xabc, body, capturedAt);
    const first = await sync(agent, { events: [event] });
    assert.equal(first.status, 200, first.body);
    assert.equal(first.body, answerOf([event.event_id]));
    const row = q(`SELECT signal, value, expected, deviation, severity, reason,
        (extract(epoch FROM detected_at) * 1000)::bigint, ticket_id IS NULL, tenant_id
      FROM findings WHERE asset_id = '${agent.asset}'`).split('|');
    assert.deepEqual([row[0], Number(row[1]), Number(row[2]), Number(row[3]), row[4], row[5], Number(row[6]), row[7],
      row[8]], [body.signal, body.value, body.expected, body.deviation, body.severity, body.reason, capturedAt, 't',
      agent.tenant]);
    assert.equal(q(`SELECT encode(event_digest, 'hex') || '|' || kind || '|' || captured_at_unix_ms || '|'
        || (body = '${JSON.stringify(body)}'::jsonb)
      FROM agent_events WHERE asset_id = '${agent.asset}' AND event_id = '${event.event_id}'`),
    `${eventDigest(event)}|finding|${capturedAt}|true`);

    // The same event with its body members in another order and other white space.
    const reordered = { ...event, body: Object.fromEntries(Object.entries(body).reverse()) };
    const spaced = JSON.stringify(signSync(syncBody({ asset: agent.asset, events: [reordered] }), agent.agentKey),
      null, 2);
    const again = await send(spaced, { tls: agent.tls, protocol: 'http/1.1' });
    assert.equal(again.status, 200, again.body);
    assert.equal(again.body, answerOf([event.event_id]));

    // Twice in one batch, beside a new notice: the repeat is listed each time.
    const notice = { event_id: eventId(agent.asset, 0xdef), captured_at_unix_ms: capturedAt, kind: 'agent_notice',
      body: { text: 'spool flushed' } };
    const twice = await sync(agent, { events: [event, notice, notice, event] });
    assert.equal(twice.status, 200, twice.body);
    assert.equal(twice.body, answerOf([event.event_id, notice.event_id, notice.event_id, event.event_id]));
    assert.equal(findingCount(agent), 1);
    assert.equal(eventCount(agent), 2);
    assert.equal(syncEntries(agent), '{"event_count": 1};{"event_count": 1};{"event_count": 4}');
  });

  test('a changed event, an invalid 64th event or a job result keep nothing of their batch', async () => {
    const agent = await enrolledAgent();
    const event = findingEvent(agent.asset, 1, finding());
    assert.equal((await sync(agent, { events: [event] })).status, 200);
    q(`UPDATE assets SET last_seen_at = now() - interval '1 hour' WHERE id = '${agent.asset}'`);
    ageHeartbeat(agent);
    const before = snapshot(agent);
    const fresh = (n) => findingEvent(agent.asset, 100 + n, finding({ signal: `s${n}` }));
    const { signal: _unused, ...withoutSignal } = finding();
    const cases = [
      ['changed severity', [fresh(0), { ...event, body: finding({ severity: 'critical' }) }], 409, CONFLICT],
      ['changed severity, later in the batch', [event, fresh(1), { ...event, body: finding({ severity: 'info' }) }],
        409, CONFLICT],
      ['same id twice with other content', [fresh(2), { ...fresh(2), kind: 'agent_notice' }], 409, CONFLICT],
      ['64th event invalid', [...Array.from({ length: 63 }, (_, i) => fresh(10 + i)),
        { ...fresh(99), event_id: `${agent.asset}:ABCDEF0123456789` }], 400, INVALID],
      ['64th finding without its signal', [...Array.from({ length: 63 }, (_, i) => fresh(10 + i)),
        findingEvent(agent.asset, 200, withoutSignal)], 400, INVALID],
      ['129-byte signal', [findingEvent(agent.asset, 201, finding({ signal: 's'.repeat(129) }))], 400, INVALID],
      ['empty reason', [findingEvent(agent.asset, 202, finding({ reason: '' }))], 400, INVALID],
      ['severity Warn', [findingEvent(agent.asset, 203, finding({ severity: 'Warn' }))], 400, INVALID],
      ['value a text', [findingEvent(agent.asset, 204, finding({ value: '1' }))], 400, INVALID],
      ['captured 302 s ahead', () => [findingEvent(agent.asset, 205, finding(), Date.now() + 302000)], 400, INVALID],
      ['another device\'s id', [{ ...fresh(3), event_id: eventId('0b6c1f6e-6a59-4c3e-9d55-3f1d2a7c8e01', 3) }], 400,
        INVALID],
      ['job result', [{ event_id: eventId(agent.asset, 300), captured_at_unix_ms: Date.now(), kind: 'job_result',
        body: { job_id: '0b6c1f6e-6a59-4c3e-9d55-3f1d2a7c8e01', status: 'succeeded', result: {} } }], 400, INVALID],
      // The database cannot store U+0000: refused before it, as a batch that can never succeed.
      ['a NUL in a signal', [findingEvent(agent.asset, 206, finding({ signal: 'a\u0000b' }))], 400, INVALID],
      ['\\u0000 in a body', [findingEvent(agent.asset, 207, finding({ note: '\u0000' }))], 400, INVALID],
      ['\\u0000 in a member name', [findingEvent(agent.asset, 208, finding({ ['n\u0000']: 1 }))], 400, INVALID],
    ];
    for (const [name, made, status, text] of cases) {
      const events = typeof made === 'function' ? made() : made;
      const answer = await sync(agent, { events, sentAt: Date.now() });
      assert.equal(answer.status, status, `${name}: ${answer.body}`);
      assert.equal(answer.body, text, name);
      assert.deepEqual(snapshot(agent), before, name);
    }
    // A NUL in the version text is refused before any database work, never cut short.
    const nul = await sync(agent, { agentVersion: 'v1\u0000evil' });
    assert.equal(nul.status, 400, nul.body);
    assert.equal(nul.body, INVALID);
    assert.deepEqual(snapshot(agent), before);
    // Bounds that pass: a 128-byte signal, a 2,048-byte reason, 1.5 stored as 1.5.
    const edge = findingEvent(agent.asset, 400, finding({ signal: 's'.repeat(128), reason: 'r'.repeat(2048), value: 1.5 }));
    assert.equal((await sync(agent, { events: [edge] })).status, 200);
    assert.equal(q(`SELECT length(signal) || '|' || length(reason) || '|' || value FROM findings
      WHERE asset_id = '${agent.asset}' AND signal = '${'s'.repeat(128)}'`), '128|2048|1.5');
  });

  test('a new finding joins the earliest open ticket of the same device and signal', async () => {
    const agent = await enrolledAgent();
    const ticket = (status, minutesAgo) => q(`INSERT INTO tickets(tenant_id, source, subject, asset_id, status, created_at)
      VALUES ('${agent.tenant}', 'agent', 'cpu', '${agent.asset}', '${status}', now() - interval '${minutesAgo} minutes')
      RETURNING id`).split('\n')[0];
    const linked = (ticketId, signal) => q(`INSERT INTO findings(tenant_id, asset_id, signal, severity, ticket_id)
      VALUES ('${agent.tenant}', '${agent.asset}', '${signal}', 'warn', '${ticketId}')`);
    const resolved = ticket('resolved', 90);
    const older = ticket('in_progress', 60);
    const newer = ticket('new', 30);
    const closedOnly = ticket('closed', 120);
    linked(resolved, 'cpu.sustained');
    linked(newer, 'cpu.sustained');
    linked(older, 'cpu.sustained');
    linked(closedOnly, 'disk.low');
    const events = [
      findingEvent(agent.asset, 1, finding()),
      findingEvent(agent.asset, 2, finding({ signal: 'disk.low' })),
      findingEvent(agent.asset, 3, finding({ signal: 'cpu.Sustained' })),
    ];
    const answer = await sync(agent, { events });
    assert.equal(answer.status, 200, answer.body);
    // The agent's findings are those with a reason; the ones set up here have none.
    const linkOf = (n) => q(`SELECT coalesce(ticket_id::text, 'none') FROM findings
      WHERE asset_id = '${agent.asset}' AND reason <> '' AND signal = '${events[n].body.signal}'`);
    assert.equal(linkOf(0), older);
    assert.equal(linkOf(1), 'none');
    assert.equal(linkOf(2), 'none');
  });

  test('heartbeats fold into minute rollups under the 5-second rule', async () => {
    const agent = await enrolledAgent();
    const minute = Math.trunc((Date.now() - 120000) / 60000) * 60000;
    const cpuRollup = () => q(`SELECT min_v || '/' || max_v || '/' || avg_v || '/' || sample_count || '@'
        || extract(epoch FROM bucket_start)::bigint
      FROM metric_rollups WHERE asset_id = '${agent.asset}' AND signal = 'host_cpu_basis_points'`);
    for (const [i, cpu] of [1000, 3000, 2000].entries()) {
      if (i) ageHeartbeat(agent);
      const answer = await sync(agent, { sentAt: minute + 1000 * (i + 1), beat: heartbeat({ host_cpu_basis_points: cpu }) });
      assert.equal(answer.status, 200, answer.body);
    }
    assert.equal(cpuRollup(), `1000/3000/2000/3@${minute / 1000}`);
    assert.equal(heartbeatRow(agent), `${minute + 3000}|2000`);

    // Within 5 s: not stored, no rollup, but liveness and the entry.
    q(`UPDATE assets SET last_seen_at = now() - interval '1 hour', status = 'offline' WHERE id = '${agent.asset}'`);
    const quick = await sync(agent, { sentAt: minute + 4000, agentVersion: '9.9', beat: heartbeat({ host_cpu_basis_points: 9000 }) });
    assert.equal(quick.status, 200, quick.body);
    assert.equal(heartbeatRow(agent), `${minute + 3000}|2000`);
    assert.equal(cpuRollup(), `1000/3000/2000/3@${minute / 1000}`);
    assert.equal(q(`SELECT status || '|' || agent_version || '|' || (last_seen_at > now() - interval '1 minute')
      FROM assets WHERE id = '${agent.asset}'`), 'online|9.9|true');

    // The same or an older sent_at is never stored, however late.
    ageHeartbeat(agent);
    for (const sentAt of [minute + 3000, minute + 2500]) {
      const stale = await sync(agent, { sentAt, beat: heartbeat({ host_cpu_basis_points: 9000 }) });
      assert.equal(stale.status, 200, stale.body);
      assert.equal(heartbeatRow(agent), `${minute + 3000}|2000`);
    }
    assert.equal(cpuRollup(), `1000/3000/2000/3@${minute / 1000}`);
    assert.equal(syncEntries(agent).split(';').length, 6);
  });

  test('a held device lock answers 503 after the statement timeout; a bad proof does not wait', async () => {
    const agent = await enrolledAgent();
    const before = snapshot(agent);
    const holder = spawn('psql', ['-X', '-q', '-h', process.env.QEL_TEST_PGHOST || '127.0.0.1', '-p',
      process.env.QEL_TEST_PGPORT, '-U', process.env.QEL_TEST_PGUSER || 'postgres', '-d', database, '-c',
      `BEGIN; SELECT pg_advisory_xact_lock(hashtextextended('${agent.asset}', 8401)); SELECT pg_sleep(12); COMMIT;`],
    { stdio: 'ignore' });
    const ended = new Promise((resolve) => holder.once('exit', resolve));
    let holding = true;
    ended.then(() => { holding = false; });
    try {
      for (let i = 0; i < 100 && count(`SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted
        AND database = (SELECT oid FROM pg_database WHERE datname = current_database())`) === 0; i++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const good = signSync(syncBody({ asset: agent.asset, events: [findingEvent(agent.asset, 1, finding())] }),
        agent.agentKey);
      const badProof = await send(signSync(good.body, makeAgentKey()), { tls: agent.tls });
      assert.equal(badProof.status, 401, badProof.body);
      assert.ok(holding, 'the bad proof was answered while the lock was held');
      const locked = await send(good, { tls: agent.tls });
      assert.equal(locked.status, 503, locked.body);
      assert.equal(locked.body, UNAVAILABLE);
      assert.ok(holding, 'the sync gave up while the lock was still held');
      assert.deepEqual(snapshot(agent), before);
    } finally {
      holder.kill('SIGTERM');
      await ended;
    }
  });

  test('ten concurrent syncs of one device sending one event all succeed with one row', async () => {
    const agent = await enrolledAgent();
    const event = findingEvent(agent.asset, 7, finding());
    const answers = await Promise.all(Array.from({ length: 10 }, (_, i) =>
      sync(agent, { events: [event], sentAt: Date.now() + i }, { protocol: PROTOCOLS[i % 2] })));
    for (const answer of answers) {
      assert.equal(answer.status, 200, answer.body);
      assert.equal(answer.body, answerOf([event.event_id]));
    }
    assert.equal(eventCount(agent), 1);
    assert.equal(findingCount(agent), 1);
    assert.equal(syncEntries(agent).split(';').length, 10);
  });

  // A sync authenticated before its device is revoked, that reaches its
  // liveness update only after the revocation committed, must not bring the
  // device back online: the asset trigger keeps it retired. Without the
  // trigger the same interleaving shows the device online again.
  test('a sync authenticated before a revocation commits its batch and leaves the device retired', async () => {
    const raceWithRevocation = async () => {
      const agent = await enrolledAgent();
      // A psql session of its own, running `commands` one after the other.
      const session = (commands, options) => spawn('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h',
        process.env.QEL_TEST_PGHOST || '127.0.0.1', '-p', process.env.QEL_TEST_PGPORT, '-U',
        process.env.QEL_TEST_PGUSER || 'postgres', '-d', database, ...commands.flatMap((c) => ['-c', c])], options);
      const holder = session(
        [`BEGIN; SELECT pg_advisory_xact_lock(hashtextextended('${agent.asset}', 8401)); SELECT pg_sleep(60); COMMIT;`],
        { stdio: 'ignore', env: { ...process.env, PGAPPNAME: 'device_lock_holder' } });
      const ended = new Promise((resolve) => holder.once('exit', resolve));
      const advisorySql = (granted) => `SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'
        AND granted = ${granted} AND database = (SELECT oid FROM pg_database WHERE datname = current_database())`;
      const advisory = (granted) => count(advisorySql(granted));
      // Polls until `ready` holds, for as long as a loaded machine may need.
      const until = async (ready) => {
        for (const end = Date.now() + 20000; !ready() && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
      };
      // Waits in the database for the sync to queue on the device lock, commits
      // the agent revocation's own writes, then lets the holder go (its
      // transaction ends) so that the sync goes on. All of it in one session:
      // the sync's statement may wait only 5 s, and a loaded machine can take
      // longer than that to start a client process once per step.
      const revoke = () => new Promise((resolve) => {
        const releaser = session([
          `DO $$ DECLARE deadline timestamptz := clock_timestamp() + interval '30 s'; BEGIN
            WHILE (${advisorySql(false)}) = 0 LOOP
              IF clock_timestamp() > deadline THEN RAISE EXCEPTION 'the sync never waited for the device lock'; END IF;
              PERFORM pg_sleep(0.01);
            END LOOP; END $$`,
          `BEGIN;
            UPDATE control_plane_private.agent_bindings SET state = 'revoked', revoked_at = statement_timestamp()
              WHERE asset_id = '${agent.asset}' AND state <> 'revoked';
            UPDATE assets SET status = 'retired' WHERE id = '${agent.asset}';
            UPDATE jobs SET status = 'revoked' WHERE asset_id = '${agent.asset}' AND status IN ('queued','sent','running');
            COMMIT;`,
          `SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'device_lock_holder'`,
        ], { stdio: ['ignore', 'ignore', 'pipe'] });
        let errors = '';
        releaser.stderr.on('data', (d) => { errors += d; });
        releaser.once('exit', (code) => resolve({ code, errors }));
      });
      try {
        await until(() => advisory(true) === 1);
        const revoked = revoke();
        const event = findingEvent(agent.asset, 1, finding());
        // The sync has passed its authentication once it waits for the device lock.
        const pending = sync(agent, { events: [event] });
        const { code, errors } = await revoked;
        assert.equal(code, 0, errors);
        const answer = await pending;
        assert.equal(answer.status, 200, answer.body);
        assert.equal(answer.body, answerOf([event.event_id]));
        assert.equal(eventCount(agent), 1);
        const status = q(`SELECT status FROM assets WHERE id = '${agent.asset}'`);
        const next = await sync(agent);
        assert.equal(next.status, 401, next.body);
        return status;
      } finally {
        holder.kill('SIGTERM');
        await ended;
      }
    };
    assert.equal(await raceWithRevocation(), 'retired');
    q('ALTER TABLE assets DISABLE TRIGGER assets_retired_is_final');
    try {
      assert.equal(await raceWithRevocation(), 'online');
    } finally {
      q('ALTER TABLE assets ENABLE TRIGGER assets_retired_is_final');
    }
  });

  test('200 syncs of findings with random doubles and keys of several planes', async () => {
    const agent = await enrolledAgent();
    const randomDouble = () => {
      const bytes = randomBytes(8);
      const d = bytes.readDoubleLE(0);
      // Integral values beyond 2^53 - 1 have no exact canonical form (refused).
      return Number.isFinite(d) && Math.abs(d) < 2 ** 53 ? d : (Math.random() - 0.5) * 2 ** (bytes[0] % 100 - 50);
    };
    const keys = ['a', 'Z', '\u00e9', '\u4e2d', '\ud83d\ude00', '\uff61', '\ue000', '\u0001', '10', '\ud800\udc00'];
    const client = new AgentClient(tlsServer.base, agent.tls, 'h2');
    const digests = [];
    try {
      for (let i = 0; i < 200; i++) {
        const extra = {};
        for (const key of keys.toSorted(() => Math.random() - 0.5)) {
          extra[key + (i % 7)] = i % 3 === 0 ? randomDouble() : { [key]: [randomDouble(), key, i] };
        }
        const event = findingEvent(agent.asset, 1000 + i,
          finding({ value: randomDouble(), expected: randomDouble(), deviation: randomDouble(), extra }));
        digests.push(eventDigest(event));
        const answer = await client.post(SYNC_PATH, signSync(syncBody({ asset: agent.asset, events: [event] }),
          agent.agentKey));
        assert.equal(answer.status, 200, `${i}: ${answer.body}`);
        assert.equal(answer.body, answerOf([event.event_id]));
      }
    } finally {
      client.close();
    }
    assert.equal(eventCount(agent), 200);
    assert.equal(findingCount(agent), 200);
    assert.equal(q(`SELECT string_agg(encode(event_digest, 'hex'), ',' ORDER BY event_id) FROM agent_events
      WHERE asset_id = '${agent.asset}'`), digests.join(','));
  });
});
