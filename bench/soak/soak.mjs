// The soak itself (started by soak.sh, which makes the cluster and the
// operators): the server processes, the load, the faults on their schedule, and
// the checks at the end. Loopback only; every loop is bounded by the run's
// deadline.
//
//   node soak.mjs --minutes M --operators FILE [--stops N] [--outage-seconds S]
//                 [--restarts N] [--bursts N] [--burst-clients N]
//                 [--second-servers N] [--second-seconds S]
//                 [--rss-growth-mb MB] [--fd-growth N]
//
// Environment from soak.sh: SOAK_BINARY, SOAK_PGDIR (the cluster's folder, its
// data in data/), SOAK_PG_BIN, SOAK_DB, SOAK_ROOT, PGPORT.
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

// ---- Arguments -------------------------------------------------------------
const options = {
  minutes: 5, operators: '', stops: 5, 'outage-seconds': 3, restarts: 4, bursts: 7, 'burst-clients': 200,
  'second-servers': 3, 'second-seconds': 20, 'rss-growth-mb': 16, 'fd-growth': 2,
};
{
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in options) || argv[i + 1] === undefined) {
      console.error(`soak.mjs: unknown option ${argv[i]}`);
      process.exit(2);
    }
    options[name] = name === 'operators' ? argv[i + 1] : Number(argv[i + 1]);
    if (name !== 'operators' && !(options[name] >= 0)) {
      console.error(`soak.mjs: ${argv[i]} takes a number`);
      process.exit(2);
    }
  }
}
const env = process.env;
const seconds = options.minutes * 60;
const pgdir = env.SOAK_PGDIR;
const asPostgres = process.getuid() === 0 ? ['runuser', '-u', 'postgres', '--'] : [];
const databaseUrl = `postgresql://qel_app@127.0.0.1:${env.PGPORT}/${env.SOAK_DB}`;

const operators = readFileSync(options.operators, 'utf8').split('\n').filter(Boolean).map((line, index) => {
  const [token, user, tenant, ticket] = line.split(' ');
  return { index, token, user, tenant, ticket, version: 0, status: 'triaged', agent: null };
});

// ---- Measures --------------------------------------------------------------
const statuses = new Map();
const count = (key) => statuses.set(key, (statuses.get(key) ?? 0) + 1);
const acked = { tickets: [], versions: [], quotes: [] };
const firstAckOnRetry = { tickets: 0, versions: 0, quotes: 0 };
const problems = [];  // unexpected answers, each a line
let retries = 0;
let unresolved = 0;
let lastSuccess = 0;  // performance.now() of the latest 2xx
const outages = [];   // {kind, down, up, recovered, unavailableMax}

// ---- Processes -------------------------------------------------------------
// Every server started here is gone when this script ends, however it ends.
const servers = [];
process.on('exit', () => {
  for (const s of servers) if (s.exit === null) s.child.kill('SIGKILL');
});
function startServer(port) {
  const child = spawn(env.SOAK_BINARY, [], {
    env: { ...env, QEL_DATABASE_URL: databaseUrl, QEL_BIND: `127.0.0.1:${port}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { child, port, url: `http://127.0.0.1:${port}`, exit: null, log: '' };
  servers.push(server);
  const keep = (chunk) => { server.log = (server.log + chunk).slice(-20000); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  server.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    server.exit = signal ? `signal ${signal}` : code;
    resolve(server.exit);
  }));
  return server;
}

async function listening(server) {
  for (let i = 0; i < 400 && server.exit === null; i++) {
    if (server.log.includes('listening')) return true;
    await sleep(25);
  }
  return false;
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function stopServer(server) {
  if (server.exit !== null) return server.exit;
  server.child.kill('SIGINT');
  const timeout = sleep(15_000).then(() => 'timeout');
  const result = await Promise.race([server.exited, timeout]);
  if (result === 'timeout') {
    server.child.kill('SIGKILL');
    await server.exited;
    return 'no exit within 15 s';
  }
  return result;
}

// A command run without blocking the clients; resolves to {status, stderr}.
function run(command, args) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('exit', (status) => resolve({ status, stderr: stderr.trim() }));
  });
}

