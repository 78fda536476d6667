// Test harness of the reference agent: the server binary on a database of its
// own (cloned from the schema template of scripts/test), served over TLS with
// test certificates made now, and an issuance stand-in that makes an agent's
// client certificate from the test CA with openssl and installs its binding
// with scripts/agent-binding. SQL runs as the cluster's superuser.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomInt, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeAgentKey, publicKeyHex, saveAgentKey } from './agent.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');

const pgHost = () => process.env.QEL_TEST_PGHOST || '127.0.0.1';
const pgPort = () => process.env.QEL_TEST_PGPORT;

export function environmentPresent() {
  return Boolean(pgPort() && process.env.QEL_SERVER_BINARY);
}

// The last statement's rows, unaligned, fields split by |.
export function psql(database, sql) {
  return execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', pgHost(), '-p', pgPort(),
    '-U', process.env.QEL_TEST_PGUSER || 'postgres', '-d', database, '-c', sql],
  { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' }).trim();
}

export async function createDatabase() {
  const database = `agent_${process.pid}_${Date.now()}_${randomInt(1e6)}`;
  const template = process.env.QEL_TEST_TEMPLATE || 'qel_template';
  for (let attempt = 0; ; attempt++) {
    try {
      psql('postgres', `CREATE DATABASE ${database} TEMPLATE ${template} OWNER qel_owner`);
      return database;
    } catch (error) {
      // The template may be busy with another test's clone for a moment.
      if (attempt >= 200) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

export function dropDatabase(database) {
  try {
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  } catch {
    // Left for the cluster's removal at the end of the run.
  }
}

// The server binary on `database`; TLS with the material in `tlsDir` unless
// `plain`. Resolves {base, stop}.
// `jobKey`: the pinned job verification key (hexadecimal), none by default.
export async function startServer(database, { tlsDir = null, jobKey = null } = {}) {
  const env = {
    ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QEL_'))),
    QEL_DATABASE_URL: `postgresql://qel_app@${pgHost()}:${pgPort()}/${database}`,
    QEL_BIND: '127.0.0.1:0',
  };
  if (jobKey) env.QEL_JOB_PUBLIC_KEY = jobKey;
  if (tlsDir) {
    Object.assign(env, {
      QEL_TLS_CERT: path.join(tlsDir, 'server.pem'),
      QEL_TLS_KEY: path.join(tlsDir, 'server.key'),
      QEL_CLIENT_CA: path.join(tlsDir, 'ca.pem'),
    });
  }
  const child = spawn(process.env.QEL_SERVER_BINARY, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const address = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 15000);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const match = /listening on (127\.0\.0\.1:\d+)/.exec(stderr);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGINT');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
  };
  if (!address) {
    await stop();
    throw new Error(`the server did not start: ${stderr}`);
  }
  return { base: `${tlsDir ? 'https' : 'http'}://${address}`, stop };
}

// A client CA with a server certificate for 127.0.0.1 and an unbound client
// certificate ("client"), made by the shared test script.
export function makeTlsMaterial() {
  const dir = mkdtempSync(path.join(tmpdir(), 'qel-agent-tls-'));
  execFileSync('sh', [path.join(repoRoot, 'tests/support/tls_material.sh')], { cwd: dir, stdio: 'ignore' });
  return { dir, file: (name) => path.join(dir, name), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

let serial = 1000 + randomInt(1000);

// Issuance, as the operator of the fleet would do it: the agent makes its
// Ed25519 key, gets a client certificate from the CA and its binding is
// installed. `tenant` reuses a tenant; otherwise the script makes one.
// `verbs`: the job verbs the asset's group allows (space-separated).
export function issueAgent(material, database, { tenant = null, verbs = null } = {}) {
  const name = `agent${++serial}`;
  const file = (ext) => material.file(`${name}.${ext}`);
  const openssl = (...args) => execFileSync('openssl', args, { cwd: material.dir, stdio: 'ignore' });
  openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', file('key'));
  openssl('req', '-new', '-config', 'x.cnf', '-key', file('key'), '-subj', `/CN=${name}`, '-out', file('csr'));
  openssl('x509', '-req', '-in', file('csr'), '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', String(serial),
    '-days', '2', '-extfile', 'x.cnf', '-extensions', 'client_ext', '-out', file('pem'));
  const agentKey = makeAgentKey();
  saveAgentKey(agentKey, file('ed25519.pem'));
  const publicKey = publicKeyHex(agentKey);
  const args = ['--port', pgPort(), '--database', database, '--certificate', file('pem'), '--key', publicKey];
  if (tenant) args.push('--tenant', tenant);
  if (verbs) args.push('--verbs', verbs);
  const out = execFileSync(path.join(repoRoot, 'scripts/agent-binding'), args, { encoding: 'utf8' });
  const ids = Object.fromEntries(out.trim().split('\n').map((line) => line.split('=')));
  const certificate = readFileSync(file('pem'));
  return {
    asset: ids.asset_id,
    tenant: ids.tenant_id,
    agentKey,
    publicKey,
    certificateDigest: createHash('sha256').update(new X509Certificate(certificate).raw).digest('hex'),
    tls: { ca: readFileSync(material.file('ca.pem')), cert: certificate, key: readFileSync(file('key')) },
    files: { cert: file('pem'), certKey: file('key'), agentKey: file('ed25519.pem') },
  };
}
