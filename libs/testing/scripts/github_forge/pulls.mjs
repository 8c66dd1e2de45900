// Pull requests that keep state: a repository's pull requests listed and
// read one by one, its settings with the merge flags, and merges that make a
// pull request merged. Made from scenario.pulls, keyed by "owner/name":
//
//   id         the repository's id (1 unless told); a fork's head repository
//              has another one
//   count      open pull requests 1 .. count, the highest number updated last
//   closed     as many closed ones after them (count + 1 ..)
//   pulls      {"7": {...}}: fields of one pull request replaced (any of
//              GitHub's keys), plus fork: "owner/name" (a head repository of
//              its own; null: deleted), head_sha, labels_count, number_of
//              (GitHub's number when it differs from the key)
//   reads      {"7": [...]}: what each read of /pulls/7 gives, the last
//              repeated: fields replaced as in `pulls` (with delay_ms, hold or
//              close for the answer), or an answer of its own when it has a
//              "status"
//   settings   the repository's allow_* keys as given (none: all three true);
//              settings_status: a status for the repository read instead,
//              or a list of them for each read in turn (200: the settings)
//   list       [answers]: the list reads' answers in turn, instead of the list
//   merges     {"7": [...]}: each merge of 7 in turn, the last repeated: an
//              answer of its own when it has a "status", else GitHub's rule
//              with the entry's delay_ms, hold or close
//
// Head commits are the number in hex, 40 digits padded with "0"; a merge
// commit is the number in hex padded with "e". GitHub's rule for a merge:
// 404 for a pull request it does not have, 409 when `sha` is not the head,
// 405 when it is not open or not mergeable, else 200 {"merged": true, "sha"}
// and the pull request is merged from then on.

const base = Date.UTC(2026, 2, 1, 12, 0, 0);
const iso = (ms) => new Date(ms).toISOString().replace('.000', '');

export const headSha = (n) => Number(n).toString(16).padStart(40, '0');
export const mergeSha = (n) => Number(n).toString(16).padStart(40, 'e');

function repositoryOf(world, owner, name) {
  const all = world.scenario.pulls;
  if (!all) return null;
  const full = owner + '/' + name;
  const r = all[full];
  if (!r) return null;
  if (!world.state[full]) world.state[full] = { merged: new Set(), reads: new Map(), merges: new Map(), lists: 0, settingsReads: 0 };
  return { full, r, s: world.state[full] };
}

// The pull request as GitHub holds it now, before any read's own fields.
function pull(repo, n) {
  const { full, r, s } = repo;
  const count = r.count || 0;
  const closed = r.closed || 0;
  const own = (r.pulls || {})[String(n)];
  if (!own && !(n >= 1 && n <= count + closed)) return null;
  const id = r.id || 1;
  const side = (ref, sha) => ({ ref, sha, repo: { id, full_name: full } });
  const p = {
    number: n,
    title: 'Pull request ' + n,
    state: n > count && !own ? 'closed' : 'open',
    draft: false,
    user: { login: 'dev' },
    head: side('topic-' + n, headSha(n)),
    base: side('main', '0'.repeat(40)),
    labels: [],
    comments: 0,
    created_at: iso(base + n * 1000),
    updated_at: iso(base + n * 60000),
    merged_at: null,
    html_url: 'https://github.test/' + full + '/pull/' + n,
    body: null,
    merged: false,
    mergeable: true,
    mergeable_state: 'clean',
  };
  return apply(p, own, id);
}