function pgStopNow(mode) {
  const pgCtl = `${env.SOAK_PG_BIN}/pg_ctl`;
  const args = ['-D', `${pgdir}/data`, '-m', mode, '-w', 'stop'];
  return asPostgres.length ? run(asPostgres[0], [...asPostgres.slice(1), pgCtl, ...args]) : run(pgCtl, args);
}

// Starts the cluster again the way soak.sh started it (pg_start of lib.sh,
// which logs to a file, so no pipe of ours outlives pg_ctl).
function pgStart() {
  return run('bash', ['-c', 'source "$SOAK_ROOT/scripts/lib/pg.sh" && pg_start "$SOAK_PGDIR" "$PGPORT"']);
}

function psql(sql) {
  const r = spawnSync(`${env.SOAK_PG_BIN}/psql`,
    ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', env.PGPORT, '-U', 'postgres', '-d', env.SOAK_DB],
    { input: sql, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
  return r.stdout.trim();
}

function resources(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  return { rss, fds: readdirSync(`/proc/${pid}/fd`).length };
}

// ---- HTTP ------------------------------------------------------------------
function send(agent, base, method, path, token, { key, body } = {}) {
  const headers = { authorization: `Bearer ${token}` };
  if (key) headers['idempotency-key'] = key;
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    headers['content-length'] = Buffer.byteLength(body);
  }
  const start = performance.now();
  return new Promise((resolve) => {
    const url = new URL(path, base);
    const req = http.request({ host: url.hostname, port: url.port, path: url.pathname + url.search, method, agent, headers },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const ms = performance.now() - start;
          let json = null;
          try { json = JSON.parse(Buffer.concat(chunks).toString()); } catch { /* not JSON */ }
          resolve({ status: res.statusCode, json, ms, start });
        });
        res.on('error', () => resolve({ status: 'error', ms: performance.now() - start, start }));
      });
    req.on('error', () => resolve({ status: 'error', ms: performance.now() - start, start }));
    req.setTimeout(30_000, () => req.destroy());
    req.end(body);
  });
}

const retryable = (status) => status === 'error' || status === 503 || status === 504 || status === 429;

let main = null;
let second = null;
let loadEnd = 0;
let hardEnd = 0;

// The server a client talks to: a quarter of them go to the second server while it runs.
function target(op) {
  return second && second.url && op.index % 4 === 0 ? second : main;
}

function agentFor(op, server) {
  op.agents ??= new Map();
  if (!op.agents.has(server.port)) op.agents.set(server.port, new http.Agent({ keepAlive: true, maxSockets: 1 }));
  return op.agents.get(server.port);
}

// A write with its key and body, retried unchanged until it is acknowledged or
// the run's hard end passes.
async function idempotentWrite(op, path, key, body) {
  for (let attempt = 1; ; attempt++) {
    const server = target(op);
    const res = await send(agentFor(op, server), server.url, 'POST', path, op.token, { key, body });
    count(`${res.status}`);
    if (res.status === 200 || res.status === 201) {
      lastSuccess = performance.now();
      noteRecovery(res);
      return { res, attempt };
    }
    noteUnavailable(res);
    if (!retryable(res.status) || performance.now() > hardEnd) return { res, attempt, failed: true };
    retries++;
    await sleep(10 + Math.random() * 40);
  }
}

async function createTicket(op) {
  const key = randomUUID();
  const body = JSON.stringify({ subject: `Soak ${key}`, body: 'Printer on the second floor shows a paper jam.' });
  const { res, attempt, failed } = await idempotentWrite(op, '/api/v1/tickets', key, body);
  if (failed) return note(res, 'ticket creation');
  if (!res.json?.ticket_id) return problems.push(`ticket creation answered ${res.status} without a ticket_id`);
  acked.tickets.push({ op, key, body, id: res.json.ticket_id });
  if (attempt > 1 && res.status === 200) firstAckOnRetry.tickets++;
}

