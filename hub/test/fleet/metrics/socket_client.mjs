// A graphql-ws client of the metricsAdded stream. Follows it on one socket
// for every device, for one device named in upper case and without hyphens,
// and with an id that is none; on a builder token's socket once more. Prints
// one JSON line with what each subscription received once every device was
// seen and both refusals completed.
//
//   node socket_client.mjs PEERS_DIR PORT
import { createRequire } from 'node:module';

const [peers, port] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');
const url = `ws://127.0.0.1:${port}/graphql`;
const seen = { all: [], upper: [], plain: [], bad: [], builder: [], badDone: false, builderDone: false };

function finish(extra = {}) {
  console.log(JSON.stringify({ ...seen, ...extra }));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true }), 20000).unref();

const devices = (list) => new Set(list.map((m) => m.deviceId));
function check() {
  const all = devices(seen.all);
  if (all.size >= 2 && seen.upper.length >= 2 && seen.plain.length >= 2 && seen.badDone && seen.builderDone) finish();
}

const client = (token) =>
  createClient({ url, webSocketImpl: WebSocket, retryAttempts: 0, connectionParams: { authorization: `Bearer ${token}` } });

function follow(c, args, into, done) {
  c.subscribe(
    { query: `subscription { metricsAdded${args} { deviceId at samples { kind label value } } }` },
    {
      next: (r) => {
        if (r.errors) into.push({ errors: r.errors.map((e) => ({ message: e.message, extensions: e.extensions })) });
        else into.push(r.data.metricsAdded);
        check();
      },
      error: (e) => {
        // An array of GraphQL errors, a close event, or an Error.
        if (Array.isArray(e)) into.push({ errors: e.map((x) => ({ message: x.message, extensions: x.extensions })) });
        else if (typeof e?.code === 'number') into.push({ close: e.code, reason: e.reason });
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

const operator = client('login');
follow(operator, '', seen.all);
follow(operator, '(deviceId: "01900000-0000-7000-8000-0000000000D1")', seen.upper);
follow(operator, '(deviceId: "019000000000700080000000000000d1")', seen.plain);
follow(operator, '(deviceId: "abc")', seen.bad, () => (seen.badDone = true));
follow(client('builder'), '', seen.builder, () => (seen.builderDone = true));
