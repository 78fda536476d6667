// A reference endpoint agent, independent of the server's code: it proves the
// wire format of the agent protocol from outside. Only node:crypto,
// node:https, node:http2 and npm's canonicalize (RFC 8785).
//
//   node agent.mjs keygen KEYFILE
//       makes the agent's Ed25519 key (PKCS #8 PEM, mode 600); prints its public key hex
//   node agent.mjs envelope --key KEYFILE --asset ID --tenant ID [--public-key-hex HEX]
//       prints the signed confirmation envelope (for curl to send)
//   node agent.mjs confirm --url BASE --ca CA.pem --cert CERT.pem --cert-key KEY.pem
//                          --key KEYFILE --asset ID --tenant ID [--http1.1 | --http2]
//       confirms the enrolment; prints status, headers and body like `curl -i`
//
// The client is an ordinary HTTPS client: it verifies the server against the
// given CA, presents its client certificate, sends a JSON content type, keeps
// its connection for the next request, and speaks HTTP/2 (ALPN h2) or
// HTTP/1.1 (ALPN http/1.1).
import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, sign, verify } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import { fileURLToPath } from 'node:url';

// The tests' npm project (tests/browser) holds canonicalize; it exports an ES
// module only, imported here by its file.
import canonicalize from '../browser/node_modules/canonicalize/lib/canonicalize.js';

// Domain-separation tags: printable ASCII and one NUL, which is signed too.
// They must equal the server's byte for byte.
export const AGENT_ENROLL_CONFIRM_TAG = Buffer.from('qel-agent-enroll-confirm\0', 'latin1');
export const AGENT_SYNC_TAG = Buffer.from('qel-agent-sync\0', 'latin1');
export const AGENT_EVENT_TAG = Buffer.from('qel-event\0', 'latin1');
export const JOB_SIGNING_TAG = Buffer.from('qel-job\0', 'latin1');

export const CONFIRM_PATH = '/api/v1/agent/enroll/confirm';
export const SYNC_PATH = '/api/v1/agent/sync';

// ---- Keys and proofs ----------------------------------------------------------------

export function makeAgentKey() {
  return generateKeyPairSync('ed25519').privateKey;
}

export function loadAgentKey(file) {
  return createPrivateKey(readFileSync(file));
}

