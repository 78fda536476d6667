// Shared test harness for the browser consoles: a document server (the real
// server binary on a database of its own whenever the test environment provides
// one, otherwise a small static server with the same headers), a fresh headless
// Chromium context per test, SQL as the cluster's superuser for seeding, and
// helpers for answering the API through request interception.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
const documentsDir = path.join(repoRoot, 'embedded/console');

export const SHARED_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
export const LEARNING_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// The compiled-in documents and the headers their routes answer with.
export const DOCUMENTS = {
  '/console': {
    file: 'console.html',
    headers: {
      'content-type': 'text/html; charset=utf-8',
      'content-security-policy': SHARED_CSP,
      'referrer-policy': 'no-referrer',
      'x-content-type-options': 'nosniff',
    },
  },
  '/console/style.css': {
    file: 'style.css',
    headers: { 'content-type': 'text/css; charset=utf-8', 'x-content-type-options': 'nosniff' },
  },
  '/console/app.mjs': {
    file: 'app.mjs',
    headers: { 'content-type': 'text/javascript; charset=utf-8', 'x-content-type-options': 'nosniff' },
  },
  '/console/learning': {
    file: 'learning.html',
    headers: { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': LEARNING_CSP },
  },
  '/console/learning.mjs': {
    file: 'learning.mjs',
    headers: { 'content-type': 'text/javascript; charset=utf-8' },
  },
  '/console/business': {
    file: 'business.html',
    headers: {
      'content-type': 'text/html; charset=utf-8',
      'content-security-policy': SHARED_CSP,
      'referrer-policy': 'no-referrer',
      'x-content-type-options': 'nosniff',
    },
  },
  '/console/business.css': {
    file: 'business.css',
    headers: { 'content-type': 'text/css; charset=utf-8', 'x-content-type-options': 'nosniff' },
  },
  '/console/business.mjs': {
    file: 'business.mjs',
    headers: { 'content-type': 'text/javascript; charset=utf-8', 'x-content-type-options': 'nosniff' },
  },
};

export function documentBytes(route) {
  return readFileSync(path.join(documentsDir, DOCUMENTS[route].file));
}

// Serves the embedded files exactly as the server's routes do (the outer layer's
// no-store included); anything else is an empty 404.
async function startStaticServer() {
  const server = createServer((request, response) => {
    const route = DOCUMENTS[request.url];
    if (!route || (request.method !== 'GET' && request.method !== 'HEAD')) {
      response.writeHead(404, { 'cache-control': 'no-store', 'content-length': '0' });
      response.end();
      return;
    }
    const body = documentBytes(request.url);
    response.writeHead(200, { ...route.headers, 'cache-control': 'no-store', 'content-length': String(body.length) });
    response.end(request.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    kind: 'static',
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const pgEnvironment = () => ['-h', process.env.QEL_TEST_PGHOST || '127.0.0.1', '-p', process.env.QEL_TEST_PGPORT,
  '-U', process.env.QEL_TEST_PGUSER || 'postgres'];

// Runs SQL through psql as the cluster's superuser and returns the unaligned,
// tuples-only output (the last statement's rows, one line each, fields split by |).
export function psql(database, sql) {
  return execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', ...pgEnvironment(), '-d', database, '-c', sql],
    { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' }).trim();
}

// The test environment names a database cluster and the server binary: the pages
// must then come from the binary, and a failure to start it fails the tests.
export function serverEnvironmentPresent() {
  return Boolean(process.env.QEL_TEST_PGPORT && process.env.QEL_SERVER_BINARY);
}

const describeError = (error) => String(error?.stderr || error?.message || error).trim();

// The server binary on a database of its own, cloned from the schema template.
// Throws, with the reason, when it cannot serve the consoles.
export async function startRealServer() {
  const binary = process.env.QEL_SERVER_BINARY || path.join(repoRoot, 'build/qel-control-plane');
  if (!process.env.QEL_TEST_PGPORT) throw new Error('no test database cluster (QEL_TEST_PGPORT unset)');
  if (!existsSync(binary)) throw new Error(`no server binary at ${binary}`);
  const database = `browser_${process.pid}_${Date.now()}_${Math.floor(Math.random() * 1e6)}`;
  const template = process.env.QEL_TEST_TEMPLATE || 'qel_template';
  for (let attempt = 0; ; attempt++) {
    try {
      psql('postgres', `CREATE DATABASE ${database} TEMPLATE ${template} OWNER qel_owner`);
      break;
    } catch (error) {
      // The template may be busy with another test's clone for a moment.
      if (attempt >= 200) throw new Error(`cannot clone ${template}: ${describeError(error)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  const dropDatabase = () => {
    try {
      psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    } catch {
      // Left for the cluster's removal at the end of the run.
    }
  };
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      QEL_DATABASE_URL: `postgresql://qel_app@${process.env.QEL_TEST_PGHOST || '127.0.0.1'}:${process.env.QEL_TEST_PGPORT}/${database}`,
      QEL_BIND: '127.0.0.1:0',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGINT');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    dropDatabase();
  };
  const origin = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 15000);
    child.once('error', (error) => {
      stderr += String(error.message);
      clearTimeout(timer);
      resolve(null);
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const match = /Local engineering control plane listening on (127\.0\.0\.1:\d+)/.exec(stderr);
      if (match) {
        clearTimeout(timer);
        resolve(`http://${match[1]}`);
      }
    });
    child.once('exit', (code, signal) => {
      stderr += `[exited with ${signal || code}]`;
      clearTimeout(timer);
      resolve(null);
    });
  });
  let reason = `no listening line (waited up to 15 s); standard error: ${stderr.trim() || '(empty)'}`;
  if (origin) {
    try {
      const probes = await Promise.all(Object.keys(DOCUMENTS).map(async (route) => [route, (await fetch(origin + route)).status]));
      const missing = probes.filter(([, status]) => status !== 200);
      if (missing.length === 0) return { kind: 'binary', origin, database, close: stop };
      reason = 'documents not served: ' + missing.map(([route, status]) => `${route} ${status}`).join(', ');
    } catch (error) {
      reason = 'documents not reachable: ' + describeError(error);
    }
  }
  await stop();
  throw new Error(`the server binary ${binary} could not serve the consoles: ${reason}`);
}

// Where the pages come from: the binary whenever the test environment is
// present (failing loudly if it cannot start); the static server only when run
// without a database cluster or with QEL_BROWSER_DOCUMENTS=static.
export async function startDocumentServer() {
  if (process.env.QEL_BROWSER_DOCUMENTS !== 'static') {
    if (serverEnvironmentPresent()) return startRealServer();
    const real = await startRealServer().catch(() => null);
    if (real) return real;
  }
  return startStaticServer();
}

// One Chromium process per test file (Playwright gives it a fresh temporary
// profile and removes it on close) and a fresh, isolated context per test:
// nothing stored by one test can be seen by the next.
let sharedBrowser = null;
after(async () => {
  if (sharedBrowser) await (await sharedBrowser).close();
  sharedBrowser = null;
});

function chromiumProcess() {
  sharedBrowser ??= chromium.launch({
    executablePath: process.env.QEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  return sharedBrowser;
}

export async function launchBrowser() {
  const context = await (await chromiumProcess()).newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  return { context, page, problems, close: () => context.close() };
}

// Collects CSP violations, page errors and console errors. Init scripts are
// injected by the browser itself and are not subject to the page's policy.
async function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push('pageerror: ' + error.message));
  page.on('console', (message) => {
    // An HTTP error status of a fetch is logged by the browser; the tests cause those on purpose.
    if (message.type() === 'error' && !/^Failed to load resource: the server responded with a status of \d+/.test(message.text())) {
      problems.push('console: ' + message.text());
    }
  });
  await page.exposeBinding('__reportViolation', (_source, text) => problems.push('csp: ' + text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__reportViolation(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return problems;
}

// Makes the document report itself hidden and fires visibilitychange.
export async function hideDocument(page) {
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

export async function firePageHide(page) {
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
}

// Everything a page could have left behind in the browser.
export async function storedTraces(page) {
  const inPage = await page.evaluate(async () => ({
    localStorage: localStorage.length,
    sessionStorage: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
    serviceWorkers: (await navigator.serviceWorker.getRegistrations()).length,
    caches: (await caches.keys()).length,
  }));
  return { ...inPage, cookies: (await page.context().cookies()).length };
}

export function artifactsDir() {
  const dir = process.env.QEL_TEST_ARTIFACTS || path.join(repoRoot, 'test-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A JSON answer for page.route.
export function json(route, status, body) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

// A promise with its resolver, for holding an answer back.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

export async function until(check, what, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
