// The business console: company staff find, write, publish and export the
// knowledge records (documents and runbooks) of one company through the
// business API. The session token lives only in the BusinessSession instance;
// nothing is written to storage or cookies, and every text from the API is
// inserted as text.

const DISCARDED = 'Session changed; response discarded.';

// What a failed status tells the person; 401 and everything else get the general text.
function statusMessage(status) {
  if (status === 409) return 'This record changed. Reload it before saving.';
  if (status === 403) return 'Your current permissions do not allow this action.';
  return 'The request could not be completed.';
}

export class BusinessSession {
  constructor(fetcher) {
    // Bound so that the browser's fetch is never called on another object.
    this.fetcher = fetcher ?? globalThis.fetch.bind(globalThis);
    this.generation = 0;
    this.clear();
  }

  // Forgets the session; answers still on their way belong to an older generation.
  clear() {
    this.token = '';
    this.company = '';
    this.generation += 1;
  }

  connect(company, token) {
    this.clear();
    this.company = company;
    this.token = token;
    return this.list('document', '');
  }

  async call(suffix, body) {
    if (!this.token) throw new Error('Open a session first.');
    const generation = this.generation;
    const headers = { Authorization: 'Bearer ' + this.token };
    const init = { method: body === undefined ? 'GET' : 'POST', cache: 'no-store', headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await this.fetcher('/api/v1/companies/' + encodeURIComponent(this.company) + '/business' + suffix, init);
    if (generation !== this.generation) throw new Error(DISCARDED);
    if (!response.ok) throw new Error(statusMessage(response.status));
    const value = await response.json();
    if (generation !== this.generation) throw new Error(DISCARDED);
    return value;
  }

  // q is always sent, also when empty, so the server never falls back to another search.
  list(kind, q, after) {
    const params = new URLSearchParams([['kind', kind], ['q', q], ['limit', '5']]);
    if (after) params.append('after', after);
    return this.call('?' + params.toString());
  }

  change(command) {
    return this.call('', command);
  }

  history(id) {
    return this.call('/' + encodeURIComponent(id) + '/history');
  }

  export(kind, after) {
    const params = new URLSearchParams([['kind', kind], ['format', 'json']]);
    if (after) params.append('after', after);
    return this.call('/export?' + params.toString());
  }
}

function controller() {
  const $ = (id) => document.getElementById(id);
  const session = new BusinessSession();
  let current = null;
  let next = null;
  let exportCursor = null;
  let searches = 0;
  let permissions = {};

  const say = (text) => { $('status').textContent = text; };

  // Forms never submit anywhere; a failure ends up in the status line.
  const handle = (action) => async (event) => {
    event.preventDefault();
    try {
      await action(event);
    } catch (error) {
      say(error instanceof Error ? error.message : String(error));
    }
  };

  const entry = (text) => {
    const item = document.createElement('li');
    item.textContent = text;
    return item;
  };

  function resetDraft() {
    current = null;
    $('editor').reset();
    $('editor-title').textContent = 'New draft';
    $('record-state').textContent = 'Drafts are not customer-visible.';
    for (const id of ['publish', 'revise', 'history']) $(id).hidden = true;
    $('versions').replaceChildren();
    $('save').disabled = false;
    const runbook = $('kind').value === 'runbook';
    $('rollback-label').hidden = !runbook;
    $('rollback').required = runbook;
  }

  function show(record) {
    current = record;
    const details = record.details ?? {};
    $('title').value = record.title;
    $('visibility').value = record.visibility;
    $('body').value = record.kind === 'runbook' ? (details.steps ?? []).join('\n') : (details.body ?? '');
    $('rollback').value = details.rollback ?? '';
    $('editor-title').textContent = record.title;
    $('record-state').textContent = record.state + ' · revision ' + record.revision;
    $('save').disabled = !(record.state === 'draft' && permissions.write_knowledge === true);
    $('publish').hidden = !(record.state === 'draft' && permissions.publish_knowledge === true);
    $('revise').hidden = !(record.state === 'published' && permissions.publish_knowledge === true);
    $('history').hidden = permissions.history !== true;
    $('versions').replaceChildren();
  }

  async function list(append) {
    const mine = ++searches;
    const page = await session.list($('kind').value, $('query').value, append ? next : undefined);
    // A newer list owns the result list.
    if (mine !== searches) return;
    permissions = page.permissions ?? {};
    $('new').hidden = permissions.write_knowledge !== true;
    $('save').hidden = permissions.write_knowledge !== true;
    $('export').hidden = permissions.export !== true;
    if (!append) $('records').replaceChildren();
    for (const item of page.items ?? []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = item.title + ' — ' + item.state;
      button.addEventListener('click', handle(() => show(item)));
      const line = document.createElement('li');
      line.append(button);
      $('records').append(line);
    }
    next = page.next_cursor ?? null;
    $('more').hidden = !next;
    say('Knowledge loaded.');
  }

  function forgetExport() {
    exportCursor = null;
    $('export-more').hidden = true;
  }

  function clearAll() {
    session.clear();
    searches += 1;
    current = null;
    next = null;
    exportCursor = null;
    $('connect').reset();
    $('search').reset();
    resetDraft();
    $('records').replaceChildren();
    $('workspace').hidden = true;
    say('Session and local drafts cleared.');
  }

  async function transition(state) {
    if (!current) return;
    const saved = await session.change({
      action: 'transition', id: current.id, expected_revision: current.revision, state, evidence_ref: null,
    });
    show(saved);
    await list(false);
    say('Publication state updated.');
  }

  async function download(following) {
    const page = await session.export($('kind').value, following ? exportCursor : undefined);
    const file = new Blob([JSON.stringify(page, null, 2)], { type: 'application/json' });
    const address = URL.createObjectURL(file);
    const link = document.createElement('a');
    link.href = address;
    link.download = 'customer-knowledge-page.json';
    link.click();
    // The download has taken the blob's address by then.
    setTimeout(() => URL.revokeObjectURL(address), 10000);
    exportCursor = page.next_cursor ?? null;
    $('export-more').hidden = !exportCursor;
    say(exportCursor ? 'Page exported. More pages remain.' : 'Final page exported.');
  }

  $('connect').addEventListener('submit', handle(async () => {
    await session.connect($('company').value.trim(), $('session').value.trim());
    $('session').value = '';
    $('workspace').hidden = false;
    forgetExport();
    resetDraft();
    await list(false);
  }));
  $('clear').addEventListener('click', handle(clearAll));
  window.addEventListener('pagehide', clearAll);
  $('search').addEventListener('submit', handle(() => list(false)));
  $('more').addEventListener('click', handle(() => list(true)));
  $('new').addEventListener('click', resetDraft);
  $('kind').addEventListener('change', handle(async () => {
    resetDraft();
    forgetExport();
    await list(false);
  }));
  $('editor').addEventListener('submit', handle(async () => {
    const kind = $('kind').value;
    const details = kind === 'runbook'
      ? { kind, steps: $('body').value.split('\n').filter((line) => line.trim() !== ''), rollback: $('rollback').value }
      : { kind, body: $('body').value, secret_reference: current?.details?.secret_reference ?? null };
    const saved = await session.change({
      action: 'put',
      id: current ? current.id : crypto.randomUUID(),
      expected_revision: current ? current.revision : 0,
      title: $('title').value,
      visibility: $('visibility').value,
      details,
    });
    show(saved);
    await list(false);
    say('Draft saved. No external action was performed.');
  }));
  $('publish').addEventListener('click', handle(() => transition('published')));
  $('revise').addEventListener('click', handle(() => transition('draft')));
  $('history').addEventListener('click', handle(async () => {
    if (!current) return;
    const page = await session.history(current.id);
    $('versions').replaceChildren(...(page.items ?? []).map((item) =>
      entry('Revision ' + item.revision + ': ' + item.snapshot?.title + ' · ' + item.snapshot?.state)));
    say(page.next_revision != null
      ? 'Latest three revisions shown; older history is available through the API.'
      : 'Revision history loaded.');
  }));
  $('export').addEventListener('click', handle(() => download(false)));
  $('export-more').addEventListener('click', handle(() => download(true)));
}

// Only a page runs the controller; node imports the class alone.
if (typeof document !== 'undefined') controller();
