// Two graphql-ws subscribers of sessionChanged on one hub, and a builder
// token's refused one. Reads {"port", "token", "builder", "device"} on
// standard input; starts and ends sessions over HTTP until both subscribers
// see the changes, then one last session, and prints one JSON line with
// every change each subscriber got (session id and end reason, in order),
// the id of that last session, and what the builder's subscription got.
//
//   node changes_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const http = `http://127.0.0.1:${input.port}/graphql`;
const seen = { first: [], second: [], builder: [], errors: [] };
let wake = () => {};

function finish(out) {
  console.log(JSON.stringify(out));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true, ...seen }), 25000).unref();

async function call(query, variables) {
  const res = await fetch(http, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${input.token}` },
    body: JSON.stringify({ query, variables }),
  });
  return res.json();
}
const start = () =>
  call(
    'mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId } }',
    { i: { deviceId: input.device, protocol: 'SSH', display: { widthPx: 800, heightPx: 600 } } },
  );
const end = (id) => call('mutation($id: ID!) { endSession(id: $id) { id } }', { id });

function until(done, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(done()), ms);
    wake = () => {
      if (done()) {
        clearTimeout(timer);
        resolve(true);
      }
    };
    wake();
  });
}

function client(token) {
  return createClient({
    url: `ws://127.0.0.1:${input.port}/graphql`,
    webSocketImpl: WebSocket,
    connectionParams: { authorization: `Bearer ${token}` },
    retryAttempts: 0,
  });
}
const query = 'subscription { sessionChanged { session { id endReason } } }';
const operator = client(input.token);
for (const key of ['first', 'second']) {
  operator.subscribe(
    { query },
    {
      next: (r) => {
        const s = r?.data?.sessionChanged?.session;
        seen[key].push(s ? [s.id, s.endReason] : r);
        wake();
      },
      error: (e) => seen.errors.push(e?.message ?? JSON.stringify(e)),
      complete: () => {},
    },
  );
}
const builder = client(input.builder);
builder.subscribe(
  { query },
  {
    next: (r) => seen.builder.push(r),
    error: (e) => seen.builder.push({ error: Array.isArray(e) ? e : e?.message ?? String(e) }),
    complete: () => seen.builder.push('complete'),
  },
);

// The subscriptions join the registry a moment after the subscribe messages.
let live = false;
for (let round = 0; round < 8 && !live; round++) {
  const started = await start();
  const id = started?.data?.startSession?.sessionId;
  if (!id) finish({ start: started });
  live = await until(
    () => seen.first.some((c) => c[0] === id) && seen.second.some((c) => c[0] === id),
    2000,
  );
  await end(id);
}
const last = (await start())?.data?.startSession?.sessionId;
await end(last);
const both = (key) => seen[key].filter((c) => c[0] === last).length === 2;
await until(() => both('first') && both('second'), 5000);
await operator.dispose();
await builder.dispose();
finish({ live, last, first: seen.first, second: seen.second, builder: seen.builder, errors: seen.errors });
