// A graphql-ws client of the built hub's heartbeat feed. Reads {"port",
// "token", "deviceId"} on standard input, adds a push check over HTTP, then
// holds four heartbeatAdded subscriptions on one socket: by the check's id
// in upper case, under an alias by the device, by another check, and by an
// id that is none. curl pushes to the check's path until the first two have
// each seen a push, then pushes "last" and "after" once each. Then a read
// key follows the check on a socket of its own until a push reaches it, and
// the operator revokes the key. Prints one JSON line with what each
// subscription received, whether the refused one completed, and how the
// read key's socket was closed.
//
//   node beats_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const base = `http://127.0.0.1:${input.port}`;
const seen = { byCheck: [], byDevice: [], other: [], refused: [], refusedDone: false };
let wake = () => {};

function finish(out) {
  console.log(JSON.stringify(out));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true, ...seen }), 45000).unref();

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

async function call(query, variables) {
  const res = await fetch(`${base}/graphql`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${input.token}` },
    body: JSON.stringify({ query, variables }),
  });
  return res.json();
}

const created = await call(
  'mutation($d: ID!) { createCheck(input: {deviceId: $d, name: "beat", config: {push: true}}) ' +
    '{ id config { ... on PushConfig { pushPath } } } }',
  { d: input.deviceId },
);
const check = created?.data?.createCheck;
if (!check?.config?.pushPath) finish({ create: created });

const socket = (token) =>
  createClient({
    url: `ws://127.0.0.1:${input.port}/graphql`,
    webSocketImpl: WebSocket,
    connectionParams: { authorization: `Bearer ${token}` },
    retryAttempts: 0,
  });
const client = socket(input.token);

function follow(query, into, done) {
  client.subscribe(
    { query },
    {
      next: (value) => {
        into.push(value);
        wake();
      },
      error: (error) => {
        into.push({ error: Array.isArray(error) ? error : String(error?.message ?? error) });
        wake();
      },
      complete: () => done && done(),
    },
  );
}

follow(
  `subscription { heartbeatAdded(checkId: "${check.id.toUpperCase()}") { checkId deviceId heartbeat { status message } } }`,
  seen.byCheck,
);
follow(
  `subscription { mine: heartbeatAdded(deviceId: "${input.deviceId}") { checkId heartbeat { message } } }`,
  seen.byDevice,
);
follow(
  'subscription { heartbeatAdded(checkId: "01900000-0000-7000-8000-000000000000") { checkId } }',
  seen.other,
);
follow('subscription { heartbeatAdded(checkId: "x") { checkId } }', seen.refused, () => {
  seen.refusedDone = true;
  wake();
});

const url = `${base}${check.config.pushPath}`;
const push = (msg) => execFileSync('curl', ['-s', '-o', '/dev/null', `${url}?msg=${msg}`]);
const message = (item) =>
  item?.data?.heartbeatAdded?.heartbeat?.message ?? item?.data?.mine?.heartbeat?.message;
const got = (list, msg) => list.some((item) => message(item) === msg);

// The subscriptions join the bus a moment after their subscribe messages.
let live = false;
for (let round = 0; round < 20 && !live; round++) {
  push(`warm-${round}`);
  live = await until(() => seen.byCheck.length > 0 && seen.byDevice.length > 0, 500);
}
push('last');
push('after');
// A stream keeps the bus's order: once "after" is in, any repeat of "last" is too.
await until(() => got(seen.byCheck, 'after') && got(seen.byDevice, 'after') && seen.refusedDone, 10000);
await client.dispose();

// A read key may follow the feed; revoking the key closes its socket.
const expiresAt = new Date(Date.now() + 86400000).toISOString();
const made = await call(
  'mutation($i: ApiKeyInput!) { createApiKey(input: $i) { secret key { id } } }',
  { i: { name: 'dashboard', scope: 'READ', madeFor: 'USER', expiresAt } },
);
const key = made?.data?.createApiKey;
if (!key?.secret) finish({ key: made });
const reader = socket(key.secret);
const keyed = { beats: [], close: null };
reader.on('closed', (event) => {
  keyed.close = { code: event?.code, reason: event?.reason };
  wake();
});
reader.subscribe(
  { query: `subscription { heartbeatAdded(checkId: "${check.id}") { heartbeat { message } } }` },
  {
    next: (value) => {
      keyed.beats.push(value?.data?.heartbeatAdded?.heartbeat?.message ?? value);
      wake();
    },
    error: () => wake(),
    complete: () => {},
  },
);
let reading = false;
for (let round = 0; round < 20 && !reading; round++) {
  push(`key-${round}`);
  reading = await until(() => keyed.beats.length > 0, 500);
}
const revoked = await call('mutation($id: ID!) { revokeApiKey(id: $id) }', { id: key.key.id });
// The socket's token watch looks again every 15 s.
await until(() => keyed.close !== null, 20000);
finish({ live, checkId: check.id, ...seen, reading, revoked, keyed });
