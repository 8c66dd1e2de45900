// GitHub Actions as the stand-in keeps it: a repository's workflows, its
// runs newest first and each run's jobs, changed as GitHub changes them (a
// rerun queues attempt n+1, a cancel ends the run cancelled, a dispatch adds
// a queued run). Made from scenario.actions, one entry per full name:
//
//   "o/r": {
//     "workflows": [{"id": 7, "name": "CI", "path": ".github/workflows/ci.yml",
//                    "state": "active", "inputs": ["env"]}]   or {"count": 130},
//     "runs": [{"id": 5, "status": "completed", ...}]            or {"count": 237,
//              "each": {...}, "branches": ["main", "dev"]},
//     "jobs": {"5": {"total_count": 3, "jobs": [...]}},
//     "branches": ["main"]          the refs a dispatch may name
//   }
//
// A run or workflow gets GitHub's other members with plain values; a member
// given as null stays null and the names in "omit" are left out. A run's
// jobs, unless scripted, are one job in the run's own state.
//
// scenario.actions_switches replaces answers: [{"method", "path", "query"
// (optional, exact), "from" (the n-th matching request on, 1 unless told),
// "times" (how many, all unless told), "apply" (true: the change is still
// made), "answer": {status, body, headers, delay_ms, close, body_size}}].
// Filtered run listings end after 1,000 runs, as GitHub's do.

const statuses = ['queued', 'in_progress', 'completed', 'waiting', 'requested', 'pending'];

function iso(seconds) {
  return new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');
}

function sha(n) {
  return (BigInt(n) * 2654435761n).toString(16).padStart(40, 'a').slice(-40);
}

function shaped(defaults, given) {
  const out = { ...defaults, ...given };
  for (const name of given.omit || []) delete out[name];
  delete out.omit;
  return out;
}

function workflowOf(name, w) {
  const path = w.path || `.github/workflows/w${w.id}.yml`;
  return shaped(
    {
      id: w.id,
      node_id: 'W_' + w.id,
      name: 'Workflow ' + w.id,
      path,
      state: 'active',
      created_at: '2026-01-01T00:00:00Z',
      updated_at: '2026-01-01T00:00:00Z',
      url: `https://api.github.test/repos/${name}/actions/workflows/${w.id}`,
      html_url: `https://github.test/${name}/blob/main/${path}`,
      badge_url: `https://github.test/${name}/workflows/badge.svg`,
    },
    w,
  );
}

function runOf(name, r, workflows, now) {
  const id = r.id;
  return shaped(
    {
      id,
      name: 'CI',
      node_id: 'WFR_' + id,
      head_branch: 'main',
      head_sha: sha(id),
      path: '.github/workflows/ci.yml',
      display_title: 'Commit ' + id,
      run_number: Number(BigInt(id) % 100000n) + 1,
      event: 'push',
      status: 'completed',
      conclusion: 'success',
      workflow_id: workflows.length ? workflows[0].id : 1,
      url: `https://api.github.test/repos/${name}/actions/runs/${id}`,
      html_url: `https://github.test/${name}/actions/runs/${id}`,
      created_at: iso(now - 3600),
      updated_at: iso(now - 3000),
      run_attempt: 1,
      run_started_at: iso(now - 3600),
      actor: { login: 'octo', id: 6000 },
      head_commit: { id: sha(id), message: 'Commit ' + id + '\n\nIts body.' },
      repository: { id: 1, full_name: name },
      head_repository: { id: 1, full_name: name },
    },
    r,
  );
}

// The repository's state, made from the scenario the first time it is asked.
function repository(world, name) {
  world.state.repos = world.state.repos || new Map();
  if (world.state.repos.has(name)) return world.state.repos.get(name);
  const given = ((world.scenario.actions || {})[name]);
  if (!given) return null;
  const now = world.nowSeconds();
  let workflows = [];
  if (Array.isArray(given.workflows)) workflows = given.workflows.map((w) => workflowOf(name, w));
  else if (given.workflows && given.workflows.count) {
    for (let i = 1; i <= given.workflows.count; i++) {
      workflows.push(workflowOf(name, { id: 100 + i, name: 'Workflow ' + String(i).padStart(3, '0') }));
    }
  }
  let runs = [];
  if (Array.isArray(given.runs)) runs = given.runs.map((r) => runOf(name, r, workflows, now));
  else if (given.runs && given.runs.count) {
    const branches = given.runs.branches || ['main'];
    for (let i = given.runs.count; i >= 1; i--) {
      const each = given.runs.each || {};
      runs.push(runOf(name, { id: 9000000000 + i, head_branch: branches[i % branches.length], ...each }, workflows, now));
    }
  }
  const jobs = new Map(Object.entries(given.jobs || {}));
  const state = { workflows, runs, jobs, branches: given.branches || ['main'] };
  world.state.repos.set(name, state);
  return state;
}

// The switch that replaces this request's answer, if any.
function switched(req, url, world) {
  const list = world.scenario.actions_switches || [];
  const query = url.search.startsWith('?') ? url.search.slice(1) : url.search;
  world.state.seen = world.state.seen || new Map();
  for (let i = 0; i < list.length; i++) {
    const s = list[i];
    if ((s.method || 'GET') !== req.method || s.path !== url.pathname) continue;
    if (s.query !== undefined && s.query !== query) continue;
    const n = (world.state.seen.get(i) || 0) + 1;
    world.state.seen.set(i, n);
    const from = s.from || 1;
    if (n < from) continue;
    if (s.times !== undefined && n >= from + s.times) continue;
    return s;
  }
  return null;
}

