// A graphql-ws client that subscribes once per case and keeps what the first
// answer of each was: its errors, the data of its first item, or that it
// completed. Prints one JSON line with the answers in the cases' order.
//
//   node reach_client.mjs PEERS_DIR PORT CASES
// CASES is a JSON array of {"token": ..., "query": ...}.
import { createRequire } from 'node:module';

const [peers, port, text] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');
const url = `ws://127.0.0.1:${port}/graphql`;
const cases = JSON.parse(text);
const seen = cases.map(() => null);

function finish(extra = {}) {
  console.log(JSON.stringify({ answers: seen, ...extra }));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true }), 20000).unref();

const errors = (list) => list.map((e) => ({ message: e.message, extensions: e.extensions }));
const settle = (i, answer) => {
  if (seen[i] === null) seen[i] = answer;
  if (seen.every((s) => s !== null)) finish();
};

cases.forEach((c, i) => {
  const client = createClient({
    url,
    webSocketImpl: WebSocket,
    retryAttempts: 0,
    connectionParams: { authorization: `Bearer ${c.token}` },
  });
  client.subscribe({ query: c.query }, {
    next: (r) => settle(i, r.errors ? { errors: errors(r.errors) } : { data: r.data }),
    error: (e) => settle(i, Array.isArray(e) ? { errors: errors(e) } : { error: String(e?.message ?? e) }),
    complete: () => settle(i, { complete: true }),
  });
});
