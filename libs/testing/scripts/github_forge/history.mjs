// A repository's history as GitHub's REST API serves it: commits (from a
// branch with `sha`), branches, releases, a commit's check runs and combined
// status, paged as GitHub pages them with Link headers, and commit statuses
// written with POST, which the combined status then shows. Made from
// scenario.history:
//
//   "o/r": {
//     commits: 250 | [entries],   generated c1 (newest) .. cN, or as given
//     refs: {"feature": 40},      a branch (or sha) of its own length; other refs 404
//     branches: 100 | [entries],  b001 .. bN, or as given
//     releases: 5 | [entries],    newest first, ids past 2^32
//     checks: {"<sha>": {"check_runs": [...], "runs_total": n,
//                        "statuses": [...], "statuses_total": n}},
//                        (null: GitHub does not know the commit; a listed
//                        commit without an entry has no checks)
//     answer: {"commits": SWITCH, "branches": ..., "releases": ..., "check-runs": ...,
//              "status": ..., "statuses": ...},
//     link: "wrong"               Link headers that disagree with the pages
//   }
//
// A SWITCH (or a list of them, answered in turn, the last repeated) is a
// status number (answered with GitHub's message), "rate_limit" (403 with
// x-ratelimit-remaining 0 and a reset a minute ahead), "retry_after" (429
// with Retry-After), "ok_200" (a status write answered 200, not 201),
// "too_large" (a body of 8 MiB and one byte), "unreadable" (the page's
// first element without its required keys), "slow" (two seconds late),
// "close" (the connection closed once the request is read), or an object
// that is the answer itself.

const api = 'https://api.github.test';
const web = 'https://github.test';

