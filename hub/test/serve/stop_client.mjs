// Two real WebSocket clients on the hub's GraphQL socket while it stops: one
// signed in with a live subscription, one still in its sign-in window. Prints
// "ready" once both are in place, then, when both have closed, one JSON line
// with the messages and the close code and reason each saw.
//
//   node stop_client.mjs PEERS_DIR PORT TOKEN
import { createRequire } from 'node:module';

const [peers, port, token] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const url = `ws://127.0.0.1:${port}/graphql`;
const seen = { subscribed: { messages: [] }, waiting: { messages: [] } };
let open = 2;
let ready = 0;

function finish() {
  console.log(JSON.stringify(seen));
  process.exit(0);
}
setTimeout(() => { seen.timeout = true; finish(); }, 30000).unref();

function connect(name, onOpen, onMessage) {
  const ws = new WebSocket(url, ['graphql-transport-ws']);
  ws.on('open', () => onOpen(ws));
  ws.on('message', (data) => {
    let message;
    try { message = JSON.parse(data.toString()); } catch { message = { type: '?' }; }
    seen[name].messages.push(message.type);
    onMessage(ws, message);
  });
  ws.on('close', (code, reason) => {
    seen[name].code = code;
    seen[name].reason = reason.toString();
    if (--open === 0) finish();
  });
  ws.on('error', (e) => (seen[name].error = String(e.message)));
}

const mark = () => { if (++ready === 2) console.log('ready'); };

connect('subscribed', (ws) => ws.send(JSON.stringify({
  type: 'connection_init', payload: { authorization: 'Bearer ' + token },
})), (ws, message) => {
  if (message.type === 'connection_ack') {
    ws.send(JSON.stringify({ id: '1', type: 'subscribe',
      payload: { query: 'subscription { eventAdded { id } }' } }));
    // The answer to a ping comes after the subscribe was taken.
    ws.send(JSON.stringify({ type: 'ping' }));
  } else if (message.type === 'pong') {
    mark();
  }
});
connect('waiting', mark, () => {});
