// A stand-in for GitHub's REST API in the tests: App token checks, token
// minting, App-manifest conversions, routes scripted by scenario.json (which
// is read again whenever it changes) and repositories over git's dumb HTTP.
// Every request is logged to requests.log as one JSON line, its
// authorization hashed and its body's size beside it.
//
//   node github_stand_in.mjs DIR PORT
//
// DIR holds key.pem, cert.pem and scenario.json. An answer with "hold":
// NAME waits until the file DIR/release.NAME exists. A scenario with
// "accepting": false closes the listener and every connection, and
// "accepting" true (or none) listens again; the file DIR/accepting then
// says "true" or "false".
//
// Routes that keep state of their own (a repository's history, workflows,
// issues, pull requests) live one area to a module in github_forge/. Each
// module exports `route(req, url, body, world)`, giving an answer (as the
// scripted ones are written) or null when the request is not its own;
// `world.state` is the module's own object, made empty whenever the
// scenario changes. Routes scripted in scenario.routes come first.
import https from 'node:https';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const dir = process.argv[2];
const port = Number(process.argv[3] || 443);
const scenarioPath = path.join(dir, 'scenario.json');
const logPath = path.join(dir, 'requests.log');

let scenario = {};
let scenarioText = '';
const counters = new Map(); // route key -> answers given
const tokens = new Map(); // token -> {expires, installation}
const usedCodes = new Set();

const forgeDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'github_forge');
const forgeModules = await Promise.all(
  (fs.existsSync(forgeDir) ? fs.readdirSync(forgeDir) : [])
    .filter((f) => f.endsWith('.mjs'))
    .sort()
    .map(async (f) => ({ name: f, module: await import(pathToFileURL(path.join(forgeDir, f)).href) })),
);
const forgeStates = new Map(); // module file -> its state, made empty with each scenario

function load() {
  let text;
  try {
    text = fs.readFileSync(scenarioPath, 'utf8');
  } catch {
    text = '{}';
  }
  if (text !== scenarioText) {
    scenarioText = text;
    try {
      scenario = JSON.parse(text);
    } catch {
      scenario = {};
    }
    counters.clear();
    usedCodes.clear();
    forgeStates.clear();
  }
  return scenario;
}

const nowSeconds = () => (typeof scenario.now === 'number' ? scenario.now : Math.floor(Date.now() / 1000));

