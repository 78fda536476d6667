// The console documents as served: status, headers, exact bytes and line ends.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DOCUMENTS, LEARNING_CSP, SHARED_CSP, documentBytes, startDocumentServer } from './harness.mjs';

let documents;
before(async () => { documents = await startDocumentServer(); });
after(async () => { await documents.close(); });

async function get(route, init) {
  const response = await fetch(documents.origin + route, init);
  return { response, body: Buffer.from(await response.arrayBuffer()) };
}

const lines = (buffer) => buffer.toString('utf8').split(/(?<=\n)/);

test('every document is answered with 200, its exact bytes and headers, without credentials', async () => {
  for (const [route, { headers }] of Object.entries(DOCUMENTS)) {
    const first = await get(route);
    const second = await get(route, { headers: { authorization: 'Bearer nonsense' } });
    assert.equal(first.response.status, 200, route);
    assert.deepEqual(first.body, documentBytes(route), `${route} is the compiled-in document (${documents.kind})`);
    assert.deepEqual(second.body, first.body, `${route} is byte-identical on repeat`);
    assert.equal(first.response.headers.get('cache-control'), 'no-store', route);
    for (const name of ['content-type', 'content-security-policy', 'referrer-policy', 'x-content-type-options']) {
      assert.equal(first.response.headers.get(name), headers[name] ?? null, `${route} ${name}`);
    }
  }
});

test('policies, sizes and line ends', () => {
  assert.equal(Buffer.byteLength(SHARED_CSP), 136);
  assert.notEqual(LEARNING_CSP, SHARED_CSP);

  for (const route of ['/console', '/console/app.mjs', '/console/learning.mjs']) {
    for (const line of lines(documentBytes(route))) assert.ok(line.endsWith('\r\n'), `${route}: ${JSON.stringify(line)}`);
  }
  const css = documentBytes('/console/style.css').toString('utf8');
  assert.equal(css.indexOf('\n'), css.length - 1, 'the style sheet is one line ending in LF');
  assert.ok(!css.includes('\r'));

  const page = lines(documentBytes('/console/learning'));
  assert.ok(page.at(-1).endsWith('\r\n'), 'the last line ends in CRLF');
  for (const line of page.slice(0, -1)) assert.ok(line.endsWith('\n') && !line.endsWith('\r\n'), JSON.stringify(line));

  assert.equal(documentBytes('/console/learning').length, 3564);
  assert.equal(documentBytes('/console/learning.mjs').length, 5485);
});

test('HEAD answers the headers without the body', async () => {
  const { response, body } = await get('/console/learning', { method: 'HEAD' });
  assert.equal(response.status, 200);
  assert.equal(response.headers.get('content-security-policy'), LEARNING_CSP);
  assert.equal(body.length, 0);
});

test('the pages hold no inline script or style and no submitting form target', () => {
  for (const route of ['/console', '/console/learning']) {
    const html = documentBytes(route).toString('utf8');
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)/i, `${route}: no inline script`);
    assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i, `${route}: no inline style or handler`);
    assert.doesNotMatch(html, /\saction=|\smethod=/i, `${route}: forms never submit anywhere`);
  }
  assert.doesNotMatch(documentBytes('/console/app.mjs').toString(), /innerHTML|outerHTML|insertAdjacentHTML|localStorage|sessionStorage|document\.cookie/);
  assert.doesNotMatch(documentBytes('/console/learning.mjs').toString(), /innerHTML|outerHTML|insertAdjacentHTML|localStorage|sessionStorage|document\.cookie/);
});
