// Signed jobs on agent sync, end to end: jobs installed as the holder of the
// job signing key would (scripts/agent-job, signed here with a test job key
// whose public half the server pins), delivered to the reference agent, which
// verifies them on its own, and finished by its job results. Rows are read
// and aged as the cluster's superuser.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  AgentClient, CONFIRM_PATH, MAX_JOB_SIGNING_MESSAGE_BYTES, SYNC_PATH, confirmationBody, eventId, findingEvent,
  jobResultEvent, jobSigningMessage, publicKeyHex, signEnvelope, signJob, signSync, syncBody, verifyDeliveredJob,
} from './agent.mjs';
import {
  createDatabase, dropDatabase, environmentPresent, issueAgent, makeTlsMaterial, psql, repoRoot, startServer,
} from './harness.mjs';

const INVALID = '{"error":"invalid_request"}';
const UNAVAILABLE = '{"error":"service_unavailable"}';
const EMPTY_ANSWER = '{"acknowledged_event_ids":[],"jobs":[],"protocol_version":1}';
const RECORD_MEMBERS = ['asset_id', 'id', 'not_after_unix_ms', 'payload', 'protocol_version', 'signature_hex', 'verb'];
const ALL_VERBS = 'inventory.collect metrics.report service.status monitoring.snapshot security.status patch.scan';

// An endpoint-protection observation with antivirus and tamper protection off.
const unprotected = (observedAt) => ({
  schema: 1, observed_at_ms: observedAt, available: true, mode: 'Normal', antivirus_enabled: false,
  realtime_enabled: true, tamper_protected: false, signature_version: '1.401.12.0',
  signature_updated_ms: observedAt - 3600000,
});