function page(items, url) {
  const per = Math.min(100, Number(url.searchParams.get('per_page') || '30'));
  const p = Math.max(1, Number(url.searchParams.get('page') || '1'));
  return items.slice((p - 1) * per, p * per);
}

function jobsOf(state, run) {
  const scripted = state.jobs.get(String(run.id));
  if (scripted) return scripted;
  const done = run.status === 'completed';
  return {
    total_count: 1,
    jobs: [{ id: Number(BigInt(run.id) % 1000000000n) * 10 + 1, run_id: run.id, name: 'build',
      status: run.status, conclusion: done ? run.conclusion : null }],
  };
}

const notFound = { status: 404, body: { message: 'Not Found' } };

// A change GitHub makes to a run: the answer, and what it does to the run.
function rerun(run, failedOnly, now) {
  if (run.status !== 'completed') return { answer: { status: 403, body: { message: 'This workflow is already running' } } };
  if (failedOnly && !['failure', 'cancelled', 'timed_out'].includes(run.conclusion)) {
    return { answer: { status: 403, body: { message: 'There are no failed jobs to re-run' } } };
  }
  return {
    answer: { status: 201, body: {} },
    apply: () => {
      run.status = 'queued';
      run.conclusion = null;
      run.run_attempt = (run.run_attempt || 1) + 1;
      run.updated_at = iso(now);
      run.run_started_at = iso(now);
    },
  };
}

function cancel(run, now) {
  if (run.status === 'completed') {
    return { answer: { status: 409, body: { message: 'Cannot cancel a workflow run that is completed.' } } };
  }
  return {
    answer: { status: 202, body: {} },
    apply: () => {
      run.status = 'completed';
      run.conclusion = 'cancelled';
      run.updated_at = iso(now);
    },
  };
}

function dispatch(name, state, workflowKey, body, now) {
  const workflow = state.workflows.find(
    (w) => String(w.id) === workflowKey || w.path.split('/').pop() === workflowKey,
  );
  if (!workflow) return { answer: notFound };
  let asked;
  try {
    asked = JSON.parse(body.toString('utf8'));
  } catch {
    return { answer: { status: 400, body: { message: 'Problems parsing JSON' } } };
  }
  if (workflow.state !== 'active') return { answer: { status: 422, body: { message: 'Workflow is disabled' } } };
  if (typeof asked.ref !== 'string' || !state.branches.includes(asked.ref)) {
    return { answer: { status: 422, body: { message: 'No ref found for: ' + asked.ref } } };
  }
  const declared = workflow.inputs || [];
  const unexpected = Object.keys(asked.inputs || {}).filter((k) => !declared.includes(k));
  if (unexpected.length) {
    return { answer: { status: 422, body: { message: 'Unexpected inputs provided: ' + JSON.stringify(unexpected) } } };
  }
  return {
    answer: { status: 204 },
    apply: () => {
      const id = state.runs.reduce((m, r) => (BigInt(r.id) > m ? BigInt(r.id) : m), 0n) + 1n;
      state.runs.unshift(
        runOf(name, { id: Number(id), workflow_id: workflow.id, name: workflow.name, event: 'workflow_dispatch',
          head_branch: asked.ref, status: 'queued', conclusion: null, path: workflow.path,
          created_at: iso(now), updated_at: iso(now), run_started_at: iso(now) }, state.workflows, now),
      );
    },
  };
}

export function route(req, url, body, world) {
  const m = url.pathname.match(/^\/repos\/([^/]+)\/([^/]+)\/actions\/(.+)$/);
  if (!m) return null;
  const name = m[1] + '/' + m[2];
  const rest = m[3];
  const state = repository(world, name);
  if (!state) return null;
  const now = world.nowSeconds();
  const s = switched(req, url, world);
  if (s && !s.apply) return s.answer;

  let made = null; // { answer, apply }
  let one;
  if (req.method === 'GET' && rest === 'workflows') {
    made = { answer: { status: 200, body: { total_count: state.workflows.length, workflows: page(state.workflows, url) } } };
  } else if (req.method === 'GET' && rest === 'runs') {
    const branch = url.searchParams.get('branch');
    const status = url.searchParams.get('status');
    let runs = state.runs;
    if (branch !== null) runs = runs.filter((r) => r.head_branch === branch);
    if (status !== null) {
      runs = runs.filter((r) => (statuses.includes(status) ? r.status === status : r.conclusion === status));
    }
    const total = runs.length;
    if (branch !== null || status !== null) runs = runs.slice(0, 1000);
    made = { answer: { status: 200, body: { total_count: total, workflow_runs: page(runs, url) } } };
  } else if ((one = rest.match(/^runs\/([0-9]+)(\/jobs|\/rerun|\/rerun-failed-jobs|\/cancel)?$/))) {
    const run = state.runs.find((r) => String(r.id) === one[1]);
    const what = one[2] || '';
    if (!run) made = { answer: notFound };
    else if (req.method === 'GET' && what === '') made = { answer: { status: 200, body: run } };
    else if (req.method === 'GET' && what === '/jobs') {
      const jobs = jobsOf(state, run);
      made = { answer: { status: 200, body: { total_count: jobs.total_count, jobs: page(jobs.jobs, url) } } };
    } else if (req.method === 'POST' && what === '/rerun') made = rerun(run, false, now);
    else if (req.method === 'POST' && what === '/rerun-failed-jobs') made = rerun(run, true, now);
    else if (req.method === 'POST' && what === '/cancel') made = cancel(run, now);
  } else if ((one = rest.match(/^workflows\/([^/]+)\/dispatches$/)) && req.method === 'POST') {
    made = dispatch(name, state, decodeURIComponent(one[1]), body, now);
  }
  if (!made) return null;
  if (made.apply) made.apply();
  return s ? s.answer : made.answer;
}