function hex40(text) {
  // A stable 40-digit id of a text (FNV-1a, five rounds).
  let out = '';
  for (let round = 0; out.length < 40; round++) {
    let h = 0x811c9dc5 ^ round;
    for (const c of text) {
      h ^= c.charCodeAt(0);
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    out += h.toString(16).padStart(8, '0');
  }
  return out.slice(0, 40);
}

// A GitHub account as the REST API shows it.
function user(login, id) {
  const u = `${api}/users/${login}`;
  return {
    login,
    id,
    node_id: 'U_' + id,
    avatar_url: `https://avatars.github.test/u/${id}`,
    gravatar_id: '',
    url: u,
    html_url: `${web}/${login}`,
    followers_url: `${u}/followers`,
    following_url: `${u}/following{/other_user}`,
    gists_url: `${u}/gists{/gist_id}`,
    starred_url: `${u}/starred{/owner}{/repo}`,
    subscriptions_url: `${u}/subscriptions`,
    organizations_url: `${u}/orgs`,
    repos_url: `${u}/repos`,
    events_url: `${u}/events{/privacy}`,
    received_events_url: `${u}/received_events`,
    type: 'User',
    site_admin: false,
  };
}

// A repository as lists of other things name it.
function minimalRepository(name) {
  const r = `${api}/repos/${name}`;
  const out = { id: 1, node_id: 'R_1', name: name.split('/')[1], full_name: name, owner: user(name.split('/')[0], 2) };
  Object.assign(out, { private: false, html_url: `${web}/${name}`, description: null, fork: false, url: r });
  for (const k of ['archive', 'assignees', 'blobs', 'branches', 'collaborators', 'comments', 'commits', 'compare', 'contents',
    'contributors', 'deployments', 'downloads', 'events', 'forks', 'git_commits', 'git_refs', 'git_tags', 'hooks',
    'issue_comment', 'issue_events', 'issues', 'keys', 'labels', 'languages', 'merges', 'milestones', 'notifications',
    'pulls', 'releases', 'stargazers', 'statuses', 'subscribers', 'subscription', 'tags', 'teams', 'trees']) {
    out[k + '_url'] = `${r}/${k}`;
  }
  return out;
}

const app = {
  id: 12,
  slug: 'ci',
  node_id: 'A_12',
  owner: user('o', 2),
  name: 'CI',
  description: null,
  external_url: 'https://ci.example.test',
  html_url: `${web}/apps/ci`,
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  permissions: { checks: 'write' },
  events: ['check_run'],
};

const at = (i) => new Date(Date.UTC(2026, 2, 1) - i * 60000).toISOString().replace('.000Z', 'Z');

function generatedCommits(name, ref, count) {
  const out = [];
  for (let i = 1; i <= count; i++) {
    const sha = hex40(`${name}:${ref}:${i}`);
    const parentSha = hex40(`${name}:${ref}:${i + 1}`);
    const parent = i < count ? [{ sha: parentSha, url: `${api}/repos/${name}/commits/${parentSha}`, html_url: `${web}/${name}/commit/${parentSha}` }] : [];
    out.push({
      sha,
      node_id: 'C_' + i,
      commit: {
        author: { name: 'Ada', email: 'ada@example.test', date: at(i) },
        committer: { name: 'Ada', email: 'ada@example.test', date: at(i) },
        message: `Commit ${i}\n\nThe body of commit ${i}.`,
        tree: { sha: hex40('tree' + i), url: `${api}/repos/${name}/git/trees/${hex40('tree' + i)}` },
        url: `${api}/repos/${name}/git/commits/${sha}`,
        comment_count: 0,
      },
      url: `${api}/repos/${name}/commits/${sha}`,
      html_url: `${web}/${name}/commit/${sha}`,
      comments_url: `${api}/repos/${name}/commits/${sha}/comments`,
      author: user('ada', 1),
      committer: user('ada', 1),
      parents: parent,
    });
  }
  return out;
}

function generatedBranches(name, count) {
  const out = [];
  for (let i = 1; i <= count; i++) {
    const branch = 'b' + String(i).padStart(3, '0');
    const sha = hex40(`${name}:${branch}`);
    out.push({ name: branch, commit: { sha, url: `${api}/repos/${name}/commits/${sha}` }, protected: i === 1 });
  }
  return out;
}

function generatedReleases(name, count) {
  const out = [];
  for (let i = 1; i <= count; i++) {
    const id = 4294967296 + i;
    const tag = `v1.${count - i}`;
    const r = `${api}/repos/${name}/releases/${id}`;
    out.push({
      id,
      node_id: 'RE_' + id,
      url: r,
      assets_url: `${r}/assets`,
      upload_url: `https://uploads.github.test/repos/${name}/releases/${id}/assets{?name,label}`,
      tarball_url: `${api}/repos/${name}/tarball/${tag}`,
      zipball_url: `${api}/repos/${name}/zipball/${tag}`,
      tag_name: tag,
      target_commitish: 'main',
      name: `Release 1.${count - i}`,
      draft: false,
      prerelease: false,
      created_at: at(i),
      published_at: at(i),
      author: user('ada', 1),
      assets: [],
      html_url: `${web}/${name}/releases/tag/${tag}`,
      body: 'Notes',
    });
  }
  return out;
}

function listOf(given, make) {
  if (Array.isArray(given)) return given;
  return make(typeof given === 'number' ? given : 0);
}

// The repository's lists, made once per scenario.
function repository(world, name) {
  const all = world.scenario.history || {};
  const r = all[name];
  if (!r) return null;
  const made = (world.state.made ||= new Map());
  if (!made.has(name)) {
    const refs = new Map();
    for (const [ref, count] of Object.entries(r.refs || {})) refs.set(ref, generatedCommits(name, ref, count));
    made.set(name, {
      commits: listOf(r.commits, (n) => generatedCommits(name, '', n)),
      refs,
      branches: listOf(r.branches, (n) => generatedBranches(name, n)),
      releases: listOf(r.releases, (n) => generatedReleases(name, n)),
    });
  }
  return { given: r, lists: made.get(name) };
}

// The switch for this kind of request, taking the next of a list.
function switchOf(world, given, kind) {
  const s = (given.answer || {})[kind];
  if (s === undefined) return undefined;
  if (!Array.isArray(s)) return s;
  const counts = (world.state.switches ||= new Map());
  const key = JSON.stringify([given, kind]);
  const n = counts.get(key) || 0;
  counts.set(key, n + 1);
  return s[Math.min(n, s.length - 1)];
}

const messages = {
  401: 'Bad credentials',
  403: 'Resource not accessible by integration',
  404: 'Not Found',
  409: 'Git Repository is empty.',
  410: 'Gone',
  422: 'Validation Failed',
  500: 'Server Error',
};

// The answer a switch stands for; `ok` is the answer without one.
function switched(world, s, ok) {
  if (s === undefined || s === null) return ok();
  if (typeof s === 'number') return { status: s, body: { message: messages[s] || 'scripted', documentation_url: 'https://docs.github.com/rest' } };
  if (typeof s === 'object') return s;
  switch (s) {
    case 'rate_limit':
      return {
        status: 403,
        headers: { 'x-ratelimit-remaining': '0', 'x-ratelimit-reset': String(world.nowSeconds() + 60) },
        body: { message: 'API rate limit exceeded' },
      };
    case 'retry_after':
      return { status: 429, headers: { 'retry-after': '120' }, body: { message: 'You have exceeded a secondary rate limit.' } };
    case 'too_large':
      return { status: 200, body_size: 8 * 1024 * 1024 + 1 };
    case 'slow':
      return { ...ok(), delay_ms: 2000 };
    case 'close':
      return { close: 'before_head' };
    case 'unreadable': {
      const a = ok();
      const body = Array.isArray(a.body) ? [{ unexpected: true }, ...a.body.slice(1)] : { unexpected: true };
      return { ...a, body };
    }
    default:
      return ok();
  }
}

// One GitHub page of a list with its Link header.
function paged(url, items, wrong) {
  const q = url.searchParams;
  const per = Math.min(100, Math.max(1, Number(q.get('per_page') || '30')));
  const page = Math.max(1, Number(q.get('page') || '1'));
  const last = Math.max(1, Math.ceil(items.length / per));
  const headers = {};
  const link = (n) => {
    const u = new URL(url.pathname + url.search, api);
    u.searchParams.set('page', String(wrong ? n + 7 : n));
    return `<${u.href}>`;
  };
  const rels = [];
  if (page < last || wrong) rels.push(`${link(page + 1)}; rel="next"`, `${link(last)}; rel="last"`);
  if (page > 1) rels.push(`${link(1)}; rel="first"`, `${link(page - 1)}; rel="prev"`);
  if (rels.length) headers.link = rels.join(', ');
  return { status: 200, body: items.slice((page - 1) * per, page * per), headers };
}

// One status as GitHub shows it.
function madeStatus(world, name, sha, id, given) {
  const when = new Date(world.nowSeconds() * 1000).toISOString().replace('.000Z', 'Z');
  return {
    url: `${api}/repos/${name}/statuses/${sha}`,
    avatar_url: 'https://avatars.github.test/u/12',
    id,
    node_id: 'SC_' + id,
    state: given.state,
    description: given.description ?? null,
    target_url: given.target_url ?? null,
    context: given.context,
    created_at: when,
    updated_at: when,
    creator: user('ci', 12),
  };
}

// The combined status of a ref: the scripted statuses, then the written
// ones, the newest of each context only (as GitHub combines them).
function combined(world, name, ref, given) {
  const scripted = (given.statuses || []).map((s, i) => ({ ...madeStatus(world, name, ref, i + 1000, s), ...s }));
  const written = ((world.state.written ||= new Map()).get(`${name}@${ref}`) || []).slice().reverse();
  const seen = new Set();
  const statuses = [];
  for (const s of [...written, ...scripted]) {
    if (seen.has(s.context)) continue;
    seen.add(s.context);
    statuses.push(s);
  }
  const states = statuses.map((s) => s.state);
  const state = states.includes('failure') || states.includes('error') ? 'failure' : states.includes('pending') || states.length === 0 ? 'pending' : 'success';
  return {
    state,
    statuses,
    sha: ref,
    total_count: given.statuses_total ?? statuses.length,
    repository: minimalRepository(name),
    commit_url: `${api}/repos/${name}/commits/${ref}`,
    url: `${api}/repos/${name}/commits/${ref}/status`,
  };
}

export function route(req, url, body, world) {
  const m = url.pathname.match(/^\/repos\/([^/]+)\/([^/]+)\/(commits|branches|releases|statuses\/([^/]+)|commits\/(.+)\/(check-runs|status))$/);
  if (!m) return null;
  const name = `${m[1]}/${m[2]}`;
  const repo = repository(world, name);
  if (!repo) return null;
  const { given, lists } = repo;
  const wrong = given.link === 'wrong';

  if (m[4] !== undefined) {
    if (req.method !== 'POST') return null;
    const sha = decodeURIComponent(m[4]);
    const s = switchOf(world, given, 'statuses');
    if (s === 'ok_200' || s === undefined) {
      let sent = {};
      try {
        sent = JSON.parse(body.toString('utf8'));
      } catch {
        return { status: 422, body: { message: 'Problems parsing JSON' } };
      }
      const written = (world.state.written ||= new Map());
      const key = `${name}@${sha}`;
      const made = madeStatus(world, name, sha, (world.state.nextStatus = (world.state.nextStatus || 0) + 1), sent);
      written.set(key, [...(written.get(key) || []), made]);
      return { status: s === 'ok_200' ? 200 : 201, body: made };
    }
    return switched(world, s, () => ({ status: 201, body: {} }));
  }
  if (req.method !== 'GET') return null;

  if (m[3] === 'commits') {
    const ref = url.searchParams.get('sha');
    let commits = lists.commits;
    if (ref !== null && ref !== '') {
      if (lists.refs.has(ref)) commits = lists.refs.get(ref);
      else if (!commits.some((c) => c.sha === ref) && !lists.branches.some((b) => b.name === ref)) {
        return switched(world, switchOf(world, given, 'commits'), () => ({ status: 404, body: { message: 'No commit found for SHA: ' + ref } }));
      }
    }
    return switched(world, switchOf(world, given, 'commits'), () => paged(url, commits, wrong));
  }
  if (m[3] === 'branches') return switched(world, switchOf(world, given, 'branches'), () => paged(url, lists.branches, wrong));
  if (m[3] === 'releases') return switched(world, switchOf(world, given, 'releases'), () => paged(url, lists.releases, wrong));

  const ref = decodeURIComponent(m[5]);
  const checks = (given.checks || {})[ref];
  const kind = m[6];
  const known = checks !== null && (checks || lists.commits.some((c) => c.sha === ref) || [...lists.refs.values()].some((l) => l.some((c) => c.sha === ref)));
  if (!known) {
    return switched(world, switchOf(world, given, kind), () => ({ status: 404, body: { message: 'No commit found for SHA: ' + ref } }));
  }
  const c = checks || {};
  if (kind === 'check-runs') {
    const runs = (c.check_runs || []).map((r, i) => ({
      id: i + 1,
      node_id: 'CR_' + (i + 1),
      head_sha: ref,
      external_id: '',
      url: `${api}/repos/${name}/check-runs/${i + 1}`,
      html_url: `${web}/${name}/runs/${i + 1}`,
      details_url: `https://ci.example.test/runs/${i + 1}`,
      status: 'completed',
      conclusion: null,
      started_at: at(1),
      completed_at: r.status && r.status !== 'completed' ? null : at(0),
      output: { title: null, summary: null, text: null, annotations_count: 0, annotations_url: `${api}/repos/${name}/check-runs/${i + 1}/annotations` },
      check_suite: { id: 1 },
      app,
      pull_requests: [],
      ...r,
    }));
    return switched(world, switchOf(world, given, kind), () => ({
      status: 200,
      body: { total_count: c.runs_total ?? runs.length, check_runs: runs.slice(0, 100) },
    }));
  }
  return switched(world, switchOf(world, given, kind), () => {
    const all = combined(world, name, ref, c);
    return { status: 200, body: { ...all, statuses: all.statuses.slice(0, 100) } };
  });
}