export function saveAgentKey(key, file) {
  writeFileSync(file, key.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
}

// The 32-byte public key as 64 lowercase hexadecimal digits.
export function publicKeyHex(privateKey) {
  const jwk = createPublicKey(privateKey).export({ format: 'jwk' });
  return Buffer.from(jwk.x, 'base64url').toString('hex');
}

// The signed message: the tag, its NUL included, then the body's RFC 8785 text.
export function signedMessage(tag, body) {
  return Buffer.concat([tag, Buffer.from(canonicalize(body), 'utf8')]);
}

// The envelope {body, agent_signature_hex} with an Ed25519 signature (R then s)
// in 128 lowercase hexadecimal digits.
export function signEnvelope(body, privateKey, tag = AGENT_ENROLL_CONFIRM_TAG) {
  const signature = sign(null, signedMessage(tag, body), privateKey);
  return { body, agent_signature_hex: signature.toString('hex') };
}

export function confirmationBody({ asset, tenant, publicKey }) {
  return { protocol_version: 1, asset_id: asset, tenant_id: tenant, agent_public_key_hex: publicKey };
}

// ---- Sync ---------------------------------------------------------------------------

export function heartbeat(changes = {}) {
  return {
    uptime_seconds: 3600, host_cpu_basis_points: 1250, agent_cpu_basis_points: 40, agent_rss_bytes: 52428800,
    memory_used_bytes: 4294967296, memory_total_bytes: 17179869184, disk_available_bytes: 107374182400,
    disk_total_bytes: 512110190592, recognizer_state_bytes: 4096, spool_depth: 0, ...changes,
  };
}

export function syncBody({ asset, sentAt = Date.now(), agentVersion = '1.0.0', acceptJobs = false,
  beat = heartbeat(), events = [] }) {
  return { protocol_version: 1, asset_id: asset, sent_at_unix_ms: sentAt, agent_version: agentVersion,
    accept_jobs: acceptJobs, heartbeat: beat, events };
}

// An event id: the asset id, a colon and 16 lowercase hexadecimal digits.
export function eventId(asset, n) {
  return `${asset}:${BigInt.asUintN(64, BigInt(n)).toString(16).padStart(16, '0')}`;
}

export function findingEvent(asset, n, body, capturedAt = Date.now()) {
  return { event_id: eventId(asset, n), captured_at_unix_ms: capturedAt, kind: 'finding', body };
}

// The event digest: SHA-256 over the event tag and the RFC 8785 text of the
// four-member event, as 64 lowercase hexadecimal digits.
export function eventDigest(event) {
  const { event_id, captured_at_unix_ms, kind, body } = event;
  const record = { event_id, captured_at_unix_ms, kind, body };
  return createHash('sha256').update(AGENT_EVENT_TAG).update(canonicalize(record), 'utf8').digest('hex');
}

export function signSync(body, privateKey) {
  return signEnvelope(body, privateKey, AGENT_SYNC_TAG);
}

// ---- Signed jobs ----------------------------------------------------------------------

// The largest job signing message, tag included.
export const MAX_JOB_SIGNING_MESSAGE_BYTES = 4096;

// The job signing message of a job (or delivered record): the tag, then the
// RFC 8785 text of its six signed members; signature_hex is not signed.
export function jobSigningMessage({ protocol_version = 1, id, asset_id, verb, payload, not_after_unix_ms }) {
  return signedMessage(JOB_SIGNING_TAG, { protocol_version, id, asset_id, verb, payload, not_after_unix_ms });
}

// What the holder of the job signing key does: 128 lowercase hexadecimal digits.
export function signJob(job, jobPrivateKey) {
  return sign(null, jobSigningMessage(job), jobPrivateKey).toString('hex');
}

// The agent's own check of a delivered record, from its values alone: the
// rebuilt message within the limit and the signature valid under the job key
// (64 hexadecimal digits of its 32 bytes).
export function verifyDeliveredJob(record, jobPublicKeyHex) {
  const message = jobSigningMessage(record);
  if (message.length > MAX_JOB_SIGNING_MESSAGE_BYTES) return false;
  if (!/^[0-9a-fA-F]{128}$/.test(record.signature_hex)) return false;
  const key = createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(jobPublicKeyHex, 'hex').toString('base64url') },
    format: 'jwk',
  });
  return verify(null, message, key, Buffer.from(record.signature_hex, 'hex'));
}

export function jobResultEvent(asset, n, body, capturedAt = Date.now()) {
  return { event_id: eventId(asset, n), captured_at_unix_ms: capturedAt, kind: 'job_result', body };
}

// ---- The HTTPS client -----------------------------------------------------------------

// One connection to the server, kept for every request of this client.
export class AgentClient {
  // base: "https://127.0.0.1:PORT"; tls: {ca, cert, key} as PEM texts or
  // buffers (cert and key may be absent); protocol: 'h2' or 'http/1.1'.
  constructor(base, tls, protocol = 'h2') {
    this.base = new URL(base);
    this.tls = tls;
    this.protocol = protocol;
    this.session = null;
    this.httpsAgent = null;
  }

  // POSTs the JSON text (or value); resolves {status, httpVersion, headers: [[name, value]...], body}.
  post(path, payload, extraHeaders = {}) {
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    return this.protocol === 'h2' ? this.#postH2(path, text, extraHeaders) : this.#postH1(path, text, extraHeaders);
  }

  close() {
    this.session?.close();
    this.session = null;
    this.httpsAgent?.destroy();
    this.httpsAgent = null;
  }

