// A repository's issues and their comments as GitHub's issues endpoints
// serve them, kept as they change: GET /repos/{o}/{r}/issues (state, sort,
// direction, per_page, page; pull requests mixed in with their
// `pull_request` member), GET .../issues/{n} (a pull request's too), GET
// .../issues/{n}/comments (oldest first), POST .../issues (201), POST
// .../issues/{n}/comments (201, ids above 2^32) and PATCH .../issues/{n}
// (200). From scenario.issues:
//
//   "issues": {"o/r": {
//     "count": 150,                      // numbers 1..count, the highest updated last
//     "pulls": {"mod": 5, "below": 2},   // pull requests: n % mod < below (or a list)
//     "closed": [3, 4],                  // closed as completed
//     "comments": {"7": 101},            // generated comments of an issue
//     "items": {"7": {...}}              // members laid over an element as GitHub gives it
//   }}
//
// scenario.switches (shared/switches.mjs) change answers.
import { switchable } from './shared/switches.mjs';

const web = 'https://github.test';
const api = 'https://api.github.test';
const base = Date.parse('2026-03-01T00:00:00Z');
const at = (seconds) => new Date(base + seconds * 1000).toISOString().replace('.000Z', 'Z');

function isPull(spec, n) {
  const p = spec.pulls;
  if (Array.isArray(p)) return p.includes(n);
  if (p && typeof p.mod === 'number') return n % p.mod < (p.below ?? 1);
  return false;
}

function made(full, spec) {
  const items = new Map();
  const comments = new Map();
  for (let n = 1; n <= (spec.count || 0); n++) {
    const closed = (spec.closed || []).includes(n);
    const count = (spec.comments || {})[String(n)] || 0;
    const e = {
      url: `${api}/repos/${full}/issues/${n}`,
      html_url: `${web}/${full}/${isPull(spec, n) ? 'pull' : 'issues'}/${n}`,
      id: 5000000 + n,
      number: n,
      title: `Issue ${n}`,
      user: { login: 'octo', id: 1 },
      labels: [],
      state: closed ? 'closed' : 'open',
      locked: false,
      assignee: null,
      assignees: [],
      comments: count,
      created_at: at(n),
      updated_at: at(1000 + n),
      closed_at: closed ? at(2000 + n) : null,
      author_association: 'OWNER',
      body: `Body ${n}`,
      state_reason: closed ? 'completed' : null,
    };
    if (isPull(spec, n)) e.pull_request = { url: `${api}/repos/${full}/pulls/${n}`, merged_at: null };
    items.set(n, { ...e, ...((spec.items || {})[String(n)] || {}) });
    const list = [];
    for (let k = 1; k <= count; k++) list.push(comment(full, n, n * 10000 + k, `comment ${k}`, at(3000 + k)));
    comments.set(n, list);
  }
  return { items, comments, nextComment: 2 ** 32 + 1 };
}

function comment(full, n, id, body, when) {
  return {
    url: `${api}/repos/${full}/issues/comments/${id}`,
    html_url: `${web}/${full}/issues/${n}#issuecomment-${id}`,
    issue_url: `${api}/repos/${full}/issues/${n}`,
    id,
    user: { login: 'octo', id: 1 },
    created_at: when,
    updated_at: when,
    author_association: 'OWNER',
    body,
  };
}

function repoState(world, full) {
  const spec = (world.scenario.issues || {})[full];
  if (!spec) return null;
  if (!world.state[full]) world.state[full] = made(full, spec);
  return world.state[full];
}

function readJson(body) {
  try {
    return JSON.parse(body.toString('utf8') || '{}');
  } catch {
    return null;
  }
}

function answer(req, url, body, world, full, rest) {
  const r = repoState(world, full);
  if (!r) return { status: 404, body: { message: 'Not Found' } };
  const now = Math.floor(world.nowSeconds());
  const q = url.searchParams;
  if (rest === '' && req.method === 'GET') {
    const state = q.get('state') || 'open';
    const per = Math.min(Number(q.get('per_page') || '30'), 100);
    const page = Math.max(Number(q.get('page') || '1'), 1);
    let all = [...r.items.values()].filter((i) => state === 'all' || i.state === state);
    all.sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : b.number - a.number));
    if (q.get('direction') === 'asc') all.reverse();
    return { status: 200, body: all.slice((page - 1) * per, page * per) };
  }
  if (rest === '' && req.method === 'POST') {
    const asked = readJson(body);
    if (!asked || typeof asked.title !== 'string') return { status: 422, body: { message: 'Validation Failed' } };
    const n = Math.max(0, ...r.items.keys()) + 1;
    const e = {
      url: `${api}/repos/${full}/issues/${n}`, html_url: `${web}/${full}/issues/${n}`, id: 5000000 + n,
      number: n, title: asked.title, user: { login: 'pelko-hub[bot]', id: 2 },
      labels: (asked.labels || []).map((name, i) => ({ id: i + 1, name, color: 'ededed' })),
      state: 'open', assignees: [], comments: 0, created_at: at(now - base / 1000),
      updated_at: at(now - base / 1000), closed_at: null, body: asked.body ?? null, state_reason: null,
    };
    r.items.set(n, e);
    r.comments.set(n, []);
    return { status: 201, body: e };
  }
  const one = rest.match(/^\/([0-9]+)$/);
  const n = one ? Number(one[1]) : null;
  if (one && req.method === 'GET') {
    const e = r.items.get(n);
    return e ? { status: 200, body: e } : { status: 404, body: { message: 'Not Found' } };
  }
  if (one && req.method === 'PATCH') {
    const e = r.items.get(n);
    if (!e) return { status: 404, body: { message: 'Not Found' } };
    const asked = readJson(body);
    if (!asked || !['open', 'closed'].includes(asked.state)) return { status: 422, body: { message: 'Validation Failed' } };
    e.state = asked.state;
    e.state_reason = asked.state === 'open' ? 'reopened' : asked.state_reason ?? 'completed';
    e.closed_at = asked.state === 'open' ? null : at(now - base / 1000);
    e.updated_at = at(now - base / 1000);
    return { status: 200, body: e };
  }
  const comments = rest.match(/^\/([0-9]+)\/comments$/);
  const c = comments ? Number(comments[1]) : null;
  if (comments && req.method === 'GET') {
    if (!r.items.has(c)) return { status: 404, body: { message: 'Not Found' } };
    const per = Math.min(Number(q.get('per_page') || '30'), 100);
    const page = Math.max(Number(q.get('page') || '1'), 1);
    return { status: 200, body: r.comments.get(c).slice((page - 1) * per, page * per) };
  }
  if (comments && req.method === 'POST') {
    const e = r.items.get(c);
    if (!e) return { status: 404, body: { message: 'Not Found' } };
    const asked = readJson(body);
    if (!asked || typeof asked.body !== 'string') return { status: 422, body: { message: 'Validation Failed' } };
    const made = comment(full, c, r.nextComment++, asked.body, at(now - base / 1000));
    r.comments.get(c).push(made);
    e.comments += 1;
    return { status: 201, body: made };
  }
  return null;
}

export function route(req, url, body, world) {
  const m = url.pathname.match(/^\/repos\/([^/]+)\/([^/]+)\/issues((?:\/[0-9]+(?:\/comments)?)?)$/);
  if (!m || !world.scenario.issues) return null;
  const full = `${m[1]}/${m[2]}`;
  return switchable(req, url, world, () => answer(req, url, body, world, full, m[3]));
}
