// A graphql-ws client of the vpnChanged stream: follows it under an alias
// with a login token until one picture arrives, and once more with a
// builder token, whose only message is its refusal. Prints one JSON line.
//
//   node socket_client.mjs PEERS_DIR PORT
import { createRequire } from 'node:module';

const [peers, port] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');
const url = `ws://127.0.0.1:${port}/graphql`;
const seen = { pictures: [], builder: [], builderDone: false };

function finish(extra = {}) {
  console.log(JSON.stringify({ ...seen, ...extra }));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true }), 20000).unref();

function check() {
  if (seen.pictures.length >= 1 && seen.builderDone) finish();
}

const client = (token) =>
  createClient({ url, webSocketImpl: WebSocket, retryAttempts: 0, connectionParams: { authorization: `Bearer ${token}` } });

function follow(c, into, done) {
  c.subscribe(
    { query: 'subscription { picture: vpnChanged { readAt fresh hub { name } } }' },
    {
      next: (r) => {
        into.push(r.errors ? { errors: r.errors.map((e) => ({ message: e.message, extensions: e.extensions })) } : r.data);
        check();
      },
      error: (e) => {
        if (Array.isArray(e)) into.push({ errors: e.map((x) => ({ message: x.message, extensions: x.extensions })) });
        else into.push({ error: String(e?.message ?? e) });
        done?.();
        check();
      },
      complete: () => {
        done?.();
        check();
      },
    },
  );
}

follow(client('login'), seen.pictures);
follow(client('builder'), seen.builder, () => (seen.builderDone = true));