async function workflowCommand(op) {
  const key = randomUUID();
  const next = op.status === 'triaged' ? 'resolved' : 'triaged';
  const body = JSON.stringify({ expected_version: op.version, command: { action: 'status', status: next } });
  const { res, attempt, failed } = await idempotentWrite(op, `/api/v1/tickets/${op.ticket}/workflow`, key, body);
  if (failed) {
    note(res, 'workflow command');
    // Whatever became of it, carry on from the version the database holds.
    const server = target(op);
    const now = await send(agentFor(op, server), server.url, 'GET', `/api/v1/tickets/${op.ticket}/workflow`, op.token);
    if (now.status === 200 && Number.isInteger(now.json?.version)) {
      op.version = now.json.version;
      op.status = now.json.status ?? op.status;
    }
    return;
  }
  if (res.json?.version !== op.version + 1) return problems.push(`workflow answered version ${res.json?.version}`);
  acked.versions.push({ op, key, body, version: res.json.version });
  op.version = res.json.version;
  op.status = next;
  if (attempt > 1) firstAckOnRetry.versions++;
}

async function createQuote(op) {
  const key = randomUUID();
  const body = JSON.stringify({ plan: 'msp', devices: 1 + Math.floor(Math.random() * 500), add_ons: [] });
  const { res, attempt, failed } = await idempotentWrite(op, '/api/v1/billing/quotes', key, body);
  if (failed) return note(res, 'quote');
  if (!res.json?.quote_id) return problems.push(`quote answered ${res.status} without an id`);
  acked.quotes.push({ op, key, body, id: res.json.quote_id });
  if (attempt > 1) firstAckOnRetry.quotes++;
}

const reads = ['/api/v1/tickets?limit=20', '/api/v1/service-desk?limit=20', '/api/v1/audit/verify'];
async function read(op) {
  const server = target(op);
  const path = reads[Math.floor(Math.random() * reads.length)];
  const res = await send(agentFor(op, server), server.url, 'GET', path, op.token);
  count(`${res.status}`);
  if (res.status === 200) {
    lastSuccess = performance.now();
    noteRecovery(res);
    if (path === '/api/v1/audit/verify' && res.json?.valid !== true) problems.push('audit verification said invalid');
  } else {
    noteUnavailable(res);
    if (!retryable(res.status)) problems.push(`GET ${path} answered ${res.status}`);
  }
}

function note(res, what) {
  if (retryable(res.status)) unresolved++;
  else problems.push(`${what} answered ${res.status}`);
}

function noteRecovery(res) {
  for (const o of outages) if (o.up && o.recovered === null && res.start + res.ms >= o.up) o.recovered = res.start + res.ms;
}

function noteUnavailable(res) {
  const end = res.start + res.ms;
  for (const o of outages) {
    if (o.kind === 'stop' && res.start >= o.down && (o.up === null || end <= o.up) && res.status !== 'error')
      o.unavailableMax = Math.max(o.unavailableMax, res.ms);
  }
}

async function client(op) {
  while (performance.now() < loadEnd) {
    const r = Math.random();
    if (r < 0.3) await createTicket(op);
    else if (r < 0.55) await workflowCommand(op);
    else if (r < 0.7) await createQuote(op);
    else await read(op);
  }
}

// ---- Faults ----------------------------------------------------------------
async function pgStop() {
  const o = { kind: 'stop', down: performance.now(), up: null, recovered: null, unavailableMax: 0 };
  outages.push(o);
  const r = await pgStopNow('immediate');
  if (r.status !== 0) problems.push(`pg_ctl stop failed: ${r.stderr}`);
  await sleep(options['outage-seconds'] * 1000);
  const s = await pgStart();
  if (s.status !== 0) problems.push(`the cluster did not start again: ${s.stderr}`);
  o.up = performance.now();
}

async function pgRestart() {
  const o = { kind: 'restart', down: performance.now(), up: null, recovered: null, unavailableMax: 0 };
  outages.push(o);
  const r = await pgStopNow('fast');
  if (r.status !== 0) problems.push(`pg_ctl stop failed: ${r.stderr}`);
  const s = await pgStart();
  if (s.status !== 0) problems.push(`the cluster did not start again: ${s.stderr}`);
  o.up = performance.now();
}

// Ways a client hangs up mid-request, one per burst in turn.
const hangups = [
  'after connecting', 'within the headers', 'before the body', 'within the body', 'awaiting the answer',
  'with a reset awaiting the answer', 'h2c stream reset', 'h2c connection closed',
];
let burstsDone = 0;