describe('signed jobs on sync', { skip: !environmentPresent() && 'no test database cluster or server binary' }, () => {
  let database;
  let material;
  let keyed;
  let keyless;
  const jobKey = generateKeyPairSync('ed25519').privateKey;
  const jobKeyHex = publicKeyHex(jobKey);

  before(async () => {
    database = await createDatabase();
    material = makeTlsMaterial();
    keyed = await startServer(database, { tlsDir: material.dir, jobKey: jobKeyHex.toUpperCase() });
    keyless = await startServer(database, { tlsDir: material.dir });
  });
  after(async () => {
    await keyed?.stop();
    await keyless?.stop();
    if (database) dropDatabase(database);
    material?.remove();
  });

  const q = (sql) => psql(database, sql);
  const count = (sql) => Number(q(sql));
  const statusOf = (job) => q(`SELECT status FROM jobs WHERE id = '${job.id}'`);

  // An issued, confirmed agent whose group allows `verbs`, with a user of its
  // tenant to approve its jobs.
  async function enrolledAgent({ verbs = ALL_VERBS, tenant = null } = {}) {
    const agent = issueAgent(material, database, { verbs, tenant });
    const client = new AgentClient(keyed.base, agent.tls, 'h2');
    try {
      const envelope = signEnvelope(confirmationBody({ asset: agent.asset, tenant: agent.tenant,
        publicKey: agent.publicKey }), agent.agentKey);
      const answer = await client.post(CONFIRM_PATH, envelope);
      assert.equal(answer.status, 200, answer.body);
    } finally {
      client.close();
    }
    agent.approver = q(`SELECT control_plane_admin.create_user('${agent.tenant}', 'admin', 'Approver')`);
    return agent;
  }

  // A job signed with the test job key and installed by scripts/agent-job.
  // `payloadText` installs that JSON text (signed as the value it parses to);
  // `signature` replaces the real one.
  function installJob(agent, { verb = 'inventory.collect', payload = {}, payloadText = null, ttlMs = 600000,
    notAfter = Date.now() + ttlMs, approver = agent.approver, signature = null } = {}) {
    const text = payloadText ?? JSON.stringify(payload);
    const job = { id: randomUUID(), asset_id: agent.asset, verb, payload: JSON.parse(text),
      not_after_unix_ms: notAfter };
    job.signature_hex = signature ?? signJob(job, jobKey);
    const out = execFileSync(path.join(repoRoot, 'scripts/agent-job'), ['--port', process.env.QEL_TEST_PGPORT,
      '--database', database, '--tenant', agent.tenant, '--asset', agent.asset, '--job', job.id, '--verb', verb,
      '--payload', text, '--not-after-ms', String(notAfter), '--signature', job.signature_hex,
      '--approver', approver ?? '', '--requester', agent.approver], { encoding: 'utf8' });
    assert.equal(out.trim(), `job_id=${job.id}`);
    return job;
  }

  async function sync(agent, { acceptJobs = true, events = [], server = keyed } = {}) {
    const client = new AgentClient(server.base, agent.tls, 'h2');
    try {
      return await client.post(SYNC_PATH, signSync(syncBody({ asset: agent.asset, acceptJobs, events }),
        agent.agentKey));
    } finally {
      client.close();
    }
  }
  const deliveredIds = (answer) => JSON.parse(answer.body).jobs.map((j) => j.id);

  // Everything a sync could leave behind for a device (one query).
  const snapshot = (agent) => q(`SELECT concat_ws('|',
      (SELECT sent_at_unix_ms || ':' || received_at FROM agent_heartbeats WHERE asset_id = '${agent.asset}'),
      (SELECT status || ':' || coalesce(agent_version, '') || ':' || coalesce(last_seen_at::text, '') || ':' ||
        coalesce(security_status::text, '') || ':' || coalesce(inventory::text, '') FROM assets
        WHERE id = '${agent.asset}'),
      (SELECT count(*) FROM audit_log WHERE tenant_id = '${agent.tenant}'),
      (SELECT count(*) FROM agent_events WHERE asset_id = '${agent.asset}'),
      (SELECT count(*) FROM findings WHERE asset_id = '${agent.asset}'),
      (SELECT string_agg(id || ':' || status || ':' || coalesce(result::text, '') || ':' ||
        coalesce(completed_at::text, ''), ',' ORDER BY id) FROM jobs WHERE asset_id = '${agent.asset}'))`);

  test('a queued job is delivered in byte order, verified by the agent, and again until it is reported',
    async () => {
      const agent = await enrolledAgent();
      const job = installJob(agent, { payload: { zeta: [1, { b: true, a: null }], alpha: 'x', 'É': -2.5 } });

      // Not accepting: nothing delivered, the job untouched.
      const declined = await sync(agent, { acceptJobs: false });
      assert.equal(declined.status, 200, declined.body);
      assert.equal(declined.body, EMPTY_ANSWER);
      assert.equal(statusOf(job), 'queued');

      const first = await sync(agent);
      assert.equal(first.status, 200, first.body);
      const [record] = JSON.parse(first.body).jobs;
      assert.deepEqual(Object.keys(record), RECORD_MEMBERS);
      assert.deepEqual(record, { asset_id: agent.asset, id: job.id, not_after_unix_ms: job.not_after_unix_ms,
        payload: job.payload, protocol_version: 1, signature_hex: job.signature_hex, verb: 'inventory.collect' });
      assert.match(record.id + record.asset_id + record.signature_hex, /^[0-9a-f-]+$/);
      assert.ok(first.body.includes('"payload":{"alpha":"x","zeta":[1,{"a":null,"b":true}],"É":-2.5}'), first.body);
      assert.ok(verifyDeliveredJob(record, jobKeyHex));
      assert.equal(statusOf(job), 'sent');

      // Sent and unreported: the next sync hands it out identically.
      const second = await sync(agent);
      assert.equal(second.status, 200);
      assert.equal(second.body, first.body);
      assert.equal(statusOf(job), 'sent');
    });

  test('a payload as the database gives it back still verifies: 1.0 and astral against U+E000 keys',
    async () => {
      const agent = await enrolledAgent();
      // Canonical order is by UTF-16 units (the astral key first); the record's
      // is by bytes (U+E000 first). 1.0 is signed as 1 and delivered as 1.0.
      const job = installJob(agent, { payloadText: '{"\\ud83d\\ude00":1,"\\ue000":2,"n":1.0}' });
      assert.ok(jobSigningMessage(job).toString('utf8').includes('{"n":1,"\u{1F600}":1,"\uE000":2}'));
      const answer = await sync(agent);
      assert.equal(answer.status, 200, answer.body);
      assert.ok(answer.body.includes('"payload":{"n":1.0,"\uE000":2,"\u{1F600}":1}'), answer.body);
      const [record] = JSON.parse(answer.body).jobs;
      assert.ok(verifyDeliveredJob(record, jobKeyHex));
    });

  test('jobs that are never delivered, expiry on any sync, and the 64 oldest of 65', async () => {
    const agent = await enrolledAgent({ verbs: 'inventory.collect patch.scan shell.exec' });
    const past = Date.now() - 1000;
    const jobs = {
      deliverable: installJob(agent, { verb: 'patch.scan' }),
      unapproved: installJob(agent, { approver: null }),
      outsideGroup: installJob(agent, { verb: 'metrics.report' }),
      outsideSix: installJob(agent, { verb: 'shell.exec' }),
      running: installJob(agent),
      queuedPast: installJob(agent, { notAfter: past }),
      sentPast: installJob(agent, { notAfter: past }),
      runningPast: installJob(agent, { notAfter: past }),
    };
    q(`UPDATE jobs SET status = 'running' WHERE id IN ('${jobs.running.id}', '${jobs.runningPast.id}')`);
    q(`UPDATE jobs SET status = 'sent' WHERE id = '${jobs.sentPast.id}'`);

    // A sync that accepts no jobs still expires the overdue queued and sent ones.
    assert.equal((await sync(agent, { acceptJobs: false })).body, EMPTY_ANSWER);
    const statuses = () => Object.fromEntries(Object.entries(jobs).map(([name, job]) => [name, statusOf(job)]));
    const expected = { deliverable: 'queued', unapproved: 'queued', outsideGroup: 'queued', outsideSix: 'queued',
      running: 'running', queuedPast: 'expired', sentPast: 'expired', runningPast: 'running' };
    assert.deepEqual(statuses(), expected);

    const answer = await sync(agent);
    assert.equal(answer.status, 200, answer.body);
    assert.deepEqual(deliveredIds(answer), [jobs.deliverable.id]);
    assert.deepEqual(statuses(), { ...expected, deliverable: 'sent' });

    // 65 deliverable jobs, created in pairs at the same instant: the 64 oldest
    // by creation, ties by id, and the last waits.
    // (Installed through the same function in one statement.)
    const many = await enrolledAgent();
    const notAfter = Date.now() + 600000;
    const batch = Array.from({ length: 65 }, () => {
      const job = { id: randomUUID(), asset_id: many.asset, verb: 'inventory.collect', payload: {},
        not_after_unix_ms: notAfter };
      return { ...job, signature_hex: signJob(job, jobKey) };
    });
    q(`SELECT count(control_plane_admin.install_signed_job('${many.tenant}', id::uuid, '${many.asset}',
        'inventory.collect', '{}', ${notAfter}, decode(signature, 'hex'), '${many.approver}'))
      FROM (VALUES ${batch.map((job) => `('${job.id}', '${job.signature_hex}')`).join(',')}) AS v(id, signature)`);
    q(`UPDATE jobs SET created_at = timestamptz '2026-01-01 00:00:00+00' + v.n * interval '1 second'
      FROM (VALUES ${batch.map((job, i) => `('${job.id}'::uuid, ${Math.floor(i / 2)})`).join(',')}) AS v(id, n)
      WHERE jobs.id = v.id`);
    const order = batch.map((job, i) => [Math.floor(i / 2), job.id])
      .sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : 1)).map(([, id]) => id);
    const delivered = await sync(many);
    assert.equal(delivered.status, 200);
    assert.deepEqual(deliveredIds(delivered), order.slice(0, 64));
    assert.equal(q(`SELECT status FROM jobs WHERE id = '${order[64]}'`), 'queued');
    for (const record of JSON.parse(delivered.body).jobs) assert.ok(verifyDeliveredJob(record, jobKeyHex));
  });

  test('without a pinned key a deliverable job refuses the sync; with none or not accepting it passes',
    async () => {
      const agent = await enrolledAgent();
      assert.equal((await sync(agent, { server: keyless })).body, EMPTY_ANSWER);
      const job = installJob(agent);
      const before = snapshot(agent);
      const events = [findingEvent(agent.asset, 1, { signal: 'disk.low', reason: 'Disk below 5%', severity: 'warn',
        value: 3, expected: 20, deviation: 17 })];
      const refused = await sync(agent, { server: keyless, events });
      assert.equal(refused.status, 503);
      assert.equal(refused.body, UNAVAILABLE);
      assert.equal(snapshot(agent), before);
      const declined = await sync(agent, { server: keyless, events, acceptJobs: false });
      assert.equal(declined.status, 200, declined.body);
      assert.deepEqual(JSON.parse(declined.body).acknowledged_event_ids, [events[0].event_id]);
      assert.equal(statusOf(job), 'queued');
    });

  test('a wrong signature refuses every accepting sync; a message of 4,096 bytes passes, 4,097 does not',
    async () => {
      const forged = await enrolledAgent();
      installJob(forged, { signature: 'ab'.repeat(64) });
      for (let i = 0; i < 2; i++) assert.equal((await sync(forged)).status, 503);
      assert.equal((await sync(forged, { acceptJobs: false })).status, 200);

      const agent = await enrolledAgent();
      const notAfter = Date.now() + 600000;
      const sized = (length) => {
        const base = jobSigningMessage({ id: randomUUID(), asset_id: agent.asset, verb: 'patch.scan',
          payload: { pad: '' }, not_after_unix_ms: notAfter }).length;
        return { verb: 'patch.scan', payload: { pad: 'x'.repeat(length - base) }, notAfter };
      };
      const fits = installJob(agent, sized(MAX_JOB_SIGNING_MESSAGE_BYTES));
      assert.equal(jobSigningMessage(fits).length, 4096);
      const answer = await sync(agent);
      assert.equal(answer.status, 200, answer.body);
      assert.deepEqual(deliveredIds(answer), [fits.id]);
      assert.ok(verifyDeliveredJob(JSON.parse(answer.body).jobs[0], jobKeyHex));

      const over = installJob(agent, sized(MAX_JOB_SIGNING_MESSAGE_BYTES + 1));
      assert.equal(jobSigningMessage(over).length, 4097);
      assert.equal((await sync(agent)).status, 503);
      assert.equal(statusOf(over), 'queued');
    });

  test('job results: the loop, bad results, results for jobs not open, of another device or tenant',
    async () => {
      const agent = await enrolledAgent();
      const job = installJob(agent);
      assert.deepEqual(deliveredIds(await sync(agent)), [job.id]);

      // Reported in braced upper-case form, with members of its own.
      const inventory = { os: 'windows', disks: [{ name: 'C:', bytes: 512110190592 }] };
      const body = { job_id: `{${job.id.toUpperCase()}}`, status: 'succeeded', result: inventory, took_ms: 812 };
      const done = jobResultEvent(agent.asset, 1, body);
      const answer = await sync(agent, { events: [done] });
      assert.equal(answer.status, 200, answer.body);
      assert.equal(answer.body, JSON.stringify({ acknowledged_event_ids: [done.event_id], jobs: [],
        protocol_version: 1 }));
      assert.equal(q(`SELECT status || '|' || (result = '${JSON.stringify(body)}'::jsonb) || '|' ||
        (completed_at > now() - interval '1 minute') FROM jobs WHERE id = '${job.id}'`), 'succeeded|true|true');
      assert.equal(q(`SELECT inventory = '${JSON.stringify(inventory)}'::jsonb FROM assets WHERE id = '${agent.asset}'`),
        't');

      // A result that is not an object: refused, nothing kept.
      const second = installJob(agent);
      await sync(agent);
      let before = snapshot(agent);
      const bad = await sync(agent, { acceptJobs: false, events: [findingEvent(agent.asset, 2, { signal: 's',
        reason: 'r', severity: 'info', value: 1, expected: 1, deviation: 0 }),
      jobResultEvent(agent.asset, 3, { job_id: second.id, status: 'succeeded', result: [] })] });
      assert.equal(bad.status, 400);
      assert.equal(bad.body, INVALID);
      assert.equal(snapshot(agent), before);

      // Queued or revoked jobs take no result; the event is still acknowledged.
      const queued = installJob(agent);
      q(`UPDATE jobs SET status = 'revoked' WHERE id = '${second.id}'`);
      before = q(`SELECT string_agg(status || coalesce(result::text, ''), ',' ORDER BY id) FROM jobs
        WHERE asset_id = '${agent.asset}'`);
      const ignored = [jobResultEvent(agent.asset, 4, { job_id: queued.id, status: 'failed' }),
        jobResultEvent(agent.asset, 5, { job_id: second.id, status: 'succeeded', result: {} })];
      const late = await sync(agent, { acceptJobs: false, events: ignored });
      assert.equal(late.status, 200, late.body);
      assert.deepEqual(JSON.parse(late.body).acknowledged_event_ids, ignored.map((e) => e.event_id));
      assert.equal(q(`SELECT string_agg(status || coalesce(result::text, ''), ',' ORDER BY id) FROM jobs
        WHERE asset_id = '${agent.asset}'`), before);

      // Jobs of another device of the tenant, and of another tenant, are not this device's.
      const sibling = await enrolledAgent({ tenant: agent.tenant });
      const stranger = await enrolledAgent();
      for (const other of [sibling, stranger]) {
        const theirs = installJob(other);
        await sync(other);
        before = snapshot(agent);
        const foreign = await sync(agent, { events: [jobResultEvent(agent.asset, 6, { job_id: theirs.id,
          status: 'succeeded', result: {} })] });
        assert.equal(foreign.status, 400);
        assert.equal(snapshot(agent), before);
        assert.equal(statusOf(theirs), 'sent');
      }

      // A failed security.status job changes nothing on the device.
      const security = installJob(agent, { verb: 'security.status' });
      await sync(agent);
      const failed = await sync(agent, { acceptJobs: false, events: [jobResultEvent(agent.asset, 7,
        { job_id: security.id, status: 'failed', result: unprotected(Date.now()) })] });
      assert.equal(failed.status, 200, failed.body);
      assert.equal(statusOf(security), 'failed');
      assert.equal(q(`SELECT security_status IS NULL FROM assets WHERE id = '${agent.asset}'`), 't');
      assert.equal(count(`SELECT count(*) FROM findings WHERE signal LIKE 'security.%'
        AND asset_id = '${agent.asset}'`), 0);
    });

  test('security status results: a newer observation is stored with warn findings, an older one is not',
    async () => {
      const agent = await enrolledAgent();
      const report = async (n, body) => {
        const job = installJob(agent, { verb: 'security.status' });
        await sync(agent);
        const answer = await sync(agent, { acceptJobs: false,
          events: [jobResultEvent(agent.asset, n, { job_id: job.id, status: 'succeeded', ...body })] });
        return { job, answer };
      };
      const observedAt = Date.now() - 1000;
      const newer = await report(1, { result: unprotected(observedAt) });
      assert.equal(newer.answer.status, 200, newer.answer.body);
      assert.equal(statusOf(newer.job), 'succeeded');
      assert.equal(q(`SELECT security_status = '${JSON.stringify(unprotected(observedAt))}'::jsonb FROM assets
        WHERE id = '${agent.asset}'`), 't');
      const findings = () => q(`SELECT string_agg(signal || ':' || value || ':' || expected || ':' || deviation || ':'
          || severity || ':' || (extract(epoch FROM detected_at) * 1000)::bigint || ':' || (ticket_id IS NULL), ','
          ORDER BY signal) FROM findings WHERE asset_id = '${agent.asset}'`);
      const expected = ['security.protection_disabled', 'security.tamper_review']
        .map((code) => `${code}:1:0:1:warn:${observedAt}:true`).join(',');
      assert.equal(findings(), expected);

      const older = await report(2, { result: unprotected(observedAt - 5000) });
      assert.equal(older.answer.status, 200, older.answer.body);
      assert.equal(statusOf(older.job), 'succeeded');
      assert.equal(q(`SELECT (security_status->>'observed_at_ms')::bigint FROM assets WHERE id = '${agent.asset}'`),
        String(observedAt));
      assert.equal(findings(), expected);

      // A succeeded security.status result without its observation: refused, nothing kept.
      const bare = installJob(agent, { verb: 'security.status' });
      await sync(agent);
      const before = snapshot(agent);
      const missing = await sync(agent, { acceptJobs: false,
        events: [jobResultEvent(agent.asset, 3, { job_id: bare.id, status: 'succeeded' })] });
      assert.equal(missing.status, 400);
      assert.equal(missing.body, INVALID);
      assert.equal(snapshot(agent), before);
      assert.equal(statusOf(bare), 'sent');
    });

  test('a job that fails its check refuses the whole sync: no event, heartbeat, entry, expiry or mark stays',
    async () => {
      const agent = await enrolledAgent();
      const good = installJob(agent);
      const overdue = installJob(agent, { notAfter: Date.now() - 1000 });
      const forged = installJob(agent, { signature: 'cd'.repeat(64) });
      q(`UPDATE jobs SET created_at = created_at - interval '1 hour' WHERE id = '${good.id}'`);
      const before = snapshot(agent);
      const notice = (n) => ({ event_id: eventId(agent.asset, n), captured_at_unix_ms: Date.now(),
        kind: 'agent_notice', body: { text: `notice ${n}` } });
      const answer = await sync(agent, { events: [notice(1), notice(2), findingEvent(agent.asset, 3,
        { signal: 'cpu', reason: 'hot', severity: 'info', value: 1, expected: 0, deviation: 1 })] });
      assert.equal(answer.status, 503);
      assert.equal(answer.body, UNAVAILABLE);
      assert.equal(snapshot(agent), before);
      assert.deepEqual([good, overdue, forged].map(statusOf), ['queued', 'queued', 'queued']);
    });

  test('a revoked job is not delivered and a late result leaves it revoked', async () => {
    const agent = await enrolledAgent();
    const job = installJob(agent);
    assert.deepEqual(deliveredIds(await sync(agent)), [job.id]);
    const token = execFileSync(path.join(repoRoot, 'scripts/token'), ['--port', process.env.QEL_TEST_PGPORT,
      '--database', database, 'operator', '--tenant', agent.tenant, '--user', agent.approver, '--scopes',
      'jobs:write'], { encoding: 'utf8' }).trim();
    const operator = new AgentClient(keyed.base, { ca: agent.tls.ca }, 'h2');
    try {
      const revoked = await operator.post(`/api/v1/jobs/${job.id}/revoke`, '', { authorization: `Bearer ${token}` });
      assert.equal(revoked.status, 200, revoked.body);
    } finally {
      operator.close();
    }
    assert.equal((await sync(agent)).body, EMPTY_ANSWER);
    const late = jobResultEvent(agent.asset, 1, { job_id: job.id, status: 'succeeded', result: {} });
    const answer = await sync(agent, { events: [late] });
    assert.equal(answer.status, 200, answer.body);
    assert.deepEqual(JSON.parse(answer.body).acknowledged_event_ids, [late.event_id]);
    assert.equal(q(`SELECT status || '|' || (result IS NULL) FROM jobs WHERE id = '${job.id}'`), 'revoked|true');
  });

  test('a job the queue made with a test signer is delivered on the next sync and verified by the agent',
    { skip: !process.env.QEL_ENQUEUE_JOB_TOOL && 'no queue tool' }, async () => {
      const agent = await enrolledAgent({ verbs: 'inventory.collect patch.scan' });
      await sync(agent, { acceptJobs: false });  // online: the queue admits online or offline devices
      const token = execFileSync(path.join(repoRoot, 'scripts/token'), ['--port', process.env.QEL_TEST_PGPORT,
        '--database', database, 'operator', '--tenant', agent.tenant, '--user', agent.approver, '--scopes',
        'jobs:write'], { encoding: 'utf8' }).trim();
      const seed = Buffer.from(jobKey.export({ format: 'jwk' }).d, 'base64url').toString('hex');
      const url = `postgresql://qel_app@${process.env.QEL_TEST_PGHOST || '127.0.0.1'}:${process.env.QEL_TEST_PGPORT}/${database}`;
      const out = execFileSync(process.env.QEL_ENQUEUE_JOB_TOOL, [url, token, agent.asset, randomUUID(),
        'patch.scan', '{"scope":"security","kb":[5034441,1.5]}', '120000', seed], { encoding: 'utf8' }).trim();
      const [status, ...rest] = out.split(' ');
      assert.equal(status, '200', out);
      const queued = JSON.parse(rest.join(' '));
      assert.equal(queued.replayed, false);

      const answer = await sync(agent);
      assert.equal(answer.status, 200, answer.body);
      const [record] = JSON.parse(answer.body).jobs;
      assert.equal(record.id, queued.job_id);
      assert.equal(record.asset_id, agent.asset);
      assert.equal(record.verb, 'patch.scan');
      assert.deepEqual(record.payload, { kb: [5034441, 1.5], scope: 'security' });
      assert.ok(verifyDeliveredJob(record, jobKeyHex));
      assert.equal(q(`SELECT status FROM jobs WHERE id = '${queued.job_id}'`), 'sent');
    });
});
