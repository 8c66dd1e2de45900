// Real WebSocket clients over TLS on a hub whose every slot they hold: one
// signs in, the rest never do, each opened after the one before; then one
// plain request. Prints one JSON line with what each saw: the signed-in
// socket's messages, each signed-out socket's close code and reason (none
// while it is open), and the request's status and body.
//
//   node crowd_client.mjs PEERS_DIR PORT SIGNED_OUT
import { createRequire } from 'node:module';
import https from 'node:https';

const [peers, port, count] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const url = `wss://127.0.0.1:${port}/graphql`;
const seen = { signedIn: { messages: [] }, signedOut: [] };

function done() {
  console.log(JSON.stringify(seen));
  process.exit(0);
}
setTimeout(() => { seen.timeout = true; done(); }, 20000).unref();

function connect(record, onOpen, onMessage = () => {}) {
  const ws = new WebSocket(url, ['graphql-transport-ws'], { rejectUnauthorized: false });
  ws.on('open', () => onOpen(ws));
  ws.on('message', (data) => onMessage(ws, JSON.parse(data.toString())));
  ws.on('close', (code, reason) => {
    record.code = code;
    record.reason = reason.toString();
    settle();
  });
  ws.on('error', (e) => (record.error = String(e.message)));
  return ws;
}

let signedIn;
let requested = false;
// Done once the request was answered, the signed-in socket answered a ping
// after it, and the first signed-out socket has closed.
function settle() {
  if (seen.request && seen.signedIn.messages.includes('pong') && seen.signedOut[0].code) done();
}

function request() {
  requested = true;
  https.get({ host: '127.0.0.1', port, path: '/health', rejectUnauthorized: false, agent: false },
    (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => {
        seen.request = { status: res.statusCode, body };
        signedIn.send(JSON.stringify({ type: 'ping' }));
      });
    }).on('error', (e) => { seen.request = { error: String(e.message) }; settle(); });
}

function signedOut(i) {
  if (i === Number(count)) {
    request();
    return;
  }
  const record = {};
  seen.signedOut.push(record);
  connect(record, () => signedOut(i + 1));
}

signedIn = connect(seen.signedIn, (ws) => ws.send(JSON.stringify({
  type: 'connection_init', payload: { authorization: 'Bearer good-token' },
})), (ws, message) => {
  seen.signedIn.messages.push(message.type);
  if (message.type === 'connection_ack') signedOut(0);
  if (message.type === 'pong') settle();
});