function apply(p, fields, id) {
  if (!fields) return p;
  const out = { ...p, head: { ...p.head }, base: { ...p.base } };
  for (const [k, v] of Object.entries(fields)) {
    if (k === 'fork') {
      out.head.repo = v === null ? null : { id: id + 1000, full_name: v };
    } else if (k === 'head_sha') {
      out.head.sha = v;
    } else if (k === 'labels_count') {
      out.labels = Array.from({ length: v }, (_, i) => ({ name: 'label-' + (i + 1) }));
    } else if (k === 'number_of') {
      out.number = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

function merged(p, n) {
  return { ...p, state: 'closed', merged: true, merged_at: iso(base + 86400000), mergeable: null, mergeable_state: 'unknown', number: p.number ?? n };
}

// What one read of the pull request gives: its fields, or an answer.
function read(repo, n) {
  let p = pull(repo, n);
  let switches = {};
  const reads = (repo.r.reads || {})[String(n)];
  if (reads && reads.length) {
    const k = repo.s.reads.get(n) || 0;
    repo.s.reads.set(n, k + 1);
    const entry = reads[Math.min(k, reads.length - 1)];
    if (entry.status !== undefined) return { answer: entry };
    const { delay_ms, hold, close, ...fields } = entry;
    switches = { delay_ms, hold, close };
    if (p) p = apply(p, fields, repo.r.id || 1);
  }
  if (p && repo.s.merged.has(n)) p = merged(p, n);
  if (p) repo.s.last = { ...(repo.s.last || {}), [n]: p };
  return { pull: p, switches };
}

// A list item: no mergeability and no comment count, as GitHub's list gives.
function listed(p) {
  const { comments, merged: _m, mergeable, mergeable_state, ...rest } = p;
  return rest;
}

function list(repo, url) {
  const lists = repo.r.list;
  if (lists && lists.length) {
    const k = repo.s.lists++;
    return lists[Math.min(k, lists.length - 1)];
  }
  const q = url.searchParams;
  const state = q.get('state') || 'open';
  const per = Number(q.get('per_page') || '30');
  const page = Number(q.get('page') || '1');
  const numbers = new Set();
  for (let n = 1; n <= (repo.r.count || 0) + (repo.r.closed || 0); n++) numbers.add(n);
  for (const k of Object.keys(repo.r.pulls || {})) numbers.add(Number(k));
  const all = [];
  for (const n of numbers) {
    let p = pull(repo, n);
    if (!p) continue;
    if (repo.s.merged.has(n)) p = merged(p, n);
    const open = p.state === 'open';
    if ((state === 'open' && !open) || (state === 'closed' && open)) continue;
    all.push(p);
  }
  all.sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : b.number - a.number));
  return { status: 200, body: all.slice((page - 1) * per, page * per).map(listed) };
}

function settings(repo) {
  let status = repo.r.settings_status;
  if (Array.isArray(status)) {
    const k = repo.s.settingsReads++;
    status = status[Math.min(k, status.length - 1)];
  }
  if (status && status !== 200) return { status, body: { message: 'scripted' } };
  const flags = repo.r.settings || { allow_merge_commit: true, allow_squash_merge: true, allow_rebase_merge: true };
  return { status: 200, body: { id: repo.r.id || 1, name: repo.full.split('/')[1], full_name: repo.full, private: false, ...flags } };
}

function merge(repo, n, body) {
  let asked = {};
  try {
    asked = JSON.parse(body.toString('utf8'));
  } catch {}
  const merges = (repo.r.merges || {})[String(n)];
  let entry = {};
  if (merges && merges.length) {
    const k = repo.s.merges.get(n) || 0;
    repo.s.merges.set(n, k + 1);
    entry = merges[Math.min(k, merges.length - 1)];
    if (entry.status !== undefined) return entry;
  }
  const switches = {};
  for (const k of ['delay_ms', 'hold', 'close']) if (entry[k] !== undefined) switches[k] = entry[k];
  let p = (repo.s.last || {})[n] || pull(repo, n);
  if (p && repo.s.merged.has(n)) p = merged(p, n);
  if (!p) return { ...switches, status: 404, body: { message: 'Not Found' } };
  if (asked.sha !== p.head.sha) {
    return { ...switches, status: 409, body: { message: 'Head branch was modified. Review and try the merge again.' } };
  }
  if (p.state !== 'open' || p.mergeable !== true) {
    return { ...switches, status: 405, body: { message: 'Pull Request is not mergeable' } };
  }
  repo.s.merged.add(n);
  return { ...switches, status: 200, body: { sha: mergeSha(n), merged: true, message: 'Pull Request successfully merged' } };
}

export function route(req, url, body, world) {
  const m = url.pathname.match(/^\/repos\/([^/]+)\/([^/]+)(\/pulls(?:\/([0-9]+)(\/merge)?)?)?$/);
  if (!m) return null;
  const repo = repositoryOf(world, m[1], m[2]);
  if (!repo) return null;
  if (!m[3]) return req.method === 'GET' ? settings(repo) : null;
  if (m[4] === undefined) return req.method === 'GET' ? list(repo, url) : null;
  const n = Number(m[4]);
  if (m[5]) return req.method === 'PUT' ? merge(repo, n, body) : null;
  if (req.method !== 'GET') return null;
  const r = read(repo, n);
  if (r.answer) return r.answer;
  if (!r.pull) return { ...r.switches, status: 404, body: { message: 'Not Found' } };
  return { ...r.switches, status: 200, body: r.pull };
}
