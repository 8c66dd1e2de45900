// A signed-in graphql-ws client of the hub's live event feed. Reads
// {"port", "username", "password"} on standard input, signs in over HTTP,
// holds two eventAdded subscriptions on one socket (one from WARNING up, one
// without a threshold) and signs in, once rightly and once with an unknown
// name, until both feeds have pushed something. Then it signs in the same
// two ways once more and prints one JSON line: what each feed pushed in that
// last round (both were live for all of it), every severity the WARNING feed
// ever pushed, and any error.
//
//   node feed_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const http = `http://127.0.0.1:${input.port}/graphql`;
const seen = { serious: [], all: [], errors: [] };
let wake = () => {};

function finish(out) {
  console.log(JSON.stringify(out));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true, ...seen }), 20000).unref();

async function signIn(username) {
  const res = await fetch(http, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      query: 'mutation($i: LoginInput!) { login(input: $i) { token } }',
      variables: { i: { username, password: input.password } },
    }),
  });
  return res.json();
}

// Resolves once `done()` holds after a pushed result, or at the deadline.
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

const first = await signIn(input.username);
const token = first?.data?.login?.token;
if (!token) finish({ signIn: first });

const client = createClient({
  url: `ws://127.0.0.1:${input.port}/graphql`,
  webSocketImpl: WebSocket,
  connectionParams: { authorization: `Bearer ${token}` },
  retryAttempts: 0,
});
function follow(key, query) {
  client.subscribe(
    { query },
    {
      next: (result) => {
        seen[key].push(result);
        wake();
      },
      error: (e) => seen.errors.push(e?.message ?? JSON.stringify(e)),
      complete: () => {},
    },
  );
}
const selection = '{ severity source message }';
follow('serious', `subscription { eventAdded(minSeverity: WARNING) ${selection} }`);
follow('all', `subscription { eventAdded ${selection} }`);

// The feeds join the bus a moment after the subscribe messages arrive; at
// most three rounds, so that the failures stay under the throttle's five.
let live = false;
for (let round = 0; round < 3 && !live; round++) {
  await signIn(input.username);
  await signIn('nobody');
  live = await until(() => seen.serious.length > 0 && seen.all.length > 0, 3000);
}
const s0 = seen.serious.length;
const a0 = seen.all.length;
await signIn(input.username);
await signIn('nobody');
await until(() => seen.serious.length >= s0 + 1 && seen.all.length >= a0 + 2, 5000);
await client.dispose();
finish({
  live,
  serious: seen.serious.slice(s0),
  all: seen.all.slice(a0),
  seriousEver: seen.serious.map((r) => r?.data?.eventAdded?.severity ?? null),
  errors: seen.errors,
});
