// Switches of the stateful routes, scripted in scenario.switches: each
// {method, path, query?, times?, effect?, status?, headers?, body?, drop?,
// body_size?, delay_ms?, hold?, close?} matches requests by method and exact
// path (and exact query when given), for its first `times` matches (all
// without). A switch with `effect` true lets the route keep its change and
// answers the route's own answer with its members in `drop` left out and the
// switch's status, headers, body and the rest laid over it; without, the
// route changes nothing and the switch's answer stands alone.

export function switched(req, url, world) {
  const list = world.scenario.switches || [];
  const query = url.search.startsWith('?') ? url.search.slice(1) : url.search;
  for (let i = 0; i < list.length; i++) {
    const s = list[i];
    if ((s.method || 'GET') !== req.method || s.path !== url.pathname) continue;
    if (s.query !== undefined && s.query !== query) continue;
    const key = 'switch:' + i;
    const n = world.counters.get(key) || 0;
    if (typeof s.times === 'number' && n >= s.times) continue;
    world.counters.set(key, n + 1);
    return s;
  }
  return null;
}

const answerKeys = ['status', 'headers', 'body', 'body_size', 'delay_ms', 'hold', 'close'];

// The switch's own answer, or the route's answer changed by it.
export function apply(s, own) {
  if (!s.effect) {
    const out = { status: s.status || 200, body: s.body ?? { message: 'switched' } };
    for (const k of answerKeys) if (s[k] !== undefined) out[k] = s[k];
    return out;
  }
  const out = { ...own };
  if (Array.isArray(s.drop) && out.body && typeof out.body === 'object') {
    out.body = { ...out.body };
    for (const k of s.drop) delete out.body[k];
  }
  for (const k of answerKeys) if (s[k] !== undefined) out[k] = s[k];
  return out;
}

// Runs the route's `act` unless a switch without effect stands in for it.
export function switchable(req, url, world, act) {
  const s = switched(req, url, world);
  if (s && !s.effect) return apply(s, null);
  const own = act();
  if (!own) return null;
  return s ? apply(s, own) : own;
}
