// The business console's three documents as served: exact headers, HEAD, line
// ends and the page's structure.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { documentBytes, startDocumentServer } from './harness.mjs';

const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
  + "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
const EXPECTED = {
  '/console/business': {
    'cache-control': 'no-store',
    'content-type': 'text/html; charset=utf-8',
    'content-security-policy': POLICY,
    'referrer-policy': 'no-referrer',
    'x-content-type-options': 'nosniff',
  },
  '/console/business.css': {
    'cache-control': 'no-store',
    'content-type': 'text/css; charset=utf-8',
    'content-security-policy': null,
    'referrer-policy': null,
    'x-content-type-options': 'nosniff',
  },
  '/console/business.mjs': {
    'cache-control': 'no-store',
    'content-type': 'text/javascript; charset=utf-8',
    'content-security-policy': null,
    'referrer-policy': null,
    'x-content-type-options': 'nosniff',
  },
};

let documents;
before(async () => { documents = await startDocumentServer(); });
after(async () => { await documents.close(); });

const headersOf = (response) => Object.fromEntries(Object.keys(EXPECTED['/console/business'])
  .map((name) => [name, response.headers.get(name)]));

test('GET answers 200 with the exact headers and the compiled-in bytes, with or without credentials', async () => {
  for (const [route, headers] of Object.entries(EXPECTED)) {
    for (const init of [{}, { headers: { authorization: 'Bearer nonsense' } }]) {
      const response = await fetch(documents.origin + route, init);
      assert.equal(response.status, 200, route);
      assert.deepEqual(headersOf(response), headers, route);
      assert.deepEqual(Buffer.from(await response.arrayBuffer()), documentBytes(route), `${route} (${documents.kind})`);
    }
  }
});

test('HEAD answers the same headers without a body', async () => {
  for (const [route, headers] of Object.entries(EXPECTED)) {
    const response = await fetch(documents.origin + route, { method: 'HEAD' });
    assert.equal(response.status, 200, route);
    assert.deepEqual(headersOf(response), headers, route);
    assert.equal((await response.arrayBuffer()).byteLength, 0, route);
  }
});

test('the page and the module end every line in CR LF, the style sheet in LF', () => {
  for (const route of ['/console/business', '/console/business.mjs']) {
    const text = documentBytes(route).toString('utf8');
    const lines = text.split(/(?<=\n)/);
    assert.ok(lines.length > 10, route);
    for (const line of lines) assert.ok(line.endsWith('\r\n'), `${route}: ${JSON.stringify(line)}`);
  }
  const css = documentBytes('/console/business.css').toString('utf8');
  assert.ok(css.endsWith('\n') && !css.includes('\r'));
  assert.ok(css.includes('[hidden]{display:none!important}'));
});

test('the page links both style sheets and the module, and holds no inline script, style or form target', () => {
  const html = documentBytes('/console/business').toString('utf8');
  assert.match(html, /<title>Customer knowledge · Brivanta<\/title>/);
  const links = [...html.matchAll(/<link rel=stylesheet href=([^\s>]+)>/g)].map((match) => match[1]);
  assert.deepEqual(links, ['/console/style.css', '/console/business.css']);
  assert.match(html, /<script type=module src=\/console\/business\.mjs><\/script>/);
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)/i);
  assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i);
  assert.doesNotMatch(html, /\saction=|\smethod=/i);
  const module = documentBytes('/console/business.mjs').toString('utf8');
  assert.doesNotMatch(module, /innerHTML|outerHTML|insertAdjacentHTML|localStorage|sessionStorage|document\.cookie|indexedDB/);
});