function b64urlDecode(s) {
  return Buffer.from(s.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

// The App token's header, claims and what the stand-in thinks of it.
function judgeJwt(token, req) {
  const parts = token.split('.');
  if (parts.length !== 3) return { verdict: 'not_a_jwt' };
  let header, claims;
  try {
    header = b64urlDecode(parts[0]).toString('utf8');
    claims = JSON.parse(b64urlDecode(parts[1]).toString('utf8'));
  } catch {
    return { verdict: 'unreadable' };
  }
  const out = { header, claims, claims_text: b64urlDecode(parts[1]).toString('utf8') };
  if (header !== '{"alg":"RS256","typ":"JWT"}') return { ...out, verdict: 'bad_header' };
  const pem = (scenario.apps || {})[String(claims.iss)] || pagesMade.keys.get(String(claims.iss));
  if (!pem) return { ...out, verdict: 'unknown_app' };
  const ok = crypto
    .createVerify('RSA-SHA256')
    .update(parts[0] + '.' + parts[1])
    .verify(crypto.createPublicKey(pem), b64urlDecode(parts[2]));
  if (!ok) return { ...out, verdict: 'bad_signature' };
  if (claims.exp - claims.iat !== 600) return { ...out, verdict: 'bad_lifetime' };
  const now = nowSeconds();
  if (claims.iat > now + 60 || claims.exp < now) return { ...out, verdict: 'expired' };
  if (req.headers['user-agent'] !== 'pelko-hub') return { ...out, verdict: 'bad_user_agent' };
  if (req.headers['x-github-api-version'] !== '2022-11-28') return { ...out, verdict: 'bad_api_version' };
  if (req.headers['accept'] !== 'application/vnd.github+json') return { ...out, verdict: 'bad_accept' };
  return { ...out, verdict: 'ok' };
}

function bearerOf(req) {
  const a = req.headers['authorization'];
  if (!a || !a.startsWith('Bearer ')) return null;
  return a.slice(7);
}

function liveToken(req) {
  const t = bearerOf(req);
  if (!t) return false;
  const held = tokens.get(t);
  if (!held) return false;
  if (scenario.revoke === true) return false;
  return held.expires > nowSeconds();
}

function globalHeaders() {
  const out = {};
  const r = scenario.rate_limit;
  if (r) {
    if (r.remaining !== undefined) out['x-ratelimit-remaining'] = String(r.remaining);
    if (r.reset !== undefined) out['x-ratelimit-reset'] = String(r.reset);
    if (r.limit !== undefined) out['x-ratelimit-limit'] = String(r.limit);
  }
  return out;
}

// Sends one scripted answer with its switches.
function answer(res, a) {
  const send = () => {
    const socket = res.socket;
    if (a.close === 'before_head') {
      socket.destroy();
      return;
    }
    let body;
    if (typeof a.body_size === 'number') body = Buffer.alloc(a.body_size, 'a');
    else if (typeof a.body === 'string') body = Buffer.from(a.body);
    else if (a.body !== undefined) body = Buffer.from(JSON.stringify(a.body));
    else body = Buffer.alloc(0);
    const headers = { ...globalHeaders(), ...(a.headers || {}) };
    if (a.chunked) headers['transfer-encoding'] = 'chunked';
    else headers['content-length'] = String(a.declared_length ?? body.length);
    if (!headers['content-type'] && body.length > 0) headers['content-type'] = 'application/json';
    res.writeHead(a.status || 200, headers);
    if (a.close === 'mid_body') {
      res.write(body.subarray(0, Math.floor(body.length / 2)), () => socket.destroy());
      return;
    }
    res.end(body);
  };
  const go = () => {
    if (a.delay_ms) setTimeout(send, a.delay_ms);
    else send();
  };
  if (a.hold === undefined) go();
  else if (typeof a.hold === 'string' && holdName.test(a.hold)) held(a.hold, go);
  else {
    // A hold that cannot be released must not turn into an answer sent at
    // once: the test would race what it meant to hold.
    process.stderr.write(`github stand-in: hold name ${JSON.stringify(a.hold)} is not one it takes\n`);
    res.writeHead(599, { 'content-type': 'text/plain' });
    res.end('the scenario holds this answer under a name the stand-in does not take');
  }
}

// The names a hold may have: its release is the file DIR/release.NAME.
const holdName = /^[A-Za-z0-9_-]+$/;

// Runs `go` once the test has released the hold `name`.
function held(name, go) {
  const released = path.join(dir, 'release.' + name);
  const check = () => {
    if (fs.existsSync(released)) go();
    else setTimeout(check, 20);
  };
  check();
}

function scripted(req, url) {
  const routes = scenario.routes || [];
  const query = url.search.startsWith('?') ? url.search.slice(1) : url.search;
  for (let i = 0; i < routes.length; i++) {
    const r = routes[i];
    if ((r.method || 'GET') !== req.method || r.path !== url.pathname) continue;
    if (r.query !== undefined && r.query !== query) continue;
    const n = counters.get(i) || 0;
    counters.set(i, n + 1);
    const answers = r.answers || [{ status: 200, body: {} }];
    return answers[Math.min(n, answers.length - 1)];
  }
  return null;
}

// The installation's repositories and what the intake asks of each, made
// from scenario.repositories:
//   count       repositories o/r1 .. o/rN (ids 1001 ..), or list: entries as given
//   total_count false leaves total_count out; unreadable_at: one entry's index made unreadable
//   page_status {"2": 500}: a status for a listing page
//   pushed_at   every repository's push time; changed: {"o/r3": {...}} entry fields replaced
//   facts       true: o/rN also has language (Go, Rust, TypeScript in turn), stargazers_count N
//               and size N * 1000 (KiB), as GitHub lists them
//   paths       the files of every tree; vercel_every: every n-th repository deployed by vercel[bot]
//   commits     commits on each default branch (0 answers 409), or scenario.history's for a
//               repository it names (github_forge/history.mjs); per: {"o/r5": {tree: 500,
//               tree_body_size: n, deployments: 403, commits: 1234, truncated: true}}
// Made once for each scenario text, with an index by full name.
let entriesFor = null;
let entries = [];
let entryIndex = new Map();
function repositoryEntries(g) {
  if (entriesFor !== scenarioText) {
    entriesFor = scenarioText;
    entries = makeEntries(g);
    entryIndex = new Map(entries.map((e, i) => [e.full_name, i]));
  }
  return entries;
}

function makeEntries(g) {
  if (Array.isArray(g.list)) return g.list;
  const out = [];
  for (let i = 1; i <= (g.count || 0); i++) {
    const name = 'o/r' + i;
    const e = {
      id: 1000 + i,
      full_name: name,
      html_url: 'https://github.test/' + name,
      default_branch: 'main',
      private: false,
      archived: false,
      fork: false,
      description: null,
      pushed_at: g.pushed_at || '2026-03-09T12:00:00Z',
      owner: { login: 'o' },
      ...(g.facts ? factsOf(i) : {}),
    };
    out.push({ ...e, ...((g.changed || {})[name] || {}) });
  }
  return out;
}

// What GitHub lists of repository N beside its names: its language, stars
// and size, spread so that sorting and filtering by them tell them apart.
function factsOf(i) {
  return { language: ['Go', 'Rust', 'TypeScript'][(i - 1) % 3], stargazers_count: i, size: i * 1000 };
}

function generated(url) {
  const g = scenario.repositories;
  if (!g) return null;
  const q = url.searchParams;
  if (url.pathname === '/installation/repositories') {
    const page = Number(q.get('page') || '1');
    const per = Number(q.get('per_page') || '30');
    const status = (g.page_status || {})[String(page)];
    if (status) return { status, body: { message: 'scripted' } };
    const all = repositoryEntries(g);
    const entries = all.slice((page - 1) * per, page * per).map((e, i) =>
      g.unreadable_at === (page - 1) * per + i ? { ...e, id: String(e.id) } : e,
    );
    const body = { repositories: entries };
    if (g.total_count !== false) body.total_count = all.length;
    const last = Math.max(1, Math.ceil(all.length / per));
    const headers = {};
    if (page < last) {
      const at = (n) => `<https://api.github.test/installation/repositories?per_page=${per}&page=${n}>`;
      headers.link = `${at(page + 1)}; rel="next", ${at(last)}; rel="last"`;
    }
    return { status: 200, body, headers };
  }
  const m = url.pathname.match(/^\/repos\/([^/]+)\/([^/]+)\/(git\/trees\/.+|deployments|commits)$/);
  if (!m) return null;
  const name = m[1] + '/' + m[2];
  // A repository with a history of its own has its commits read there.
  if (m[3] === 'commits' && (scenario.history || {})[name]) return null;
  repositoryEntries(g);
  const index = entryIndex.has(name) ? entryIndex.get(name) : -1;
  if (index < 0) return { status: 404, body: { message: 'Not Found' } };
  const per = (g.per || {})[name] || {};
  if (m[3].startsWith('git/trees/')) {
    if (per.tree) return { status: per.tree, body: { message: 'scripted' } };
    if (per.tree_body_size) return { status: 200, body_size: per.tree_body_size };
    const tree = (g.paths || []).map((p) => ({ path: p, mode: '100644', type: 'blob', sha: 'x' }));
    return { status: 200, body: { sha: 'x', tree, truncated: per.truncated === true } };
  }
  if (m[3] === 'deployments') {
    if (per.deployments) return { status: per.deployments, body: { message: 'scripted' } };
    const vercel = g.vercel_every && (index + 1) % g.vercel_every === 0;
    return { status: 200, body: [{ id: 1, creator: { login: vercel ? 'vercel[bot]' : 'someone' } }] };
  }
  if (per.commits_status) return { status: per.commits_status, body: { message: 'scripted' } };
  const count = per.commits ?? g.commits ?? 3;
  if (count === 0) return { status: 409, body: { message: 'Git Repository is empty.' } };
  const headers = {};
  if (count > 1) {
    const at = (n) => `<https://api.github.test${url.pathname}?sha=${encodeURIComponent(q.get('sha'))}&per_page=1&page=${n}>`;
    headers.link = `${at(2)}; rel="next", ${at(count)}; rel="last"`;
  }
  return { status: 200, body: [{ sha: 'x', commit: { committer: { date: '2026-03-08T10:00:00Z' } } }], headers };
}

// The App's installations, asked with the App token.
function appInstallations(req, url) {
  if (req.method !== 'GET') return null;
  const all = scenario.app_installations || madeInstallations();
  if (!all) return null;
  if (scenario.installations_status && url.pathname.startsWith('/app/installations')) {
    const list = scenario.installations_status;
    const n = counters.get('installations') || 0;
    counters.set('installations', n + 1);
    const status = Array.isArray(list) ? list[Math.min(n, list.length - 1)] : list;
    if (status !== 200) return { status, body: { message: 'scripted' } };
  }
  if (url.pathname === '/app/installations' && url.searchParams.get('per_page')) {
    const per = Number(url.searchParams.get('per_page'));
    return { status: 200, body: all.slice(0, per) };
  }
  if (url.pathname === '/app/installations') return { status: 200, body: all };
  const one = url.pathname.match(/^\/app\/installations\/([0-9]+)$/);
  if (!one) return null;
  const found = all.find((i) => String(i.id) === one[1]);
  return found ? { status: 200, body: found } : { status: 404, body: { message: 'Not Found' } };
}

// What GitHub's pages made: Apps (their public keys, by id), codes waiting
// for their conversion, and installations.
const pagesMade = { keys: new Map(), codes: new Map(), installations: [], pending: new Map(), apps: new Map() };
let nextApp = 1000;
let nextInstallation = 5000;

// The conversion reply of a code the pages made; the App gets a fresh key
// (scenario.key_bits, 2048 unless told) the first time it is asked.
function madeCode(code) {
  const c = pagesMade.codes.get(code);
  if (!c) return null;
  if (!c.reply) {
    const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: scenario.key_bits || 2048 });
    const id = nextApp++;
    const owner = c.organisation
      ? { id: 7000, login: c.organisation, type: 'Organization' }
      : { id: 6000, login: 'octo', type: 'User' };
    pagesMade.keys.set(String(id), publicKey.export({ type: 'spki', format: 'pem' }));
    const slug = String(c.manifest.name || 'app');
    pagesMade.apps.set(slug, { id, owner, manifest: c.manifest });
    c.reply = { id, slug, name: slug, owner, pem: privateKey.export({ type: 'pkcs8', format: 'pem' }) };
  }
  return c.reply;
}

