// Closed-loop load client for POST /api/v1/tickets: CLIENTS keep-alive
// connections, each sending one request at a time with a fresh idempotency key,
// until REQUESTS have been sent or SECONDS have passed. A warm-up of WARMUP
// requests (not counted) opens the connections and the server's pool first.
// Prints one JSON line: requests, seconds, rps, p50_ms, p99_ms, statuses.
//
//   node load.mjs URL TOKEN CLIENTS REQUESTS SECONDS [WARMUP]
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const [url, token, clientsArg, requestsArg, secondsArg, warmupArg] = process.argv.slice(2);
const clients = Number(clientsArg);
const total = Number(requestsArg);
const seconds = Number(secondsArg);
const warmup = Number(warmupArg ?? 0);
if (!url || !token || !(clients > 0) || !(total > 0) || !(seconds > 0)) {
  console.error('usage: node load.mjs URL TOKEN CLIENTS REQUESTS SECONDS [WARMUP]');
  process.exit(2);
}

const target = new URL(url);
const agent = new http.Agent({ keepAlive: true, maxSockets: clients, maxFreeSockets: clients });
const body = JSON.stringify({
  subject: 'Printer on the second floor shows a paper jam',
  body: 'Since Monday the printer shows a paper jam and my laptop is very slow. Could someone have a look?',
});

function post() {
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: target.hostname,
        port: target.port,
        path: target.pathname,
        method: 'POST',
        agent,
        headers: {
          authorization: `Bearer ${token}`,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(body),
          'idempotency-key': randomUUID(),
        },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', () => resolve('error'));
    req.setTimeout(30_000, () => req.destroy());
    req.end(body);
  });
}

async function run(count, deadlineMs, record) {
  let issued = 0;
  const worker = async () => {
    while (issued < count && performance.now() < deadlineMs) {
      issued++;
      const start = performance.now();
      const status = await post();
      record(status, performance.now() - start);
    }
  };
  await Promise.all(Array.from({ length: clients }, worker));
}

const noop = () => {};
await run(warmup, performance.now() + seconds * 1000, noop);

const latencies = [];
const statuses = {};
const started = performance.now();
await run(total, started + seconds * 1000, (status, ms) => {
  latencies.push(ms);
  statuses[status] = (statuses[status] ?? 0) + 1;
});
const elapsed = (performance.now() - started) / 1000;
agent.destroy();

latencies.sort((a, b) => a - b);
const pick = (q) => latencies[Math.max(0, Math.ceil(latencies.length * q) - 1)] ?? 0;
console.log(
  JSON.stringify({
    requests: latencies.length,
    seconds: Number(elapsed.toFixed(3)),
    rps: Number((latencies.length / elapsed).toFixed(1)),
    p50_ms: Number(pick(0.5).toFixed(3)),
    p99_ms: Number(pick(0.99).toFixed(3)),
    statuses,
  }),
);
