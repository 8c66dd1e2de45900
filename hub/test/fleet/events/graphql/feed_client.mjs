// A signed-in graphql-ws client of the hub's live event feed. Reads
// {"port", "username", "password"} on standard input, signs in over HTTP,
// holds two eventAdded subscriptions on one socket (one from WARNING up, one
// without a threshold) and signs in, once rightly and once with an unknown
// name, until both feeds have pushed something. Then it signs in the same
// two ways once more from 127.0.0.9, which names that last round in its
// failure message, and prints one JSON line: everything each feed pushed,
// whether both were live before the last round, and any error. Each round
// comes from an address of its own, so that the feeds' late arrivals from an
// earlier round cannot be taken for the last round's.
//
//   node feed_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';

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

// One sign-in over HTTP from the loopback address `from`.
function signIn(username, from) {
  const body = JSON.stringify({
    query: 'mutation($i: LoginInput!) { login(input: $i) { token } }',
    variables: { i: { username, password: input.password } },
  });
  return new Promise((resolve) => {
    const req = request(
      http,
      { method: 'POST', localAddress: from, headers: { 'content-type': 'application/json' } },
      (res) => {
        let text = '';
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => {
          try {
            resolve(JSON.parse(text));
          } catch {
            resolve({ unreadable: text });
          }
        });
      },
    );
    req.on('error', (e) => resolve({ failed: e.message }));
    req.end(body);
  });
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

const first = await signIn(input.username, '127.0.0.1');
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

// The feeds join the bus a moment after the subscribe messages arrive.
let live = false;
for (let round = 2; round < 6 && !live; round++) {
  const from = `127.0.0.${round}`;
  await signIn(input.username, from);
  await signIn('nobody', from);
  live = await until(() => seen.serious.length > 0 && seen.all.length > 0, 3000);
}
const last = (feed) =>
  feed.some((r) => r?.data?.eventAdded?.message?.endsWith(' from 127.0.0.9.'));
await signIn(input.username, '127.0.0.9');
await signIn('nobody', '127.0.0.9');
await until(() => last(seen.serious) && last(seen.all), 5000);
await client.dispose();
finish({ live, serious: seen.serious, all: seen.all, errors: seen.errors });
