// A real WebSocket client for the hub's GraphQL socket tests. Runs one
// scenario against ws://127.0.0.1:PORT/graphql and prints one JSON line with
// what the client saw: the HTTP status of a refused upgrade, the selected
// subprotocol, the messages received and the close code and reason.
//
//   node socket_client.mjs PEERS_DIR PORT SCENARIO
import { createRequire } from 'node:module';

const [peers, port, scenario] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');
const url = `ws://127.0.0.1:${port}/graphql`;
const good = { type: 'connection_init', payload: { authorization: 'Bearer good-token' } };
const seen = { messages: [] };

function done() {
  console.log(JSON.stringify(seen));
  process.exit(0);
}
setTimeout(() => { seen.timeout = true; done(); }, 20000).unref();

function open(protocols, headers = {}) {
  const ws = new WebSocket(url, protocols, { headers });
  ws.on('unexpected-response', (req, res) => {
    let body = '';
    res.on('data', (c) => (body += c));
    res.on('end', () => { seen.status = res.statusCode; seen.body = body; done(); });
  });
  ws.on('upgrade', (res) => (seen.status = res.statusCode));
  ws.on('open', () => (seen.protocol = ws.protocol));
  ws.on('close', (code, reason) => { seen.code = code; seen.reason = reason.toString(); done(); });
  ws.on('error', (e) => (seen.error = String(e.message)));
  return ws;
}

// Sends the steps in order; a step waits for a message of the given type
// first when it names one.
function script(ws, steps) {
  let i = 0;
  const next = () => {
    while (i < steps.length && !steps[i].await) ws.send(encode(steps[i++].send));
  };
  ws.on('message', (data) => {
    const text = data.toString();
    let type;
    try { type = JSON.parse(text).type; } catch { type = '?'; }
    seen.messages.push(type);
    if (i < steps.length && steps[i].await === type) {
      i++;
      next();
    }
  });
  ws.on('open', next);
}
const encode = (m) => (typeof m === 'string' ? m : JSON.stringify(m));
const sub = (id, query = 'subscription { waiting }') => ({ id, type: 'subscribe', payload: { query } });

const scenarios = {
  'other-subprotocol': () => open(['graphql-ws']),
  'no-subprotocol': () => open([]),
  'among-others': () => script(open(['chat', 'graphql-transport-ws']), [{ send: good },
    { await: 'connection_ack' }, { send: sub('1', '{ hello }') }, { await: 'complete' },
    { send: 'close-me' }]),
  'no-init': () => open(['graphql-transport-ws']),
  'second-init': () => script(open(['graphql-transport-ws']), [{ send: good },
    { await: 'connection_ack' }, { send: good }]),
  'subscribe-first': () => script(open(['graphql-transport-ws']), [{ send: sub('1') }]),
  'not-json': () => script(open(['graphql-transport-ws']), [{ send: 'hello' }]),
  'largest-message': () => script(open(['graphql-transport-ws']), [{ send: 'x'.repeat(65536) }]),
  'too-large': () => script(open(['graphql-transport-ws']), [{ send: 'x'.repeat(65537) }]),
  'unknown-token': () => script(open(['graphql-transport-ws']),
    [{ send: { type: 'connection_init', payload: { authorization: 'Bearer nobody' } } }]),
  'not-bearer': () => script(open(['graphql-transport-ws']),
    [{ send: { type: 'connection_init', payload: { authorization: 'Basic good-token' } } }]),
  'lower-case-bearer': () => script(open(['graphql-transport-ws']),
    [{ send: { type: 'connection_init', payload: { authorization: 'bearer good-token' } } },
     { await: 'connection_ack' }, { send: 'close-me' }]),
  'duplicate-id': () => script(open(['graphql-transport-ws']), [{ send: good },
    { await: 'connection_ack' }, { send: sub('1') }, { send: sub('1') }]),
  'reuse-after-complete': () => script(open(['graphql-transport-ws']), [{ send: good },
    { await: 'connection_ack' }, { send: sub('1', 'subscription { ticks(count: 1) }') },
    { await: 'complete' }, { send: sub('1', 'subscription { ticks(count: 1) }') },
    { await: 'complete' }, { send: 'close-me' }]),
  'operations': () => {
    const steps = [{ send: good }, { await: 'connection_ack' }];
    for (let n = 1; n <= 32; n++) steps.push({ send: sub(String(n)) });
    // Completing one makes room for one more; the one after that is too many.
    steps.push({ send: { id: '1', type: 'complete' } }, { send: sub('33') },
      { send: { type: 'ping' } }, { await: 'pong' }, { send: sub('34') });
    script(open(['graphql-transport-ws']), steps);
  },
  'graphql-ws-client': async () => {
    const client = createClient({ url, webSocketImpl: WebSocket, retryAttempts: 0, lazy: true,
      connectionParams: { authorization: 'Bearer good-token' } });
    const results = [];
    await new Promise((resolve, reject) => client.subscribe({ query: '{ hello caller }' },
      { next: (r) => results.push(r.data), error: reject, complete: resolve }));
    await new Promise((resolve, reject) => client.subscribe(
      { query: 'subscription { ticks(count: 3) }' },
      { next: (r) => results.push(r.data.ticks), error: reject, complete: resolve }));
    seen.results = results;
    await client.dispose();
    done();
  },
};

if (scenario.startsWith('token:')) {
  // Signs in with the named token and waits for whatever ends the connection.
  script(open(['graphql-transport-ws']), [{ send: { type: 'connection_init',
    payload: { authorization: 'Bearer ' + scenario.slice(6) } } }]);
} else {
  scenarios[scenario]();
}