function hangUp(way, op) {
  const key = randomUUID();
  const body = JSON.stringify({ subject: `Soak hang-up ${key}`, body: 'gone' });
  const head = `POST /api/v1/tickets HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer ${op.token}\r\n`
    + `idempotency-key: ${key}\r\ncontent-type: application/json\r\ncontent-length: ${Buffer.byteLength(body)}\r\n\r\n`;
  const delay = 1 + Math.random() * 50;
  if (way.startsWith('h2c')) {
    return new Promise((resolve) => {
      const session = http2.connect(main.url);
      session.on('error', () => {});
      const req = session.request({ ':method': 'GET', ':path': '/api/v1/audit/verify', authorization: `Bearer ${op.token}` });
      req.on('error', () => {});
      req.on('response', () => {});
      req.end();
      setTimeout(() => {
        if (way === 'h2c stream reset') req.close(http2.constants.NGHTTP2_CANCEL);
        else session.destroy();
        setTimeout(() => { session.destroy(); resolve(); }, 20);
      }, delay);
    });
  }
  return new Promise((resolve) => {
    const socket = net.connect(main.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('close', resolve);
    socket.on('connect', () => {
      const half = Math.floor(body.length / 2);
      switch (way) {
        case 'after connecting': break;
        case 'within the headers': socket.write(head.slice(0, 40)); break;
        case 'before the body': socket.write(head); break;
        case 'within the body': socket.write(head + body.slice(0, half)); break;
        default: socket.write(head + body);
      }
      setTimeout(() => (way.includes('reset') ? socket.resetAndDestroy() : socket.destroy()), delay);
    });
  });
}

async function burst() {
  const way = hangups[burstsDone++ % hangups.length];
  await Promise.all(Array.from({ length: options['burst-clients'] }, (_, i) => hangUp(way, operators[i % operators.length])));
}

let secondsRun = 0;
const secondExits = [];
async function secondServer() {
  const server = startServer(await freePort());
  if (!(await listening(server))) {
    problems.push(`the second server did not start: ${server.log.slice(-500)}`);
    await stopServer(server);
    return;
  }
  second = server;
  await sleep(options['second-seconds'] * 1000);
  // Stopped under load: its clients are mid-request.
  const exit = await stopServer(server);
  second = null;
  secondsRun++;
  secondExits.push(exit);
}

// ---- The run ---------------------------------------------------------------
const t0 = performance.now();
// Progress on standard error; the measures go to standard output.
const progress = (text) => console.error(`[${((performance.now() - t0) / 1000).toFixed(1)} s] ${text}`);
main = startServer(await freePort());
if (!(await listening(main))) {
  console.error(`the server did not start:\n${main.log}`);
  process.exit(1);
}

// A short warm-up fills the connection pools, so that "before" counts them.
loadEnd = performance.now() + 5000;
hardEnd = loadEnd + 30_000;
progress('warm-up');
await Promise.all(operators.map(client));
for (const op of operators) for (const a of op.agents?.values() ?? []) a.destroy();
for (const op of operators) op.agents = null;
progress(`warm-up done: ${JSON.stringify(Object.fromEntries(statuses))}`);
await sleep(12_000);
const before = resources(main.child.pid);

loadEnd = performance.now() + seconds * 1000;
hardEnd = loadEnd + 60_000;
const load = Promise.all(operators.map(client));

// The faults, spread evenly between 10 % and 80 % of the run, kinds interleaved.
const events = [];
{
  const kinds = [['stop', options.stops], ['restart', options.restarts], ['burst', options.bursts],
    ['second', options['second-servers']]];
  const left = Object.fromEntries(kinds);
  while (Object.values(left).some((n) => n > 0)) {
    for (const [kind] of kinds) if (left[kind]-- > 0) events.push(kind);
  }
}
const loadStart = performance.now();
const faultTasks = events.map((kind, i) => ({
  at: loadStart + seconds * 1000 * (0.1 + (0.7 * i) / Math.max(1, events.length)), kind,
}));
const running = [];
for (const f of faultTasks) {
  const wait = f.at - performance.now();
  if (wait > 0) await sleep(wait);
  progress(f.kind);
  if (f.kind === 'stop') await pgStop();
  else if (f.kind === 'restart') await pgRestart();
  else if (f.kind === 'burst') running.push(burst());
  else running.push(secondServer());
}
await Promise.all(running);
progress('faults done');
await load;
progress('load done');
const loadSeconds = (performance.now() - loadStart) / 1000;
for (const op of operators) for (const a of op.agents?.values() ?? []) a.destroy();
for (const op of operators) op.agents = null;
if (main.exit !== null) problems.push(`the server exited during the load: ${main.exit}`);

// ---- Checks ----------------------------------------------------------------
// Replays: every acknowledged key again, with its body, from its operator.
let replayMismatch = 0;
{
  const jobs = [
    ...acked.tickets.map((a) => ({ a, path: '/api/v1/tickets', same: (j) => j?.ticket_id === a.id })),
    ...acked.quotes.map((a) => ({ a, path: '/api/v1/billing/quotes', same: (j) => j?.quote_id === a.id })),
    ...acked.versions.map((a) => ({ a, path: `/api/v1/tickets/${a.op.ticket}/workflow`, same: (j) => j?.version === a.version })),
  ];
  let next = 0;
  const agents = operators.map(() => new http.Agent({ keepAlive: true, maxSockets: 1 }));
  await Promise.all(operators.map(async (_, w) => {
    while (next < jobs.length) {
      const { a, path, same } = jobs[next++];
      let res;
      for (let i = 0; i < 20; i++) {
        res = await send(agents[w], main.url, 'POST', path, a.op.token, { key: a.key, body: a.body });
        if (!retryable(res.status)) break;
        await sleep(50);
      }
      if (res.status !== 200 || !same(res.json)) replayMismatch++;
    }
  }));
  for (const a of agents) a.destroy();
}

// The database: each acknowledged write present once.
const work = `${pgdir}/acked`;
writeFileSync(`${work}-tickets.csv`, acked.tickets.map((a) => `${a.op.user},${a.key},${a.id}\n`).join(''));
writeFileSync(`${work}-quotes.csv`, acked.quotes.map((a) => `${a.op.user},${a.key},${a.id}\n`).join(''));
writeFileSync(`${work}-versions.csv`, acked.versions.map((a) => `${a.op.ticket},${a.version}\n`).join(''));
const [lostTickets, dupTickets, lostQuotes, dupQuotes, lostVersions, dupVersions, behindVersions] = psql(`
CREATE TEMP TABLE t(user_id uuid, key uuid, id uuid);
CREATE TEMP TABLE q(user_id uuid, key uuid, id uuid);
CREATE TEMP TABLE v(ticket uuid, version bigint);
\\copy t FROM '${work}-tickets.csv' WITH (FORMAT csv)
\\copy q FROM '${work}-quotes.csv' WITH (FORMAT csv)
\\copy v FROM '${work}-versions.csv' WITH (FORMAT csv)
SELECT count(*) FROM t LEFT JOIN ticket_api_requests r ON r.user_id = t.user_id AND r.request_key = t.key
  LEFT JOIN tickets k ON k.id = t.id WHERE r.ticket_id IS DISTINCT FROM t.id OR k.id IS NULL;
SELECT count(*) FROM (SELECT subject FROM tickets WHERE subject LIKE 'Soak %' GROUP BY subject HAVING count(*) > 1) d;
SELECT count(*) FROM q LEFT JOIN billing_quote_snapshots s ON s.user_id = q.user_id AND s.request_key = q.key
  WHERE s.id IS DISTINCT FROM q.id;
SELECT count(*) FROM (SELECT 1 FROM billing_quote_snapshots GROUP BY user_id, request_key HAVING count(*) > 1) d;
SELECT count(*) FROM v WHERE NOT EXISTS (SELECT 1 FROM audit_log l WHERE l.target_id = v.ticket
  AND l.action LIKE 'desk.%' AND (l.detail->>'version')::bigint = v.version);
SELECT count(*) FROM (SELECT 1 FROM audit_log WHERE action LIKE 'desk.%' GROUP BY tenant_id, target_id, detail->>'version'
  HAVING count(*) > 1) d;
SELECT count(*) FROM (SELECT ticket, max(version) AS version FROM v GROUP BY ticket) m
  JOIN desk_workflows w ON w.ticket_id = m.ticket WHERE w.version < m.version;
`).split('\n').map(Number);

// Each tenant's chain: through the route, and recomputed in full by the owner.
const tenants = [...new Map(operators.map((op) => [op.tenant, op])).values()];
let chainsValid = 0;
let chainEntries = 0;
for (const op of tenants) {
  const agent = new http.Agent({ keepAlive: false });
  const res = await send(agent, main.url, 'GET', '/api/v1/audit/verify', op.token);
  const full = psql(`SET ROLE qel_owner;
SELECT coalesce((SELECT control_plane_admin.verify_audit_chain_full('${op.tenant}')->>'valid'
  WHERE to_regproc('control_plane_admin.verify_audit_chain_full') IS NOT NULL), 'true');`);
  if (res.status === 200 && res.json?.valid === true && full === 'true') chainsValid++;
  chainEntries += res.json?.entries ?? 0;
}

// Resources once every connection has closed and the server's periodic trim has run.
await sleep(12_000);
const after = resources(main.child.pid);
const mainExit = await stopServer(main);

// ---- Report ----------------------------------------------------------------
const lost = lostTickets + lostQuotes + lostVersions + behindVersions;
const duplicated = dupTickets + dupQuotes + dupVersions;
const crashes = secondExits.filter((e) => e !== 0).length + (mainExit === 0 ? 0 : 1);
const leak = after.fds > before.fds + options['fd-growth'] || after.rss > before.rss + options['rss-growth-mb'];
const statusText = [...statuses].sort().map(([k, n]) => `${k}×${n}`).join(' ');
const requests = [...statuses.values()].reduce((a, b) => a + b, 0);
const range = (xs, f = (x) => x.toFixed(2)) => (xs.length ? `${f(Math.min(...xs))}–${f(Math.max(...xs))}` : 'none');
const recovery = (kind) => outages.filter((o) => o.kind === kind).map((o) => (o.recovered === null ? NaN : (o.recovered - o.up) / 1000));
const line = (name, text) => console.log(`${name.padEnd(14)} ${text}`);

line('load', `${operators.length} clients, ${tenants.length} tenants, ${loadSeconds.toFixed(0)} s: ${requests} requests (${statusText}), ${retries} retries with the same key and body`);
line('acknowledged', `${acked.tickets.length} tickets, ${acked.versions.length} workflow commands, ${acked.quotes.length} quotes`);
line('late acks', `first acknowledged on a retry: ${firstAckOnRetry.tickets} tickets (200 replay), ${firstAckOnRetry.versions} workflow commands, ${firstAckOnRetry.quotes} quotes`);
line('unresolved', `${unresolved} writes still unavailable at the hard end (not acknowledged, not counted as lost)`);
line('lost', `${lost} (tickets ${lostTickets}, quotes ${lostQuotes}, workflow versions ${lostVersions}, workflows behind ${behindVersions})`);
line('duplicated', `${duplicated} (tickets ${dupTickets}, quotes ${dupQuotes}, workflow audit entries ${dupVersions})`);
line('replays', `${acked.tickets.length + acked.quotes.length + acked.versions.length - replayMismatch} of ${acked.tickets.length + acked.quotes.length + acked.versions.length} keys answered 200 with the same id or version`);
line('audit chain', `${chainsValid} of ${tenants.length} tenant chains valid, through the route and recomputed in full (${chainEntries} entries)`);
const stops = outages.filter((o) => o.kind === 'stop');
line('outages', `${stops.length} immediate stops of ${options['outage-seconds']} s: answered within ${range(stops.map((o) => o.unavailableMax), (x) => x.toFixed(0))} ms while down; recovery ${range(recovery('stop'))} s after the start`);
line('restarts', `${outages.length - stops.length} fast restarts: recovery ${range(recovery('restart'))} s after the restart`);
line('hang-ups', `${burstsDone} bursts of ${options['burst-clients']} clients: ${hangups.slice(0, burstsDone).join(', ')}`);
line('second server', `${secondsRun} runs of ${options['second-seconds']} s, stopped under load: exit ${secondExits.join(', ') || 'none'}`);
line('crashes', `${crashes}; the server's exit on SIGINT: ${mainExit}`);
line('memory', `RSS ${before.rss.toFixed(1)} MB before, ${after.rss.toFixed(1)} MB after`);
line('descriptors', `${before.fds} before, ${after.fds} after`);
for (const p of [...new Set(problems)].slice(0, 20)) line('problem', p);
const failed = lost > 0 || duplicated > 0 || crashes > 0 || leak || replayMismatch > 0 || chainsValid !== tenants.length
  || problems.length > 0;
line('result', failed ? 'FAIL' : 'PASS');
process.exit(failed ? 1 : 0);
