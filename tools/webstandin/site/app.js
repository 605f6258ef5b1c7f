// Brindle Manager's web application: signs in and out, shows the host applications found, installs,
// updates and removes the catalogue's plug-ins, publishes a folder as a plug-in, and reaches the
// program's settings. It talks to Brindle Manager through the bridge objects WebInterfaceMain and
// WebInterfaceUI, and to its own service (/api/...) with fetch. Every wait is bounded, and every
// failure is shown with the program's own text first and its causes after it.
'use strict';
(() => {
  // ---- small helpers ---------------------------------------------------------------------------
  const $ = (selector, root = document) => root.querySelector(selector);
  const el = (tag, attrs = {}, ...children) => {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  };
  // A path that may wrap after each slash rather than inside a name (its text stays the path).
  const pathText = (path, attrs = {}) => el('span', { class: 'path', ...attrs },
    String(path).split(/(?<=\/)/).flatMap((part, i) => (i ? [el('wbr'), part] : [part])));
  const svg = (paths) => {
    const node = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    node.setAttribute('viewBox', '0 0 24 24');
    node.setAttribute('fill', 'none');
    node.setAttribute('stroke', 'currentColor');
    node.setAttribute('stroke-width', '1.8');
    node.setAttribute('stroke-linecap', 'round');
    node.setAttribute('stroke-linejoin', 'round');
    node.setAttribute('aria-hidden', 'true');
    for (const d of paths) {
      const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      p.setAttribute('d', d);
      node.append(p);
    }
    return node;
  };
  const icons = {
    plugins: ['M4 7h16v12H4z', 'M9 7V4h6v3', 'M9 13h6'],
    hosts: ['M3 5h18v11H3z', 'M8 20h8', 'M12 16v4'],
    publish: ['M12 16V4', 'M7 9l5-5 5 5', 'M4 20h16'],
    settings: ['M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z',
               'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z'],
    error: ['M12 8v5', 'M12 16.5v.01', 'M10.3 3.9L2.4 18a2 2 0 0 0 1.7 3h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z'],
    ok: ['M20 6L9 17l-5-5'],
    info: ['M12 16v-5', 'M12 8h.01', 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z'],
  };
  const sizeText = (bytes) => {
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
    return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
  };
  const dateText = (iso) => {
    const d = new Date(iso);
    return isNaN(d) ? '' : d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  };
  const tileColour = (text) => {
    const colours = ['#e0913c', '#1f6feb', '#2da44e', '#8250df', '#cf222e', '#0a7ea4', '#bf8700'];
    let h = 0;
    for (const c of text) h = (h * 31 + c.charCodeAt(0)) >>> 0;
    return colours[h % colours.length];
  };

  // ---- errors, made readable -------------------------------------------------------------------
  // A failure of the bridge is an object {message, inner: {...}, zep: {...}}; of fetch an Error.
  // The system's own text comes first; a library's text only among the details.
  const looksTechnical = (text) => /^\[json\.exception|^std::|^basic_string|^vector::|^map::at/.test(text);
  const friendlyHttp = (text) => {
    const m = /^HTTP\/[\d.]+ (\d{3})\s*(.*)$/.exec(text);
    return m ? 'The Brindle service answered with an error (' + m[1] + (m[2] ? ' ' + m[2] : '') + ').' : text;
  };
  const describe = (error) => {
    const chain = [];
    let e = error;
    for (let depth = 0; e && depth < 16; ++depth) {
      if (typeof e === 'string') { chain.push(e); break; }
      if (typeof e.message === 'string' && e.message !== '') chain.push(e.message);
      e = e.inner;
    }
    if (chain.length === 0) chain.push(error instanceof Error ? error.message : String(error));
    let message = friendlyHttp(chain[0]);
    let details = chain.slice(1).map(friendlyHttp);
    if (looksTechnical(chain[0])) {
      message = 'Brindle Manager got an answer it could not read.';
      details = chain;
    }
    if (error && error.zep && typeof error.zep === 'object') {
      for (const [key, value] of Object.entries(error.zep))
        details.push(key + ': ' + (typeof value === 'string' ? value : JSON.stringify(value)));
    }
    return { message, details };
  };
  class Timeout extends Error {}
  // Whether the program is still finishing a change of plug-ins that an earlier run left
  // interrupted: the work it was asked for waits behind that, and the service is not to blame.
  // Null when the program did not say (no answer within 2 s, or a failure).
  const finishingInterruptedChange = () => new Promise((resolve) => {
    const giveUp = setTimeout(() => resolve(null), 2000);
    core('getAppVersionInfo').then((info) => resolve(!!(info && info.finishing_interrupted_change)),
                                   () => resolve(null)).finally(() => clearTimeout(giveUp));
  });
  // A call to the program is bounded, but not while the program is still finishing an interrupted
  // change: the call waits behind that recovery however long it takes (the program answers it once
  // the recovery ends), and the page says that a recovery is under way. After the recovery the call
  // gets its full bound again.
  let recoveryWaits = 0;
  const recoveryText = 'Brindle Manager is finishing a change of plug-ins that was interrupted earlier: recovery ' +
    'under way. The plug-ins are listed as soon as it is done.';
  const showRecovery = () => {
    if (state.view !== 'starting') return render();
    const screen = document.querySelector('.start-screen');
    if (!screen) return;
    let status = document.getElementById('recovery-status');
    if (recoveryWaits > 0 && !status) {
      status = el('p', { class: 'start-status', id: 'recovery-status', role: 'status', text: recoveryText });
      screen.append(status);
    } else if (recoveryWaits === 0 && status) {
      status.remove();
    }
  };
  const recheckRecovery = 3;  // seconds between two looks while a recovery is under way
  const bounded = (promise, seconds, doing) => new Promise((resolve, reject) => {
    let timer = null, settled = false, waiting = false, silentSince = null;
    // How long the program may leave the looks unanswered before the call gives up: a busy program
    // answers late, one that is stuck never does and must not be said to recover for ever.
    const silence = Math.max(seconds, 30);
    const waitingForRecovery = (now) => {
      if (now === waiting) return;
      waiting = now;
      recoveryWaits += now ? 1 : -1;
      showRecovery();
    };
    const settle = () => {
      settled = true;
      clearTimeout(timer);
      waitingForRecovery(false);
    };
    const arm = (after) => {
      timer = setTimeout(async () => {
        const finishing = await finishingInterruptedChange();
        if (settled) return;
        if (finishing !== null) silentSince = null;
        else if (silentSince === null) silentSince = Date.now();
        // A look that got no answer changes nothing (the program may be busy with the recovery), until
        // the program has said nothing for too long.
        if (finishing === null && Date.now() - silentSince < silence * 1000) {
          arm(recheckRecovery);
        } else if (finishing) {
          waitingForRecovery(true);
          arm(recheckRecovery);
        } else if (finishing === false && waiting) {
          waitingForRecovery(false);
          arm(seconds);
        } else {
          settle();
          reject(new Timeout('No answer within ' + seconds + ' seconds while ' + doing +
            '. The Brindle service may be down or slow; try again later.'));
        }
      }, after * 1000);
    };
    arm(seconds);
    Promise.resolve(promise).then((value) => {
      if (settled) return;
      settle();
      resolve(value);
    }, (error) => {
      if (settled) return;
      settle();
      reject(error);
    });
  });

  // ---- the program and the service -------------------------------------------------------------
  const hasBridge = () => typeof WebInterfaceMain === 'object' && WebInterfaceMain !== null;
  const core = (name, ...args) => {
    if (!hasBridge()) return Promise.reject(new Error('This page works only inside Brindle Manager.'));
    try {
      return Promise.resolve(WebInterfaceMain[name](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const ui = (name, ...args) => {
    if (typeof WebInterfaceUI !== 'object' || WebInterfaceUI === null)
      return Promise.reject(new Error('This page works only inside Brindle Manager.'));
    try {
      return Promise.resolve(WebInterfaceUI[name](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const api = async (method, path, body, seconds = 15) => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), seconds * 1000);
    const headers = { Accept: 'application/json' };
    if (state.session) headers.Authorization = 'Bearer ' + state.session.token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let response;
    try {
      response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body),
                                     signal: controller.signal, cache: 'no-store' });
    } catch (e) {
      throw new Error(controller.signal.aborted
        ? 'No answer within ' + seconds + ' seconds from the Brindle service.'
        : 'The Brindle service cannot be reached. Check the connection and try again.');
    } finally {
      clearTimeout(timer);
    }
    const text = await response.text().catch(() => '');
    let data = null;
    if (text !== '') {
      try {
        data = JSON.parse(text);
      } catch (e) {
        if (response.ok) throw new Error('The Brindle service sent an answer that cannot be read.');
      }
    }
    if (!response.ok) {
      const error = new Error(data && typeof data.message === 'string' ? data.message
        : 'The Brindle service answered with an error (' + response.status + ' ' + response.statusText + ').');
      error.status = response.status;
      throw error;
    }
    return data;
  };
  const pageEvent = (event, extra = {}) => {
    try {
      navigator.sendBeacon('/api/page-events', JSON.stringify({ event, at: Math.round(performance.now()), ...extra }));
    } catch (e) { /* only a measurement */ }
  };

  // ---- state -----------------------------------------------------------------------------------
  const state = {
    session: null,          // {token, email, expiresAt}
    view: 'starting',       // the start screen stays until the sign-in is known
    hosts: null, hostsError: null, hostsLoading: false,
    catalogue: null, catalogueError: null,
    installed: null, installedError: null,
    selectedHost: null,
    ops: new Map(),         // key -> operation shown on a card
    byAsync: new Map(),     // async id -> operation
    early: new Map(),       // async id -> last event seen before its operation was known
    notices: [],            // {kind, title, message, details}
    cardErrors: new Map(),  // key -> {title, message, details}
    cardNotes: new Map(),   // key -> {title, message, details}: what a change that worked wants said
    chosen: new Map(),      // key -> the revision the user picked in the card's list
    settings: null,
    about: null,
    publish: { folder: '', name: '', busy: false, result: null, error: null },
    logs: { comment: '', extent: 'current', busy: false, result: null, error: null },
    hostsShown: false,
  };
  const SESSION_KEY = 'bm.session';
  const loadSession = () => {
    try {
      const s = JSON.parse(localStorage.getItem(SESSION_KEY));
      return s && typeof s.token === 'string' ? s : null;
    } catch (e) {
      return null;
    }
  };
  const saveSession = (s) => {
    state.session = s;
    if (s) localStorage.setItem(SESSION_KEY, JSON.stringify(s));
    else localStorage.removeItem(SESSION_KEY);
  };
  const notify = (kind, title, error) => {
    const { message, details } = error === undefined ? { message: '', details: [] } : describe(error);
    state.notices = [{ kind, title, message, details }];
    render();
  };

  // ---- notifications from the program ----------------------------------------------------------
  const progressOf = (op, value) => {
    op.step = value.step || op.step;
    op.current = Math.max(0, Number(value.current) || 0);
    op.total = Math.max(0, Number(value.total) || 0);
    showProgress(op);
  };
  const exported = {
    ZEPEvent: (event) => {
      if (!event || !event.source || !event.value) return;
      const op = state.byAsync.get(event.source.async_id);
      if (op) progressOf(op, event.value);
      else state.early.set(event.source.async_id, event.value);
    },
    actionProgressed: () => {},
    cppAuthenticatedAccessDenied: () => {
      if (!state.session) return;
      saveSession(null);
      showSignIn({ kind: 'error', title: 'Your sign-in is no longer valid', message: 'Sign in again to go on.',
                   details: [] });
    },
  };

  // ---- operations on packages ------------------------------------------------------------------
  const opKey = (packageId, hostId) => packageId + '@' + (hostId || '');
  // Runs a package operation: its handle comes at once, its progress as events, its result later.
  const runOperation = async (key, kind, label, member, request) => {
    const op = { key, kind, label, step: 'Starting', current: 0, total: 0, asyncId: null };
    state.ops.set(key, op);
    state.cardErrors.delete(key);
    state.cardNotes.delete(key);
    render();
    try {
      const handle = await bounded(core(member, request), 20, label.toLowerCase());
      op.asyncId = handle.async_id;
      state.byAsync.set(op.asyncId, op);
      if (state.early.has(op.asyncId)) {
        progressOf(op, state.early.get(op.asyncId));
        state.early.delete(op.asyncId);
      }
      return await handle.result;
    } finally {
      state.ops.delete(key);
      if (op.asyncId) state.byAsync.delete(op.asyncId);
    }
  };
  const stepText = (op) => {
    const names = { Download: 'Downloading', Install: 'Installing', Deploy: 'Installing', Remove: 'Removing',
                    Uninstall: 'Removing', Upload: 'Uploading', Prepare: 'Preparing', Commit: 'Finishing',
                    Rollback: 'Undoing the change' };
    return names[op.step] || op.step || 'Working';
  };
  const showProgress = (op) => {
    const box = document.getElementById('progress-' + op.key);
    if (!box) return;
    const known = op.total > 0;
    const done = Math.min(op.current, op.total);
    box.classList.toggle('unknown', !known);
    $('.fill', box).style.width = known ? (100 * done / op.total).toFixed(1) + '%' : '';
    $('.step', box).textContent = op.label + ': ' + stepText(op);
    $('.amount', box).textContent = known ? (op.step === 'Download' || op.step === 'Upload'
      ? sizeText(done) + ' of ' + sizeText(op.total) : done + ' of ' + op.total) : '';
  };
  const progressBox = (op) => {
    const box = el('div', { class: 'progress unknown', id: 'progress-' + op.key, role: 'progressbar',
                            'data-key': op.key },
      el('div', { class: 'line' }, el('span', { class: 'step' }), el('span', { class: 'amount' })),
      el('div', { class: 'track' }, el('div', { class: 'fill' })));
    setTimeout(() => showProgress(op), 0);
    return box;
  };

  const currentHost = () => (state.hosts || []).find((h) => h['neutral-instance-id'] === state.selectedHost);
  const installedOn = (host) => {
    const map = new Map();
    const unplaced = [];
    for (const [id, instance] of state.installed || []) {
      const user = (instance.requirements && instance.requirements.user) || {};
      if (host && user['host.instance_id'] === host['neutral-instance-id']) map.set(instance.resource_package_id,
                                                                                   { id, instance });
      else if (host && user['host.instance_id'] === undefined && instance.damaged) unplaced.push({ id, instance });
    }
    // A damaged record whose host cannot be read is shown with every host, so that it can be mended.
    for (const entry of unplaced) if (!map.has(entry.instance.resource_package_id))
      map.set(entry.instance.resource_package_id, entry);
    return map;
  };
  const installRequest = (pkg, revision, host) => ({
    package_id: pkg.id,
    package_revision_id: revision,
    requirements: { 'host.id': host['family-id'], 'host.instance_id': host['neutral-instance-id'] },
    install_options: { conflict_use_alt_dirs: false, allow_untracked_overwrite: true, allow_duplicate_install: false },
    deployment_options: { mode: 'auto', allow_create_destination_dirs: true, reuse_local_files: false },
    remote_meta: { name: pkg.name },
  });
  const afterOperation = async (key, title, work) => {
    try {
      await work();
    } catch (e) {
      const { message, details } = describe(e);
      state.cardErrors.set(key, { title, message, details });
    }
    await refreshInstalled();
    render();
  };
  const install = (pkg, revision) => {
    const host = currentHost();
    const key = opKey(pkg.id, host['neutral-instance-id']);
    // The pick is kept until the install has worked: after a failure the list still shows it.
    return afterOperation(key, 'Could not install ' + pkg.name, async () => {
      await runOperation(key, 'Install', 'Install ' + revision, 'ZEPInstall', installRequest(pkg, revision, host));
      state.chosen.delete(key);
    });
  };
  const update = (pkg, installed, revision) => {
    const host = currentHost();
    const key = opKey(pkg.id, host['neutral-instance-id']);
    return afterOperation(key, 'Could not update ' + pkg.name, () =>
      runOperation(key, 'Update', 'Update to ' + revision, 'ZEPPull',
                   { instance_id: installed.id, package_revision_id: revision }));
  };
  // Installs the picked revision over a plug-in marked damaged: the one action that mends it.
  const mend = (pkg, installed, revision) => {
    const host = currentHost();
    const key = opKey(pkg.id, host['neutral-instance-id']);
    return afterOperation(key, 'Could not mend ' + pkg.name, async () => {
      // The host the card is shown with: the core takes it only for a record whose own host cannot be read.
      await runOperation(key, 'Update', 'Install ' + revision + ' over it', 'ZEPPull',
                         { instance_id: installed.id, package_revision_id: revision,
                           requirements: { 'host.id': host['family-id'], 'host.instance_id': host['neutral-instance-id'] } });
      state.chosen.delete(key);
    });
  };
  // What the card of a plug-in marked damaged says, and the pick of the revision that mends it:
  // the recorded ones first, then the rest of the catalogue's.
  const damageNotice = (damaged) => noticeNode({
    kind: 'error', id: 'damaged-' + damaged.instance_id,
    title: damaged.record_only ? 'Damaged: its record cannot be read' : 'Damaged: an interrupted change left it incomplete',
    // The program's short words for where it lies; a program of before them sends the folders only.
    message: (damaged.place ? 'In ' + damaged.place + '. '
              : !damaged.folders.length ? 'Its folder cannot be read from its record. '
              : (damaged.folders.length === 1 ? 'Folder: ' : 'Folders: ') + damaged.folders.join(', ') + '. ') +
             damaged.advice,
    details: damaged.reason ? [damaged.reason] : [],
  });
  const mendChoice = (key, damaged, revisions, busy, pkg, installed) => {
    const ids = [...(damaged.revisions || [])];
    for (const r of revisions) if (!ids.includes(r)) ids.push(r);
    // A recorded revision the catalogue does not have (a record that cannot be read names it with
    // escapes) cannot be installed: the first the catalogue has is offered first.
    const chosen = state.chosen.get(key) || ids.find((id) => revisions.includes(id)) || ids[0];
    const select = el('select', { 'aria-label': 'Revision to install over it', class: 'revision', disabled: busy,
                                  onchange: () => { state.chosen.set(key, select.value); } },
      ids.map((id) => el('option', { value: id, selected: id === chosen,
                                     text: id + ((damaged.revisions || []).includes(id) ? ' (recorded)' : '') })));
    return [select, el('button', { class: 'btn primary', type: 'button', disabled: busy || !ids.length,
                                   'data-action': 'mend', onclick: () => mend(pkg, installed, select.value) },
                       'Install over it')];
  };
  const remove = (pkg, installed) => {
    const host = currentHost();
    const key = opKey(pkg.id, host['neutral-instance-id']);
    return afterOperation(key, 'Could not remove ' + pkg.name, async () => {
      // The host the card is shown with: the core takes it only for a record whose own host cannot be read.
      const removed = await runOperation(key, 'Remove', 'Remove', 'ZEPRemove',
                                         { instance_id: installed.id, keep_files: false,
                                           requirements: { 'host.id': host['family-id'],
                                                           'host.instance_id': host['neutral-instance-id'] } });
      const note = keptFilesNote(pkg, removed);
      if (note) state.cardNotes.set(key, note);
    });
  };
  // The files a removal kept, since they are not the plug-in's: said on the card, not a failure.
  // The program's short words name where they lie; every path is under Details.
  const keptFilesNote = (pkg, removed) => {
    const left = (removed && Array.isArray(removed.left_files)) ? removed.left_files : [];
    if (!left.length) return null;
    // The result names the first paths only; the count is of all.
    const count = Math.max(left.length, Number(removed.left_files_count) || 0);
    const one = count === 1;
    const where = removed.left_files_place || left.slice(0, 3).join(', ') + (count > 3 ? ' and more' : '');
    const shown = Math.min(20, left.length);
    return {
      packageId: pkg.id,
      name: pkg.name,
      title: pkg.name + ' was removed; ' + (one ? 'one file was' : count + ' files were') + ' kept',
      message: (one ? 'A file' : 'Files') + ' in ' + where + (one ? ' was' : ' were') + ' kept because ' +
               (one ? 'it is' : 'they are') + ' not the plug-in\'s: yours, or changed since the plug-in put ' +
               (one ? 'it' : 'them') + ' there. Delete ' + (one ? 'it' : 'them') + ' yourself if you do not need ' +
               (one ? 'it' : 'them') + '.',
      details: left.slice(0, shown).concat(count > shown ? ['and ' + (count - shown) + ' more'] : []),
    };
  };
  const cardNote = (key) => {
    const note = state.cardNotes.get(key);
    return note ? noticeNode({ kind: 'info', ...note },
                             () => { state.cardNotes.delete(key); render(); }) : null;
  };

  // ---- loading ---------------------------------------------------------------------------------
  // A look started before the page knew it would need it (a stored sign-in), taken once.
  let hostsAsked = null, knownAsked = null;
  const askForHosts = () => bounded(core('detectHostApplications'), 20, 'looking for host applications');
  const askForKnownHosts = () => bounded(core('getConfiguredHostApplications'), 5, 'reading the known host applications');
  const takeHosts = (set) => {
    state.hosts = Object.entries(set || {}).map(([id, h]) => ({ id, ...h }))
      .sort((a, b) => String(a['sort-order']).localeCompare(String(b['sort-order'])));
    const found = state.hosts.filter((h) => h.enabled);
    if (!found.some((h) => h['neutral-instance-id'] === state.selectedHost))
      state.selectedHost = found.length ? found[0]['neutral-instance-id'] : null;
  };
  // What the program found last time, while nothing newer is known.
  const takeKnownHosts = (known) => {
    if (!state.hosts && Object.values(known || {}).some((h) => h.enabled)) takeHosts(known);
  };
  // Answers the page waits for. The view says it is busy (aria-busy on the content) until every
  // one is in and drawn: what it shows may still be drawn anew by a late answer meanwhile.
  let loadsInFlight = 0;
  const showBusy = () => {
    const content = document.getElementById('content');
    if (content) content.setAttribute('aria-busy', loadsInFlight > 0 ? 'true' : 'false');
  };
  const loading = (work) => async (...args) => {
    ++loadsInFlight;
    showBusy();
    try {
      return await work(...args);
    } finally {
      --loadsInFlight;
      showBusy();
    }
  };
  const refreshHosts = loading(async () => {
    state.hostsLoading = true;
    state.hostsError = null;
    const asked = hostsAsked || askForHosts();
    const knownEarly = knownAsked;
    hostsAsked = knownAsked = null;
    // What the program found last time is shown at once; a new look replaces it when it comes.
    if (!state.hosts) {
      try {
        const known = await (knownEarly || askForKnownHosts());
        takeKnownHosts(known);
      } catch (e) { /* the new look tells */ }
    }
    render();
    try {
      takeHosts(await asked);
    } catch (e) {
      state.hostsError = describe(e);
    } finally {
      state.hostsLoading = false;
    }
    render();
  });
  const refreshCatalogue = loading(async () => {
    try {
      state.catalogue = (await api('GET', '/api/catalogue')).packages || [];
      state.catalogueError = null;
    } catch (e) {
      if (e.status === 401) return signedOutByService();
      state.catalogueError = describe(e);
    }
    render();
  });
  const refreshInstalled = loading(async () => {
    try {
      state.installed = await bounded(core('ZEPList'), 20, 'reading the installed plug-ins');
      state.installedError = null;
    } catch (e) {
      state.installedError = describe(e);
    }
  });
  const refreshAll = async () => {
    const installedShown = loading(async () => {
      await refreshInstalled();
      render();
    });
    await Promise.all([refreshHosts(), refreshCatalogue(), installedShown()]);
  };

  // ---- sign-in and sign-out --------------------------------------------------------------------
  let refreshTimer = null;
  const scheduleRefresh = () => {
    clearTimeout(refreshTimer);
    if (!state.session) return;
    const ms = Math.min(Math.max((state.session.expiresAt - Date.now()) / 2, 5000), 2 ** 31 - 1);
    refreshTimer = setTimeout(async () => {
      try {
        const fresh = await api('POST', '/api/session/refresh');
        await bounded(core('emitSuccessfulLogin', fresh.token), 20, 'renewing the sign-in');
        saveSession({ ...state.session, token: fresh.token, expiresAt: Date.now() + fresh.expires_in * 1000 });
      } catch (e) {
        if (e.status === 401) return signedOutByService();
      }
      scheduleRefresh();
    }, ms);
  };
  const signedOutByService = () => {
    saveSession(null);
    showSignIn({ kind: 'error', title: 'Your sign-in has ended', message: 'Sign in again to go on.', details: [] });
  };
  const signIn = async (email, password) => {
    const answer = await api('POST', '/api/session', { email, password });
    saveSession({ token: answer.token, email: answer.user.email, expiresAt: Date.now() + answer.expires_in * 1000 });
    try {
      const result = await bounded(core('emitSuccessfulLogin', answer.token), 30, 'handing the sign-in to Brindle Manager');
      if (result !== 'Ok') throw new Error('Brindle Manager did not take the sign-in.');
    } catch (e) {
      saveSession(null);
      throw e;
    }
  };
  const signOut = async () => {
    const session = state.session;
    try {
      if (session) await api('DELETE', '/api/session', undefined, 5);
    } catch (e) { /* the local sign-out goes on */ }
    try {
      await bounded(core('emitLogoutRequest'), 10, 'signing out');
    } catch (e) { /* shown below */ }
    saveSession(null);
    clearTimeout(refreshTimer);
    state.hosts = state.catalogue = state.installed = null;
    showSignIn({ kind: 'ok', title: 'Signed out', message: 'You have signed out of Brindle Manager.', details: [] });
  };

  // ---- views -----------------------------------------------------------------------------------
  const noticeNode = (n, onDismiss) => el('div', { class: 'notice ' + n.kind, id: n.id,
                                                    role: n.kind === 'error' ? 'alert' : 'status' },
    el('span', { class: 'icon' }, svg(icons[n.kind] || icons.info)),
    el('div', { class: 'body' },
      el('div', { class: 'title', text: n.title }),
      n.message ? el('div', { class: 'text', text: n.message }) : null,
      n.details && n.details.length
        ? el('details', {}, el('summary', { text: 'Details' }),
             el('ol', { class: 'causes' }, n.details.map((d) => el('li', { text: d }))))
        : null),
    onDismiss ? el('button', { class: 'btn quiet dismiss', 'aria-label': 'Dismiss', onclick: onDismiss, text: '✕' })
              : null);

  let signInNotice = null;
  const showSignIn = (notice) => {
    signInNotice = notice || null;
    hostsAsked = knownAsked = null;
    state.view = 'signin';
    render();
  };
  const renderSignIn = () => {
    const form = el('form', { class: 'signin-card', id: 'signin-form', novalidate: true },
      el('div', { class: 'brand' }, el('img', { src: '/logo.svg', alt: '' }),
        el('div', {}, el('div', { class: 'brand-name', text: 'Brindle Manager' }),
                      el('div', { class: 'brand-sub', text: 'Sign in with your Brindle account' }))),
      signInNotice ? noticeNode(signInNotice) : null,
      el('div', { class: 'field' }, el('label', { for: 'email', text: 'E-mail address' }),
        el('input', { id: 'email', name: 'email', type: 'email', autocomplete: 'username', required: true })),
      el('div', { class: 'field' }, el('label', { for: 'password', text: 'Password' }),
        el('input', { id: 'password', name: 'password', type: 'password', autocomplete: 'current-password',
                      required: true })),
      el('div', { class: 'actions' }, el('button', { class: 'btn primary', id: 'signin', type: 'submit' },
                                         'Sign in')),
      el('div', { class: 'signin-foot', text: 'Your plug-ins, installed and kept up to date.' }));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const email = $('#email', form).value.trim();
      const password = $('#password', form).value;
      if (!email || !password) {
        signInNotice = { kind: 'error', title: 'Enter your e-mail address and password', message: '', details: [] };
        return render();
      }
      const button = $('#signin', form);
      button.disabled = true;
      button.replaceChildren(el('span', { class: 'spinner small' }), 'Signing in');
      try {
        await signIn(email, password);
        signInNotice = null;
        showMain();
      } catch (e) {
        const { message, details } = describe(e);
        signInNotice = { kind: 'error', title: 'Could not sign in', message, details };
        render();
        $('#email').value = email;
      }
    });
    return el('div', { class: 'signin' }, form);
  };

  const navItem = (view, label, icon, count) => el('button', {
    class: 'nav' + (state.view === view ? ' active' : ''), id: 'nav-' + view, type: 'button',
    onclick: () => {
      state.view = view;
      state.notices = [];
      state.publish.result = state.publish.error = null;
      state.logs.result = state.logs.error = null;
      render();
      if (view === 'settings') loadSettings();
    },
  }, svg(icons[icon]), label, count ? el('span', { class: 'count', text: count }) : null);

  const updatesAvailable = () => {
    const host = currentHost();
    if (!host || !state.catalogue) return 0;
    const installed = installedOn(host);
    return state.catalogue.filter((p) => installed.has(p.id) &&
      installed.get(p.id).instance.resource_package_revision_id !== p.latest.id).length;
  };

  const renderShell = (content) => {
    const email = state.session ? state.session.email : '';
    return el('div', { class: 'shell' },
      el('header', { class: 'topbar' },
        el('img', { src: '/logo.svg', alt: '' }), el('span', { class: 'title', text: 'Brindle Manager' }),
        el('span', { class: 'spacer' }),
        el('div', { class: 'account' },
          el('span', { class: 'avatar', text: (email[0] || '?').toUpperCase() }),
          el('span', { class: 'who' }, el('span', { text: 'Demo User' }), el('small', { text: email })),
          el('button', { class: 'btn quiet', id: 'signout', type: 'button', onclick: signOut }, 'Sign out'))),
      el('nav', { class: 'sidebar' },
        navItem('plugins', 'Plug-ins', 'plugins', updatesAvailable()),
        navItem('hosts', 'Host applications', 'hosts'),
        navItem('publish', 'Publish', 'publish'),
        navItem('settings', 'Settings', 'settings'),
        el('span', { class: 'spacer' }),
        el('div', { class: 'version', text: state.about ? 'Brindle Manager ' + state.about.version : '' })),
      // Its place is noted as it scrolls: reading it back at a redraw would force a layout.
      el('main', { class: 'content', id: 'content',
                   onscroll: (e) => { e.currentTarget.place = e.currentTarget.scrollTop; } },
        state.notices.map((n) => noticeNode(n, () => { state.notices = []; render(); })), content));
  };

  const hostPicker = () => {
    if (state.hostsError)
      return noticeNode({ kind: 'error', title: 'Could not look for host applications', ...state.hostsError });
    if (!state.hosts) return el('div', { class: 'hostbar' }, el('span', { class: 'inline-status' },
      el('span', { class: 'spinner small' }), 'Looking for host applications…'));
    const found = state.hosts.filter((h) => h.enabled);
    if (!found.length) return null;
    const host = currentHost();
    return el('div', { class: 'hostbar', id: 'hostbar' },
      el('span', { class: 'label', text: 'Install into' }),
      found.map((h) => el('button', {
        class: 'hostchip' + (h['neutral-instance-id'] === state.selectedHost ? ' active' : ''), type: 'button',
        'data-host': h['neutral-instance-id'],
        onclick: () => { state.selectedHost = h['neutral-instance-id']; render(); },
      }, el('span', { class: 'dot' }), h['instance-name'])),
      host ? el('span', { class: 'where' }, 'Plug-ins folder: ', el('span', { class: 'path', id: 'plugins-folder',
                                                                               text: host['plugin-path'] })) : null);
  };

  const packageCard = (pkg, host) => {
    const installed = installedOn(host).get(pkg.id);
    const key = opKey(pkg.id, host['neutral-instance-id']);
    const op = state.ops.get(key);
    const error = state.cardErrors.get(key);
    const revisions = pkg.revisions.slice().reverse();
    const installedRev = installed ? installed.instance.resource_package_revision_id : null;
    const current = installedRev === pkg.latest.id;
    const damaged = installed ? installed.instance.damaged : null;
    const badge = !installed ? el('span', { class: 'badge none', text: 'Not installed' })
      : damaged ? el('span', { class: 'badge damaged', text: 'Damaged' })
      : current ? el('span', { class: 'badge installed' }, svg(icons.ok), 'Installed ' + installedRev)
        : el('span', { class: 'badge update', text: 'Update available: ' + pkg.latest.id });
    const busy = !!op || state.ops.size > 0;
    // The facts are those of the revision the list shows (the latest for an installed package).
    const chosen = installed ? null : state.chosen.get(key);
    const shownRevision = () => pkg.revisions.find((r) => r.id === (select ? select.value : chosen)) || pkg.latest;
    const fileFacts = el('span', { class: 'files' }), sizeFacts = el('span', { class: 'size' });
    const showFacts = () => {
      const r = shownRevision();
      fileFacts.textContent = r.file_count + (r.file_count === 1 ? ' file' : ' files');
      sizeFacts.textContent = sizeText(r.content_size);
    };
    let actions, select = null;
    if (!installed) {
      // Every render builds the card anew: the pick is kept in the state, not in the list.
      select = el('select', { 'aria-label': 'Revision', class: 'revision', disabled: busy,
                              onchange: () => { state.chosen.set(key, select.value); showFacts(); } },
        revisions.map((r) => el('option', { value: r.id, selected: r.id === chosen,
                                            text: r.id + (r.id === pkg.latest.id ? ' (latest)' : '') + ' · ' +
                                                  dateText(r.created_at) })));
      actions = [select, el('button', { class: 'btn primary', type: 'button', disabled: busy, 'data-action': 'install',
                                        onclick: () => install(pkg, select.value) },
                            'Install')];
    } else if (damaged) {
      actions = [
        ...mendChoice(key, damaged, revisions.map((r) => r.id), busy, pkg, installed),
        el('button', { class: 'btn danger', type: 'button', disabled: busy, 'data-action': 'remove',
                       onclick: () => remove(pkg, installed) }, 'Remove'),
      ];
    } else {
      actions = [
        current ? null : el('button', { class: 'btn primary', type: 'button', disabled: busy, 'data-action': 'update',
                                        onclick: () => update(pkg, installed, pkg.latest.id) },
                            'Update to ' + pkg.latest.id),
        el('button', { class: 'btn danger', type: 'button', disabled: busy, 'data-action': 'remove',
                       onclick: () => remove(pkg, installed) }, 'Remove'),
      ];
    }
    showFacts();
    return el('article', { class: 'card', 'data-package': pkg.id },
      el('div', { class: 'card-head' },
        el('div', { class: 'tile', style: 'background:' + tileColour(pkg.id), text: (pkg.name[0] || '?').toUpperCase() }),
        el('div', { class: 'card-title' }, el('h3', { text: pkg.name }),
          el('div', { class: 'meta', text: 'Latest ' + pkg.latest.id + ' · ' + dateText(pkg.latest.created_at) +
                                           (installed && !current ? ' · installed ' + installedRev : '') })),
        badge),
      pkg.description ? el('p', { class: 'desc', text: pkg.description }) : null,
      el('div', { class: 'facts' },
        fileFacts, sizeFacts,
        el('span', { text: pkg.revisions.length + (pkg.revisions.length === 1 ? ' revision' : ' revisions') })),
      damaged ? damageNotice(damaged) : null,
      op ? progressBox(op) : null,
      error ? noticeNode({ kind: 'error', ...error }, () => { state.cardErrors.delete(key); render(); }) : null,
      cardNote(key),
      op ? null : el('div', { class: 'card-actions' }, el('span', { class: 'spacer' }), actions));
  };

  // A plug-in the package store holds that the catalogue does not show (the catalogue cannot be
  // reached, or no longer lists it): it can still be seen and removed.
  const installedCard = (entry, host) => {
    const meta = entry.instance.remote_meta || {};
    const pkg = { id: entry.instance.resource_package_id, name: meta.name || entry.instance.resource_package_id };
    const key = opKey(pkg.id, host['neutral-instance-id']);
    const op = state.ops.get(key);
    const error = state.cardErrors.get(key);
    const rev = entry.instance.resource_package_revision_id;
    const damaged = entry.instance.damaged;
    return el('article', { class: 'card', 'data-package': pkg.id, 'data-installed-only': '' },
      el('div', { class: 'card-head' },
        el('div', { class: 'tile', style: 'background:' + tileColour(pkg.id), text: (pkg.name[0] || '?').toUpperCase() }),
        el('div', { class: 'card-title' }, el('h3', { text: pkg.name }),
          el('div', { class: 'meta', text: state.catalogueError ? 'Installed; the catalogue cannot be reached now'
                                                               : 'Installed; not in the catalogue' })),
        damaged ? el('span', { class: 'badge damaged', text: 'Damaged' })
                : el('span', { class: 'badge installed' }, svg(icons.ok), 'Installed ' + rev)),
      damaged ? damageNotice(damaged) : null,
      op ? progressBox(op) : null,
      error ? noticeNode({ kind: 'error', ...error }, () => { state.cardErrors.delete(key); render(); }) : null,
      cardNote(key),
      op ? null : el('div', { class: 'card-actions' }, el('span', { class: 'spacer' }),
        damaged ? mendChoice(key, damaged, [], state.ops.size > 0, pkg, entry) : null,
        el('button', { class: 'btn danger', type: 'button', disabled: state.ops.size > 0, 'data-action': 'remove',
                       onclick: () => remove(pkg, entry) }, 'Remove')));
  };

  // The place of a plug-in's card that went with its removal (one the catalogue does not show), kept
  // while its note is there to be read.
  const removedCard = (key, note) => el('article', { class: 'card', 'data-package': note.packageId,
                                                     'data-removed': '' },
    el('div', { class: 'card-head' },
      el('div', { class: 'tile', style: 'background:' + tileColour(note.packageId),
                  text: (note.name[0] || '?').toUpperCase() }),
      el('div', { class: 'card-title' }, el('h3', { text: note.name })),
      el('span', { class: 'badge none', text: 'Removed' })),
    cardNote(key));

  const renderPlugins = () => {
    const host = currentHost();
    const head = el('div', { class: 'page-head' },
      el('div', {}, el('h1', { text: 'Plug-ins' }),
        el('p', { class: 'sub', text: 'Install, update and remove Brindle plug-ins in your host applications.' })),
      el('span', { class: 'spacer' }),
      el('button', { class: 'btn', type: 'button', id: 'refresh', onclick: refreshAll }, 'Refresh'));
    // What is installed stays in view whatever the catalogue's answer: the store knows it.
    const listed = new Set(!state.catalogueError && state.catalogue ? state.catalogue.map((p) => p.id) : []);
    const installedOnly = host && (state.catalogueError || state.catalogue)
      ? [...installedOn(host).values()].filter((entry) => !listed.has(entry.instance.resource_package_id)) : [];
    const installedHere = host ? installedOn(host) : new Map();
    const removedOnly = host && (state.catalogueError || state.catalogue)
      ? [...state.cardNotes.entries()].filter(([key, note]) => key === opKey(note.packageId, host['neutral-instance-id']) &&
                                                                !listed.has(note.packageId) && !installedHere.has(note.packageId))
      : [];
    const installedCards = installedOnly.length || removedOnly.length
      ? el('div', { class: 'cards', id: 'installed-cards' }, installedOnly.map((entry) => installedCard(entry, host)),
           removedOnly.map(([key, note]) => removedCard(key, note)))
      : null;
    let body;
    if (state.catalogueError) {
      body = [noticeNode({ kind: 'error', id: 'catalogue-error', title: 'Could not load the catalogue',
                           ...state.catalogueError }), installedCards];
    } else if (state.hosts && !state.hostsError && !state.hosts.some((h) => h.enabled)) {
      const names = state.hosts.map((h) => h['instance-name']).join(', ');
      body = el('div', { class: 'empty' }, el('h3', { text: 'No host application found' }),
        el('p', { text: names ? 'Brindle Manager looks for ' + names + '.' : 'The service names no host application.' }),
        el('button', { class: 'btn', type: 'button', onclick: refreshHosts }, 'Look again'));
    } else if (!state.catalogue || !host) {
      body = state.hostsError ? null : el('div', { class: 'inline-status', id: recoveryWaits > 0 ? 'recovery-status' : null,
                                                   role: 'status' }, el('span', { class: 'spinner small' }),
                                          recoveryWaits > 0 ? recoveryText : 'Loading the catalogue…');
    } else {
      body = [el('div', { class: 'cards', id: 'cards' }, state.catalogue.map((p) => packageCard(p, host))),
              installedCards];
    }
    // The cards may be drawn from what came already while the installed plug-ins wait for the recovery.
    const recovering = recoveryWaits > 0 && state.catalogue && host
      ? noticeNode({ kind: 'info', id: 'recovery-status', title: 'Recovery under way', message: recoveryText, details: [] })
      : null;
    return [head, hostPicker(), recovering,
            state.installedError ? noticeNode({ kind: 'error', title: 'Could not read the installed plug-ins',
                                                ...state.installedError }) : null,
            body].flat();
  };

  // The window answers when the file manager took the folder, and fails with the cause in words when
  // it did not, however late that comes (also false from an older window): every failure is told, in
  // view. An opener still running after a few seconds is said to be opening the folder meanwhile.
  const openPluginsFolder = (path) => {
    const title = 'Could not open the plug-ins folder';
    const opening = 'Opening the plug-ins folder';
    const told = (error) => {
      notify('error', title, error);
      const notice = document.querySelector('#content .notice.error');
      if (notice) notice.scrollIntoView({ block: 'nearest' });
    };
    const stillOpening = setTimeout(() => {
      state.notices = [{ kind: 'info', title: opening, details: [],
                         message: 'The file manager is still opening ' + path + '.' }];
      render();
    }, 3000);
    const settled = () => {
      clearTimeout(stillOpening);
      if (state.notices.some((n) => n.title === title || n.title === opening)) {
        state.notices = [];
        render();
      }
    };
    return ui('openFilesystemBrowser', path).then((opened) => {
      settled();
      if (opened === false)
        told(new Error('No file manager could be started for ' + path + '. Open the folder in your file manager.'));
    }, (error) => {
      settled();
      told(error);
    });
  };

  const renderHosts = () => {
    const head = el('div', { class: 'page-head' },
      el('div', {}, el('h1', { text: 'Host applications' }),
        el('p', { class: 'sub', text: 'The host applications Brindle Manager found on this computer.' })),
      el('span', { class: 'spacer' }),
      el('button', { class: 'btn', type: 'button', id: 'look-again', onclick: refreshHosts, disabled: state.hostsLoading },
         state.hostsLoading ? el('span', { class: 'spinner small' }) : null, 'Look again'));
    if (state.hostsError)
      return [head, noticeNode({ kind: 'error', title: 'Could not look for host applications', ...state.hostsError })];
    if (!state.hosts) return [head, el('div', { class: 'inline-status' }, el('span', { class: 'spinner small' }),
                                       'Looking for host applications…')];
    const rows = state.hosts.map((h) => el('tr', { 'data-host': h['neutral-instance-id'] },
      el('td', {}, el('strong', { text: h['instance-name'] }),
        h['instance-short-name'] ? el('div', { class: 'muted', text: h['instance-short-name'] }) : null),
      el('td', {}, el('span', { class: 'state ' + (h.enabled ? 'found' : 'missing'),
                                text: h.enabled ? 'Found' : 'Not installed' })),
      el('td', {}, h.enabled ? pathText(h['plugin-path']) : el('span', { class: 'muted', text: '—' })),
      el('td', { text: (h['found-locales'] || []).join(', ') || '—' }),
      el('td', {}, h.enabled ? el('button', { class: 'btn', type: 'button',
        onclick: () => openPluginsFolder(h['plugin-path']) }, 'Open folder') : null)));
    return [head, el('section', { class: 'panel' },
      el('table', { class: 'hosts', id: 'host-table' },
        el('thead', {}, el('tr', {}, ['Host', 'State', 'Plug-ins folder', 'Languages', ''].map((t) => el('th', { text: t })))),
        el('tbody', {}, rows)))];
  };

  const slug = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 50);
  const publishFolder = async () => {
    const p = state.publish;
    const name = p.name.trim();
    const folder = p.folder.trim();
    p.result = p.error = null;
    if (!folder.startsWith('/')) p.error = { title: 'Choose a folder', message: 'Give the full path of the folder to publish.', details: [] };
    else if (!/^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$/.test(name))
      p.error = { title: 'Give the plug-in a name', message: 'Use letters, digits, spaces, ".", "_" or "-".', details: [] };
    if (p.error) return render();
    const id = 'user-' + slug(name);
    const folderVariable = folder.replace(/\/+$/, '');
    const request = {
      package_id: id,
      requirements: {},
      constraints: {},
      variables: { source: { type: 'string', value: folderVariable }, plugins: { type: 'string', value: '${app_install}/Plug-ins' } },
      paths: { ['${plugins}/' + name + '/${expr:**}']: ['${source}/${expr:**}'] },
      create_options: { strategy: 'None', install_preference: 'Never', ignore_file_ownership: false,
                        revision_format: 'archive' },
      install_options: { conflict_use_alt_dirs: false, allow_untracked_overwrite: true, allow_duplicate_install: false },
      deployment_options: { mode: 'auto', allow_create_destination_dirs: true, reuse_local_files: false },
      remote_meta: { name },
    };
    p.busy = true;
    render();
    try {
      const made = await runOperation('publish', 'Make', 'Publish', 'ZEPMake', request);
      await api('PUT', '/api/packages/' + encodeURIComponent(id),
                { name, description: 'Published from ' + folderVariable + '.' }).catch(() => {});
      p.result = { kind: 'ok', title: 'Published ' + name,
                   message: 'Revision ' + made.resource_package_revision_id + ' is in the catalogue. ' +
                            'Install it from Plug-ins.', details: [] };
      await refreshCatalogue();
    } catch (e) {
      const { message, details } = describe(e);
      p.error = { title: 'Could not publish ' + name, message, details };
    } finally {
      p.busy = false;
    }
    render();
  };
  const pushInstance = async (pkg, installed) => {
    const key = 'push-' + installed.id;
    const p = state.publish;
    p.result = p.error = null;
    try {
      const pushed = await runOperation(key, 'Push', 'Upload changes', 'ZEPPush', {
        instance_id: installed.id, constraints: {},
        // The files stay where they are; the instance moves on to the new revision.
        create_options: { strategy: 'Copy', install_preference: 'Always', ignore_file_ownership: false,
                          revision_format: 'archive' },
      });
      p.result = { kind: 'ok', title: 'Uploaded the changes of ' + pkg.name,
                   message: 'They are revision ' + pushed.resource_package_revision_id + ' now.', details: [] };
    } catch (e) {
      const { message, details } = describe(e);
      p.error = { title: 'Could not upload the changes of ' + pkg.name, message, details };
    }
    await Promise.all([refreshCatalogue(), refreshInstalled()]);
    render();
  };
  const renderPublish = () => {
    const p = state.publish;
    const host = currentHost();
    const mine = [];
    if (host && state.catalogue) {
      const installed = installedOn(host);
      for (const pkg of state.catalogue)
        if (pkg.id.startsWith('user-') && installed.has(pkg.id)) mine.push([pkg, installed.get(pkg.id)]);
    }
    const op = state.ops.get('publish');
    return [
      el('div', { class: 'page-head' }, el('div', {}, el('h1', { text: 'Publish' }),
        el('p', { class: 'sub', text: 'Make a plug-in of your own from a folder and add it to your catalogue.' }))),
      p.result ? noticeNode(p.result, () => { p.result = null; render(); }) : null,
      p.error ? noticeNode({ kind: 'error', ...p.error }, () => { p.error = null; render(); }) : null,
      el('section', { class: 'panel' }, el('h2', { text: 'Publish a folder' }),
        el('div', { class: 'inner' },
          el('div', { class: 'row' },
            el('div', { class: 'field' }, el('label', { for: 'publish-folder', text: 'Folder' }),
              el('input', { id: 'publish-folder', type: 'text', value: p.folder, placeholder: '/home/you/My Plug-in',
                            oninput: (e) => { p.folder = e.target.value; } })),
            el('button', { class: 'btn', type: 'button', id: 'choose-folder', disabled: p.busy, onclick: async () => {
              try {
                const chosen = await ui('showDirectoryPicker', p.folder || '');
                if (chosen) {
                  p.folder = chosen;
                  if (!p.name) p.name = chosen.replace(/\/+$/, '').split('/').pop();
                  render();
                }
              } catch (e) {
                notify('error', 'Could not open the folder picker', e);
              }
            } }, 'Choose…')),
          el('div', { class: 'field', style: 'margin-top:14px' }, el('label', { for: 'publish-name', text: 'Name' }),
            el('input', { id: 'publish-name', type: 'text', value: p.name, placeholder: 'My Plug-in',
                          oninput: (e) => { p.name = e.target.value; } }),
            el('span', { class: 'hint', text: 'It is installed into a folder of this name in the host\'s plug-ins folder.' })),
          op ? progressBox(op) : null,
          el('div', { class: 'card-actions' }, el('span', { class: 'spacer' }),
            el('button', { class: 'btn primary', type: 'button', id: 'publish', disabled: p.busy,
                           onclick: publishFolder }, 'Publish')))),
      el('section', { class: 'panel' }, el('h2', { text: 'Your plug-ins in ' + (host ? host['instance-name'] : 'no host') }),
        mine.length === 0
          ? el('div', { class: 'inner muted', text: 'None of your own plug-ins is installed here yet.' })
          : mine.map(([pkg, installed]) => {
            const pushOp = state.ops.get('push-' + installed.id);
            return el('div', { class: 'setting', 'data-package': pkg.id },
              el('div', { class: 'what' }, el('strong', { text: pkg.name }),
                el('small', { text: 'Installed ' + installed.instance.resource_package_revision_id +
                                    '. Upload the files as they are now as a new revision.' })),
              pushOp ? progressBox(pushOp)
                     : el('button', { class: 'btn', type: 'button', 'data-action': 'push',
                                      onclick: () => pushInstance(pkg, installed) }, 'Upload changes'));
          })),
    ];
  };

  const loadSettings = async () => {
    const read = (name) => bounded(core(name), 10, 'reading the settings').then((v) => !!v);
    try {
      const [autoStart, autoUpdate, reset] = await Promise.all(
        [read('isAppAutoStarting'), read('isAppAutoUpdating'), read('isMarkedForReset')]);
      state.settings = { autoStart, autoUpdate, reset, usage: localStorage.getItem('bm.usage') !== '0' };
    } catch (e) {
      notify('error', 'Could not read the settings', e);
    }
    render();
  };
  const toggle = (id, checked, onchange) => el('label', { class: 'switch' },
    el('input', { type: 'checkbox', id, checked, onchange }), el('span'));
  const changeSetting = (member, field, title) => async (event) => {
    const wanted = event.target.checked;
    event.target.disabled = true;
    try {
      state.settings[field] = !!(await bounded(core(member, wanted), 10, 'changing a setting'));
    } catch (e) {
      notify('error', title, e);
    }
    render();
  };
  const sendLogs = async () => {
    const l = state.logs;
    l.busy = true;
    l.result = l.error = null;
    render();
    try {
      const sent = await bounded(core('uploadLogs', l.comment, l.extent, 'user'), 120, 'sending the logs');
      if (sent) l.result = { kind: 'ok', title: 'Logs sent', message: 'Thank you. Support can read them now.', details: [] };
      else l.error = { title: 'Could not send the logs', message: 'There were no logs of that run to send, or the service refused them.', details: [] };
    } catch (e) {
      const { message, details } = describe(e);
      l.error = { title: 'Could not send the logs', message, details };
    } finally {
      l.busy = false;
    }
    render();
  };
  const renderSettings = () => {
    const s = state.settings;
    const l = state.logs;
    const about = state.about || {};
    const platform = state.platform || {};
    return [
      el('div', { class: 'page-head' }, el('div', {}, el('h1', { text: 'Settings' }),
        el('p', { class: 'sub', text: 'How Brindle Manager runs on this computer.' }))),
      el('section', { class: 'panel' }, el('h2', { text: 'General' }),
        !s ? el('div', { class: 'inner inline-status' }, el('span', { class: 'spinner small' }), 'Reading the settings…')
           : [
             el('div', { class: 'setting' }, el('div', { class: 'what' }, 'Start Brindle Manager when I log on',
               el('small', { text: 'It waits in the notification area and keeps your plug-ins up to date.' })),
               toggle('setting-autostart', s.autoStart, changeSetting('setAppAutoStart', 'autoStart',
                                                                        'Could not change start at log-on'))),
             el('div', { class: 'setting' }, el('div', { class: 'what' }, 'Install updates of Brindle Manager',
               el('small', { text: 'New versions of the program are installed when they are ready.' })),
               toggle('setting-autoupdate', s.autoUpdate, changeSetting('setAppAutoUpdate', 'autoUpdate',
                                                                          'Could not change automatic updates'))),
             el('div', { class: 'setting' }, el('div', { class: 'what' }, 'Send usage data',
               el('small', { text: 'Anonymous records of what Brindle Manager does help us improve it.' })),
               toggle('setting-usage', s.usage, async (event) => {
                 const wanted = event.target.checked;
                 try {
                   await bounded(core('setUsageReporting', wanted), 10, 'changing a setting');
                   s.usage = wanted;
                   localStorage.setItem('bm.usage', wanted ? '1' : '0');
                 } catch (e) {
                   notify('error', 'Could not change usage reporting', e);
                 }
                 render();
               })),
             el('div', { class: 'setting' }, el('div', { class: 'what' }, 'Reset Brindle Manager at the next start',
               el('small', { text: 'Forgets its settings and records; your installed plug-ins stay.' })),
               toggle('setting-reset', s.reset, changeSetting('setMarkedForReset', 'reset', 'Could not change the reset'))),
           ]),
      el('section', { class: 'panel' }, el('h2', { text: 'Logs' }),
        el('div', { class: 'inner' },
          l.result ? noticeNode(l.result) : null,
          l.error ? noticeNode({ kind: 'error', ...l.error }) : null,
          el('div', { class: 'field' }, el('label', { for: 'log-comment', text: 'What happened?' }),
            el('textarea', { id: 'log-comment', placeholder: 'Tell support what went wrong (optional).',
                             oninput: (e) => { l.comment = e.target.value; } }, l.comment)),
          el('div', { class: 'row' },
            el('div', { class: 'field' }, el('label', { for: 'log-extent', text: 'Which runs' }),
              el('select', { id: 'log-extent', onchange: (e) => { l.extent = e.target.value; } },
                [['current', 'This run'], ['previous', 'The run before this one'], ['allpast', 'All earlier runs']]
                  .map(([v, t]) => el('option', { value: v, text: t, selected: l.extent === v })))),
            el('button', { class: 'btn primary', type: 'button', id: 'send-logs', disabled: l.busy, onclick: sendLogs },
               l.busy ? el('span', { class: 'spinner small' }) : null, 'Send logs to support')))),
      el('section', { class: 'panel' }, el('h2', { text: 'About' }),
        el('div', { class: 'inner' }, el('dl', { class: 'about' },
          el('dt', { text: 'Version' }), el('dd', { text: (about.version || '') + (about.commit_hash ? ' (' + about.commit_hash + ')' : '') }),
          el('dt', { text: 'Environment' }), el('dd', { text: about.deployment_environment || '' }),
          el('dt', { text: 'System' }), el('dd', { text: [platform['os-name'], platform['os-version'], platform['hardware-architecture']].filter(Boolean).join(' ') }),
          el('dt', { text: 'Signed in as' }), el('dd', { text: state.session ? state.session.email : '' })))),
    ];
  };

  // ---- rendering -------------------------------------------------------------------------------
  // Where the keyboard is, told so that the same control of the new tree can take it back.
  const focusLocator = (root) => {
    const active = document.activeElement;
    if (!active || active === document.body || !root.contains(active)) return null;
    if (active.id) return '#' + CSS.escape(active.id);
    const card = active.closest('[data-package]');
    if (!card) return null;
    const what = active.dataset.action ? '[data-action="' + CSS.escape(active.dataset.action) + '"]'
      : active.tagName.toLowerCase() + (active.classList[0] ? '.' + CSS.escape(active.classList[0]) : '');
    return '[data-package="' + CSS.escape(card.dataset.package) + '"] ' + what;
  };
  // A redraw replaces the elements: one between a button's press and its release would take the
  // click with it (an answer may arrive at any moment). Redraws wait for the release. Only a press
  // that makes a click holds them: an open list or context menu takes the release, and the page
  // would not be drawn again until the next click.
  let pressed = false, redrawHeld = false;
  const releasePress = () => {
    if (!pressed) return;
    pressed = false;
    if (redrawHeld) {
      redrawHeld = false;
      setTimeout(render, 0);  // after the click that the release makes
    }
  };
  document.addEventListener('pointerdown', (e) => {
    if (e.button === 0 && e.target.closest('button, summary, label, input[type=checkbox]')) pressed = true;
  }, true);
  for (const type of ['pointerup', 'pointercancel']) document.addEventListener(type, releasePress, true);
  // A release the page did not see shows as a move with no button down.
  document.addEventListener('pointermove', (e) => { if (e.buttons === 0) releasePress(); }, true);
  window.addEventListener('blur', releasePress);
  const render = () => {
    if (state.view === 'starting') return;
    if (pressed) {
      redrawHeld = true;
      return;
    }
    const root = document.getElementById('app');
    root.className = '';
    root.removeAttribute('aria-busy');
    const before = document.getElementById('content');
    const scroll = before && before.place > 0 ? before.place : 0;
    if (state.view === 'signin') {
      root.replaceChildren(renderSignIn());
      const email = document.getElementById('email');
      if (email && !email.value) email.focus();
      return;
    }
    if (state.view === 'nobridge') {
      root.replaceChildren(el('div', { class: 'signin' }, el('div', { class: 'signin-card' },
        el('div', { class: 'brand' }, el('img', { src: '/logo.svg', alt: '' }),
          el('div', { class: 'brand-name', text: 'Brindle Manager' })),
        noticeNode({ kind: 'info', title: 'Open Brindle Manager', details: [],
                     message: 'This page is the window of the Brindle Manager program; it does not work in a web browser on its own.' }))));
      return;
    }
    const views = { plugins: renderPlugins, hosts: renderHosts, publish: renderPublish, settings: renderSettings };
    const focused = focusLocator(root);
    root.replaceChildren(renderShell((views[state.view] || renderPlugins)()));
    const again = focused && root.querySelector(focused);
    if (again && !again.disabled) again.focus({ preventScroll: true });
    const content = document.getElementById('content');
    if (content && scroll > 0) {
      content.scrollTop = scroll;
      // Known at once: a redraw may come before the browser reports this scroll.
      content.place = content.scrollTop;
    }
    for (const op of state.ops.values()) showProgress(op);
    showBusy();
    if (!state.hostsShown && state.view === 'plugins' && state.hosts && document.getElementById('hostbar')) {
      state.hostsShown = true;
      pageEvent('hosts-shown', { hosts: state.hosts.filter((h) => h.enabled).length });
    }
  };

  const showMain = () => {
    state.view = 'plugins';
    state.notices = [];
    render();
    scheduleRefresh();
    refreshAll();
  };

  // ---- start -----------------------------------------------------------------------------------
  const start = async () => {
    if (!hasBridge()) {
      state.view = 'nobridge';
      return render();
    }
    // The service's check of a stored sign-in goes out first: it takes longest.
    const stored = loadSession();
    state.session = stored;
    const checked = stored ? api('GET', '/api/session', undefined, 10) : null;
    if (checked) checked.catch(() => {});
    try {
      WebInterfaceMain.export(exported);
    } catch (e) { /* the page still works, without progress */ }
    // With a stored sign-in the host list is wanted next: asked for while the sign-in is checked.
    if (stored) {
      hostsAsked = askForHosts();
      hostsAsked.catch(() => {});
      knownAsked = askForKnownHosts();
      // Taken as it comes, so that the first view after the start already shows them.
      knownAsked.then((known) => { if (knownAsked) takeKnownHosts(known); }).catch(() => {});
    }
    loading(async () => {
      state.about = await core('getAppVersionInfo');
      render();
    })().catch(() => {});
    core('getPlatform').then((p) => { state.platform = p; }).catch(() => {});
    let coreSignedIn = false;
    try {
      coreSignedIn = !!(await bounded(core('cppAuthenticated'), 8, 'checking the sign-in'));
    } catch (e) { /* undecided: the stored session decides */ }
    if (stored) {
      try {
        await checked;
        if (!coreSignedIn) await bounded(core('emitSuccessfulLogin', stored.token), 30, 'restoring the sign-in');
        return showMain();
      } catch (e) {
        saveSession(null);
        if (e.status !== 401) {
          const { message, details } = describe(e);
          pageEvent('signin-shown');
          return showSignIn({ kind: 'error', title: 'Could not restore your sign-in', message, details });
        }
      }
    }
    pageEvent('signin-shown');
    showSignIn();
  };
  start();
})();