// The installations the pages made, after scenario.installations_before
// others; scenario.install may mark ours suspended or on another account.
function madeInstallations() {
  if (pagesMade.installations.length === 0) return null;
  const before = [];
  for (let i = 0; i < (scenario.installations_before || 0); i++) {
    before.push({ id: 9000 + i, app_id: 1, account: { id: 1 }, suspended_at: null });
  }
  const s = scenario.install || {};
  return [
    ...before,
    ...pagesMade.installations.map((i) => ({
      ...i,
      account: { id: s.other_account ? i.account.id + 1 : i.account.id },
      suspended_at: s.suspended ? '2026-01-01T00:00:00Z' : null,
    })),
  ];
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(res, title, form) {
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head><body><h1>${escapeHtml(title)}</h1>${form}</body></html>`;
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(html) });
  res.end(html);
}

function redirect(res, location) {
  res.writeHead(302, { location, 'content-length': '0' });
  res.end();
}

// GitHub's pages for making an App from a manifest and installing it.
function web(req, url, body) {
  const form = new URLSearchParams(req.method === 'POST' ? body.toString('utf8') : '');
  const making = url.pathname.match(/^(?:\/organizations\/([^/]+))?\/settings\/apps\/new$/);
  if (making && req.method === 'POST') {
    let manifest;
    try {
      manifest = JSON.parse(form.get('manifest') || '');
    } catch {
      return { status: 422, text: 'The manifest is not JSON.' };
    }
    const token = crypto.randomBytes(12).toString('hex');
    pagesMade.pending.set(token, { manifest, organisation: making[1] || null, state: url.searchParams.get('state') });
    return {
      page: ['Create GitHub App for ' + (making[1] || 'octo'),
        `<form method="post" action="/settings/apps/new/create"><input type="hidden" name="token" value="${token}"><button type="submit">Create GitHub App</button></form>`],
    };
  }
  if (url.pathname === '/settings/apps/new/create' && req.method === 'POST') {
    const p = pagesMade.pending.get(form.get('token') || '');
    if (!p) return { status: 404, text: 'Not Found' };
    pagesMade.pending.delete(form.get('token'));
    const code = crypto.randomBytes(10).toString('hex');
    pagesMade.codes.set(code, p);
    const state = p.state === null ? '' : '&state=' + encodeURIComponent(p.state);
    return { location: p.manifest.redirect_url + '?code=' + code + state };
  }
  const install = url.pathname.match(/^\/apps\/([^/]+)\/installations\/new$/);
  if (install && req.method === 'GET') {
    const state = url.searchParams.get('state') || '';
    return {
      page: ['Install ' + install[1],
        `<form method="post"><input type="hidden" name="state" value="${escapeHtml(state)}"><button type="submit">Install</button></form>`],
    };
  }
  if (install && req.method === 'POST') {
    const app = pagesMade.apps.get(install[1]);
    if (!app) return { status: 404, text: 'Not Found' };
    const id = nextInstallation++;
    pagesMade.installations.push({ id, app_id: app.id, account: { id: app.owner.id } });
    if ((scenario.install || {}).no_redirect) return { page: ['Installed', '<p>The App is installed.</p>'] };
    const state = form.get('state');
    return {
      location: app.manifest.setup_url + '?installation_id=' + id + '&setup_action=install' +
        (state ? '&state=' + encodeURIComponent(state) : ''),
    };
  }
  return null;
}

// A browser opening any other page of GitHub's (a repository, a commit, a
// file) gets a page named by its path; the hub and git never ask for HTML.
function browserPage(req) {
  return req.method === 'GET' && /\btext\/html\b/.test(req.headers['accept'] || '');
}

function log(entry) {
  fs.appendFileSync(logPath, JSON.stringify(entry) + '\n');
}

function handle(req, res, body) {
  load();
  const url = new URL(req.url, 'https://api.github.test');
  const auth = req.headers['authorization'];
  const entry = {
    method: req.method,
    path: url.pathname,
    query: url.search.startsWith('?') ? url.search.slice(1) : '',
    host: req.headers['host'],
    user_agent: req.headers['user-agent'],
    accept: req.headers['accept'],
    api_version: req.headers['x-github-api-version'],
    content_type: req.headers['content-type'],
    authorization: auth ? crypto.createHash('sha256').update(auth).digest('hex') : null,
    body: body.length ? body.toString('utf8') : null,
    body_size: body.length,
    connection: req.socket.remotePort,
  };

  if (url.pathname === '/_stand_in/requests' && req.method === 'GET') {
    let text = '';
    try {
      text = fs.readFileSync(logPath, 'utf8');
    } catch {}
    const all = '[' + text.split('\n').filter((l) => l).join(',') + ']';
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(all) });
    return res.end(all);
  }
  const shown = web(req, url, body);
  if (shown) {
    log(entry);
    if (shown.page) return page(res, shown.page[0], shown.page[1]);
    if (shown.location) return redirect(res, shown.location);
    return answer(res, { status: shown.status, body: shown.text });
  }

  const mint = url.pathname.match(/^\/app\/installations\/([^/]+)\/access_tokens$/);
  if (req.method === 'POST' && mint) {
    const jwt = judgeJwt(bearerOf(req) || '', req);
    entry.jwt = jwt;
    log(entry);
    if (scenario.mint) {
      const n = counters.get('mint') || 0;
      counters.set('mint', n + 1);
      return answer(res, scenario.mint[Math.min(n, scenario.mint.length - 1)]);
    }
    if (jwt.verdict !== 'ok') return answer(res, { status: 401, body: { message: 'Bad credentials' } });
    const known = [...(scenario.installations || []), ...pagesMade.installations.map((i) => i.id)];
    if (!known.map(String).includes(mint[1])) return answer(res, { status: 404, body: { message: 'Not Found' } });
    const token = 'ghs_' + crypto.randomBytes(18).toString('hex');
    const lifetime = scenario.token_lifetime_s ?? 3600;
    const expires = nowSeconds() + lifetime;
    tokens.set(token, { expires, installation: mint[1] });
    const body = { token, expires_at: new Date(expires * 1000).toISOString().replace('.000', '') };
    return answer(res, { status: 201, body });
  }

  // A repository over git's dumb HTTP, without a token: the files of the
  // bare repository scenario.git names for "owner/repo" (after git
  // update-server-info), every request after git_fail_after objects
  // answering 500.
  const dumb = url.pathname.match(/^\/([^/]+)\/([^/]+)\.git\/(info\/refs|HEAD|objects\/[0-9a-zA-Z/._-]+)$/);
  if (req.method === 'GET' && dumb && scenario.git && scenario.git[`${dumb[1]}/${dumb[2]}`]) {
    log(entry);
    const rest = dumb[3];
    if (rest.split('/').includes('..')) return answer(res, { status: 404, body: { message: 'Not Found' } });
    if (rest.startsWith('objects/')) {
      const n = counters.get('git-objects') || 0;
      counters.set('git-objects', n + 1);
      if (typeof scenario.git_fail_after === 'number' && n >= scenario.git_fail_after) {
        return answer(res, { status: 500, body: { message: 'Server Error' } });
      }
    }
    const file = path.join(scenario.git[`${dumb[1]}/${dumb[2]}`], rest);
    if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return answer(res, { status: 404, body: { message: 'Not Found' } });
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    return res.end(fs.readFileSync(file));
  }

  const conversion = url.pathname.match(/^\/app-manifests\/([^/]+)\/conversions$/);
  if (req.method === 'POST' && conversion) {
    log(entry);
    const code = conversion[1];
    const app = (scenario.codes || {})[code] || madeCode(code);
    if (!app || usedCodes.has(code)) return answer(res, { status: 404, body: { message: 'Not Found' } });
    // A status, or a list of them answered in turn (the last repeated); a
    // code is used up once it made the App.
    const given = (scenario.code_status || {})[code] ?? scenario.conversion_status;
    let status = 201;
    if (Array.isArray(given)) {
      const n = counters.get('code:' + code) || 0;
      counters.set('code:' + code, n + 1);
      status = given[Math.min(n, given.length - 1)];
    } else if (given !== undefined) {
      status = given;
    }
    if (status === 201 || status === 200) usedCodes.add(code);
    // conversion_limited makes a 403 a rate limit; conversion_delay_ms and
    // conversion_hold keep the answer back (a slow GitHub).
    const limited = status === 403 && scenario.conversion_limited;
    const headers = limited ? { 'x-ratelimit-remaining': '0', 'x-ratelimit-reset': String(nowSeconds() + 60) } : {};
    const body = status === 201 || status === 200 ? app : { message: 'scripted' };
    return answer(res, {
      status,
      body,
      headers,
      delay_ms: scenario.conversion_delay_ms,
      hold: scenario.conversion_hold,
    });
  }

  const app = appInstallations(req, url);
  if (app) {
    const jwt = judgeJwt(bearerOf(req) || '', req);
    entry.jwt = { verdict: jwt.verdict };
    log(entry);
    if (jwt.verdict !== 'ok') return answer(res, { status: 401, body: { message: 'Bad credentials' } });
    return answer(res, app);
  }

  log(entry);
  const made = req.method === 'GET' ? generated(url) : null;
  if (made) {
    if (!liveToken(req)) return answer(res, { status: 401, body: { message: 'Bad credentials' } });
    return answer(res, made);
  }
  const a = scripted(req, url) || forgeRoute(req, url, body);
  if (!a && browserPage(req)) return page(res, url.pathname, '<p>A page of the GitHub stand-in.</p>');
  if (!a) return answer(res, { status: 404, body: { message: 'Not Found' } });
  if (!liveToken(req)) return answer(res, { status: 401, body: { message: 'Bad credentials' } });
  return answer(res, a);
}

function forgeRoute(req, url, body) {
  for (const { name, module } of forgeModules) {
    if (!forgeStates.has(name)) forgeStates.set(name, {});
    const world = { scenario, state: forgeStates.get(name), nowSeconds, counters };
    const a = module.route(req, url, body, world);
    if (a) return a;
  }
  return null;
}

const server = https.createServer(
  {
    key: fs.readFileSync(path.join(dir, 'key.pem')),
    cert: fs.readFileSync(path.join(dir, 'cert.pem')),
    keepAliveTimeout: 120000,
  },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => handle(req, res, Buffer.concat(chunks)));
  },
);
// Listening follows the scenario's "accepting" switch.
let listening = false;
let switching = false;
function follow() {
  const wanted = load().accepting !== false;
  if (switching || wanted === listening) return;
  switching = true;
  const settled = (now) => {
    listening = now;
    switching = false;
    fs.writeFileSync(path.join(dir, 'accepting'), String(now));
  };
  if (wanted) {
    server.listen(port, '0.0.0.0', () => settled(true));
  } else {
    server.close(() => settled(false));
    server.closeAllConnections();
  }
}
follow();
setInterval(follow, 25);