  #postH2(path, text, extraHeaders) {
    if (!this.session || this.session.closed || this.session.destroyed) {
      this.session = http2.connect(this.base.origin, { ...this.tls, ALPNProtocols: ['h2'] });
      this.session.on('error', () => {});
    }
    const session = this.session;
    return new Promise((resolve, reject) => {
      const request = session.request({
        ':method': 'POST',
        ':path': path,
        'content-type': 'application/json',
        ...extraHeaders,
      });
      request.setEncoding('utf8');
      let status = 0;
      const headers = [];
      let body = '';
      request.on('response', (h) => {
        status = h[':status'];
        for (const [name, value] of Object.entries(h)) {
          if (name.startsWith(':')) continue;
          for (const v of Array.isArray(value) ? value : [value]) headers.push([name, String(v)]);
        }
      });
      request.on('data', (chunk) => { body += chunk; });
      request.on('end', () => resolve({ status, httpVersion: '2', headers, body }));
      request.on('error', reject);
      request.end(text);
    });
  }

  #postH1(path, text, extraHeaders) {
    this.httpsAgent ??= new https.Agent({ keepAlive: true, maxSockets: 1, ...this.tls, ALPNProtocols: ['http/1.1'] });
    return new Promise((resolve, reject) => {
      const request = https.request({
        protocol: 'https:',
        hostname: this.base.hostname,
        port: this.base.port,
        method: 'POST',
        path,
        agent: this.httpsAgent,
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...extraHeaders },
      }, (response) => {
        response.setEncoding('utf8');
        let body = '';
        response.on('data', (chunk) => { body += chunk; });
        response.on('end', () => {
          const headers = [];
          for (let i = 0; i < response.rawHeaders.length; i += 2) {
            headers.push([response.rawHeaders[i].toLowerCase(), response.rawHeaders[i + 1]]);
          }
          resolve({ status: response.statusCode, httpVersion: response.httpVersion, headers, body,
            statusMessage: response.statusMessage });
        });
      });
      request.on('error', reject);
      request.end(text);
    });
  }
}

// The answer as `curl -i` shows it.
export function formatAnswer(answer) {
  const statusLine = answer.httpVersion === '2'
    ? `HTTP/2 ${answer.status}`
    : `HTTP/${answer.httpVersion} ${answer.status} ${answer.statusMessage ?? ''}`.trimEnd();
  return [statusLine, ...answer.headers.map(([n, v]) => `${n}: ${v}`), '', answer.body].join('\r\n');
}

// ---- Command line -----------------------------------------------------------------------

function options(args) {
  const out = {};
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--http2' || arg === '--http1.1') out.protocol = arg === '--http2' ? 'h2' : 'http/1.1';
    else if (arg.startsWith('--') && i + 1 < args.length) out[arg.slice(2)] = args[++i];
    else throw new Error(`unexpected argument ${arg}`);
  }
  return out;
}

function need(o, ...names) {
  for (const n of names) if (!o[n]) throw new Error(`--${n} is needed`);
}

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'keygen' && rest.length === 1) {
    const key = makeAgentKey();
    saveAgentKey(key, rest[0]);
    process.stdout.write(publicKeyHex(key) + '\n');
    return 0;
  }
  const o = options(rest);
  if (command === 'envelope') {
    need(o, 'key', 'asset', 'tenant');
    const key = loadAgentKey(o.key);
    const body = confirmationBody({ asset: o.asset, tenant: o.tenant, publicKey: o['public-key-hex'] ?? publicKeyHex(key) });
    process.stdout.write(JSON.stringify(signEnvelope(body, key)) + '\n');
    return 0;
  }
  if (command === 'confirm') {
    need(o, 'url', 'ca', 'cert', 'cert-key', 'key', 'asset', 'tenant');
    const key = loadAgentKey(o.key);
    const body = confirmationBody({ asset: o.asset, tenant: o.tenant, publicKey: o['public-key-hex'] ?? publicKeyHex(key) });
    const client = new AgentClient(o.url, {
      ca: readFileSync(o.ca), cert: readFileSync(o.cert), key: readFileSync(o['cert-key']),
    }, o.protocol ?? 'h2');
    try {
      const answer = await client.post(CONFIRM_PATH, signEnvelope(body, key));
      process.stdout.write(formatAnswer(answer) + '\n');
      return answer.status === 200 ? 0 : 1;
    } finally {
      client.close();
    }
  }
  process.stderr.write('usage: agent.mjs keygen KEYFILE | envelope ... | confirm ... (see the file\'s head)\n');
  return 2;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).then((code) => { process.exitCode = code; },
    (error) => { process.stderr.write(`agent: ${error.message}\n`); process.exitCode = 2; });
}
