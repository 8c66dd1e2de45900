// Signed-in clients of the hub's GraphQL socket that hang up on their own
// requests, driven by lines on standard input; each command prints one JSON
// line when it is done.
//
//   node hang_up_client.mjs PEERS_DIR PORT TOKEN[,TOKEN...] SEED
//
//   burst N   N sockets at once: each signs in, sends four events queries
//             right after connection_ack and resets its connection 0-5 ms
//             later (drawn from SEED)
//   early N   N sockets at once that reset 0-5 ms after their
//             connection_init, while the hub looks their token up
//   hold N    N sockets signed in and left waiting, and one steady socket
//   drop      the held sockets each send the four queries and reset 0-5 ms
//             later
//   ask       the steady socket asks the query once and waits for its answer
//   flood N   N sockets signed in that keep asking the query, four at a time,
//             until their connections end
//   answers K waits until the flooding sockets had K answers
//   ended     waits until every flooding socket's connection has ended
//   fresh PATH each line of the file ("ws-bearer T", "ws-cookie T",
//             "http-bearer T" or "http-cookie T") a client of its own with
//             that token, one the hub has not seen: a socket that signs in by
//             its connection_init's authorization or by its cookie and is
//             held, or a GraphQL request over HTTP with the token's header or
//             cookie, which resets its connection 0-5 ms after it sent it;
//             one whose line ends in "close" or "half" is held instead
//   hang      the held sockets each send four queries of their operator
//             (which the hub reads for each) and reset 0-5 ms later; the
//             held requests over HTTP are sent, and 0-5 ms later their
//             connections closed ("close") or closed on their side only, as
//             `nc -N` does ("half")
//   heard     waits for the answers of the requests closed on their side
//             only: how many had which ("http-cookie half 200 -")
//   look PATH the same clients, each waiting for its answer (a socket asks
//             once): how many had which ("ws-bearer ack -", "http-cookie 200
//             -", "ws-cookie close 1011 ...", "http-bearer 200 UNAVAILABLE")
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const [peers, port, tokenList, seedText] = process.argv.slice(2);
const tokens = tokenList.split(',');
const require = createRequire(peers + '/package.json');
const WebSocket = require('ws');
const url = `ws://127.0.0.1:${port}/graphql`;
const query = '{ events(first: 100) { edges { node { id message } } } }';
const meQuery = '{ me { id username } }';

// mulberry32: the same delays for the same seed.
let seed = Number(seedText) >>> 0;
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const delay = () => Math.floor(random() * 6);  // 0-5 ms

const print = (o) => console.log(JSON.stringify(o));

// The hub takes at most 64 connections of one address and of one
// credential: the sockets come from eight loopback addresses and sign in
// with the tokens in turn.
let sockets = 0;
function open() {
  const n = sockets++;
  const ws = new WebSocket(url, ['graphql-transport-ws'],
    { localAddress: `127.0.0.${1 + (n % 8)}` });
  ws.token = tokens[n % tokens.length];
  return ws;
}

// A socket signed in: resolves with it at connection_ack, or with null.
function signIn() {
  return new Promise((resolve) => {
    const ws = open();
    let acked = false;
    ws.answers = [];
    ws.on('open', () => ws.send(JSON.stringify({
      type: 'connection_init', payload: { authorization: 'Bearer ' + ws.token },
    })));
    ws.on('message', (data) => {
      let m;
      try { m = JSON.parse(data.toString()); } catch { m = { type: '?' }; }
      if (m.type === 'connection_ack') {
        acked = true;
        resolve(ws);
      } else {
        ws.answers.push(m);
      }
      if (ws.onAnswer) ws.onAnswer(m);
    });
    ws.on('error', () => {});
    ws.on('close', (code, reason) => {
      if (!acked) {
        const why = `${code} ${reason}`;
        refused[why] = (refused[why] || 0) + 1;
      }
      resolve(null);
    });
  });
}

function send4(ws) {
  for (let i = 1; i <= 4; ++i) {
    ws.send(JSON.stringify({ id: String(i), type: 'subscribe', payload: { query } }));
  }
}

// Sends the four queries and resets the connection after a drawn delay;
// resolves once it is gone.
function hangUp(ws) {
  return new Promise((resolve) => {
    send4(ws);
    ws.on('close', () => resolve());
    setTimeout(() => {
      if (ws._socket) ws._socket.resetAndDestroy();
      else ws.terminate();
    }, delay());
  });
}

// Sends connection_init and resets 0-5 ms later; resolves once it is gone.
function early() {
  return new Promise((resolve) => {
    const ws = open();
    ws.on('open', () => {
      ws.send(JSON.stringify({
        type: 'connection_init', payload: { authorization: 'Bearer ' + ws.token },
      }));
      setTimeout(() => {
        if (ws._socket) ws._socket.resetAndDestroy();
        else ws.terminate();
      }, delay());
    });
    ws.on('error', () => {});
    ws.on('close', () => resolve(1));
  });
}

// The hub's own origin (its default), which a browser's requests name.
const origin = 'https://hub.pelko.app';
const reset = (socket) => socket.resetAndDestroy();

// The sockets of `fresh`, signed in and held for `hang`.
let heldFresh = [];
// The requests over HTTP of `fresh` held for `hang`, and the answers of
// those closed on their side only.
let heldRequests = [];
let halfClosed = [];

// Sends four queries of the operator and resets 0-5 ms later; resolves
// once it is gone.
function hangUpAsking(ws) {
  return new Promise((resolve) => {
    ws.on('close', () => resolve());
    for (let i = 1; i <= 4; ++i) {
      ws.send(JSON.stringify({ id: String(i), type: 'subscribe', payload: { query: meQuery } }));
    }
    setTimeout(() => (ws._socket ? reset(ws._socket) : ws.terminate()), delay());
  });
}

// One client of a fresh token (see `fresh`): resolves with what it was
// answered; a socket that is held, with "ack" once signed in, else "gone".
function freshClient(how, token, hangUp) {
  const localAddress = `127.0.0.${1 + (sockets++ % 8)}`;
  return new Promise((resolve) => {
    if (how.startsWith('ws-')) {
      const options = { localAddress };
      if (how === 'ws-cookie') {
        options.origin = origin;
        options.headers = { cookie: '__Host-pelko=' + token };
      }
      const ws = new WebSocket(url, ['graphql-transport-ws'], options);
      let outcome = 'gone';
      ws.on('open', () => {
        const payload = how === 'ws-bearer' ? { authorization: 'Bearer ' + token } : {};
        ws.send(JSON.stringify({ type: 'connection_init', payload }));
      });
      ws.on('message', (data) => {
        let m;
        try { m = JSON.parse(data.toString()); } catch { m = { type: '?' }; }
        if (m.type === 'connection_ack') {
          outcome = 'ack';
          if (hangUp) {
            heldFresh.push(ws);
            resolve(outcome);
          } else {
            ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: meQuery } }));
          }
        } else if (m.type === 'next' && !hangUp) {
          const errors = m.payload.errors || [];
          outcome = 'ack ' + (errors.length ? (errors[0].extensions || {}).code || '?' : '-');
          ws.close();
        }
      });
      ws.on('error', () => {});
      ws.on('close', (code, reason) => {
        resolve(hangUp || outcome.startsWith('ack') ? outcome : `close ${code} ${reason}`);
      });
      return;
    }
    const body = JSON.stringify({ query });
    const headers = { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) };
    if (how === 'http-bearer') {
      headers.authorization = 'Bearer ' + token;
    } else {
      headers.cookie = '__Host-pelko=' + token;
      headers.origin = origin;
    }
    const request = http.request({
      host: '127.0.0.1', port, path: '/graphql', method: 'POST', headers, localAddress, agent: false,
    });
    let outcome = 'gone';
    request.on('response', (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => {
        let code = '-';
        try {
          const errors = JSON.parse(text).errors || [];
          if (errors.length) code = (errors[0].extensions || {}).code || '?';
        } catch { code = '?'; }
        outcome = `${response.statusCode} ${code}`;
        request.destroy();
      });
    });
    request.on('error', () => {});
    request.on('close', () => resolve(outcome));
    // Reset once the request is written, as the sign-in above.
    request.end(body, () => {
      if (hangUp) setTimeout(() => reset(request.socket), delay());
    });
  });
}

// A GraphQL request over HTTP with the token's header or cookie, on a
// connection of its own, sent as it stands: closed 0-5 ms later
// ("close"), or closed on its side only ("half"), when it resolves with
// the answer it read to the end ("200 -", "200 UNAVAILABLE"; "gone" for
// none).
function sendThenClose(how, token, ending) {
  const body = JSON.stringify({ query });
  const auth = how === 'http-bearer'
    ? `Authorization: Bearer ${token}\r\n`
    : `Cookie: __Host-pelko=${token}\r\nOrigin: ${origin}\r\n`;
  const request = `POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const localAddress = `127.0.0.${1 + (sockets++ % 8)}`;
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: Number(port), localAddress });
    let text = '';
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('error', () => {});
    socket.on('close', () => {
      const status = text.match(/^HTTP\/1\.1 (\d+)/);
      if (!status) {
        resolve('gone');
        return;
      }
      let code = '-';
      try {
        const errors = JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4)).errors || [];
        if (errors.length) code = (errors[0].extensions || {}).code || '?';
      } catch { code = '?'; }
      resolve(`${status[1]} ${code}`);
    });
    socket.on('connect', () => {
      socket.write(request, () => setTimeout(() => {
        if (ending === 'half') socket.end();
        else socket.destroy();
      }, delay()));
    });
  });
}

async function fresh(path, hangUp) {
  const clients = readFileSync(path, 'utf8').split('\n').filter((l) => l.trim())
    .map((l) => l.trim().split(/\s+/));
  const outcomes = await Promise.all(clients.map(([how, token, ending]) => {
    if (hangUp && ending) {
      heldRequests.push([how, token, ending]);
      return Promise.resolve(`${how} ${ending} held`);
    }
    return freshClient(how, token, hangUp).then((o) => `${how} ${o}`);
  }));
  const counts = {};
  for (const o of outcomes) counts[o] = (counts[o] || 0) + 1;
  return { clients: clients.length, outcomes: counts };
}

// Why sign-ins that got no connection_ack ended: "code reason" -> count.
let refused = {};

// The flooding sockets: how many were signed in, how many answers they
// had, and a promise of each one's end.
let flooding = { acked: 0, answered: 0, ends: [] };

async function flood(n) {
  flooding = { acked: 0, answered: 0, ends: [] };
  const signed = await Promise.all(Array.from({ length: n }, () => signIn()));
  for (const ws of signed.filter((w) => w)) {
    ++flooding.acked;
    flooding.ends.push(new Promise((resolve) => ws.on('close', resolve)));
    let left = 0;
    const ask = () => {
      left = 4;
      send4(ws);
    };
    ws.onAnswer = (m) => {
      if (m.type !== 'complete') return;
      ++flooding.answered;
      if (--left === 0 && ws.readyState === WebSocket.OPEN) ask();
    };
    ask();
  }
  return { flooding: flooding.acked };
}

let held = [];
let steady = null;

async function burst(n) {
  refused = {};
  const signed = await Promise.all(Array.from({ length: n }, () => signIn().then(
    (ws) => (ws ? hangUp(ws).then(() => 1) : 0))));
  return { signed: signed.reduce((a, b) => a + b, 0), refused };
}

async function hold(n) {
  const all = await Promise.all(Array.from({ length: n + 1 }, () => signIn()));
  steady = all.pop();
  held = all.filter((ws) => ws);
  return { held: held.length, steady: steady !== null };
}

async function drop() {
  const n = held.length;
  await Promise.all(held.map(hangUp));
  held = [];
  return { dropped: n };
}

function ask() {
  return new Promise((resolve) => {
    if (!steady) { resolve({ error: 'no steady socket' }); return; }
    const id = String(Date.now());
    steady.onAnswer = (m) => {
      if (m.id !== id) return;
      if (m.type === 'next') {
        const errors = m.payload.errors || [];
        resolve({
          data: m.payload.data !== null && m.payload.data !== undefined && errors.length === 0,
          codes: errors.map((e) => (e.extensions || {}).code || ''),
          messages: errors.map((e) => e.message),
        });
      } else if (m.type === 'error') {
        resolve({ error: JSON.stringify(m.payload) });
      }
    };
    steady.send(JSON.stringify({ id, type: 'subscribe', payload: { query } }));
  });
}

const lines = createInterface({ input: process.stdin });
const queue = [];
let busy = false;
async function next() {
  if (busy || queue.length === 0) return;
  busy = true;
  const [verb, count] = queue.shift().trim().split(/\s+/);
  if (verb === 'hang') {
    const n = heldFresh.length;
    const requests = heldRequests;
    heldRequests = [];
    // Sent at once beside the sockets' hang-ups; the answers of those
    // closed on their side only are awaited by `heard`.
    halfClosed = requests.map(([how, token, ending]) =>
      sendThenClose(how, token, ending).then((o) => `${how} ${ending} ${o}`));
    await Promise.all(heldFresh.map(hangUpAsking));
    heldFresh = [];
    print({ verb, hung: n, sent: requests.length });
    busy = false;
    next();
    return;
  }
  if (verb === 'heard') {
    const outcomes = await Promise.all(halfClosed);
    halfClosed = [];
    const counts = {};
    for (const o of outcomes) counts[o] = (counts[o] || 0) + 1;
    print({ verb, clients: outcomes.length, outcomes: counts });
    busy = false;
    next();
    return;
  }
  if (verb === 'fresh' || verb === 'look') {
    print({ verb, ...(await fresh(count, verb === 'fresh')) });
    busy = false;
    next();
    return;
  }
  let out;
  if (verb === 'burst') out = await burst(Number(count));
  else if (verb === 'early') {
    const gone = await Promise.all(Array.from({ length: Number(count) }, early));
    out = { gone: gone.length };
  }
  else if (verb === 'hold') out = await hold(Number(count));
  else if (verb === 'drop') out = await drop();
  else if (verb === 'ask') out = await ask();
  else if (verb === 'flood') out = await flood(Number(count));
  else if (verb === 'answers') {
    await new Promise((resolve) => {
      const look = () => (flooding.answered >= Number(count) ? resolve() : setTimeout(look, 1));
      look();
    });
    out = { answered: flooding.answered };
  } else if (verb === 'ended') {
    await Promise.all(flooding.ends);
    out = { ended: flooding.ends.length, answered: flooding.answered };
  }
  else out = { error: 'unknown command ' + verb };
  print({ verb, ...out });
  busy = false;
  next();
}
lines.on('line', (line) => { queue.push(line); next(); });
lines.on('close', () => {
  const wait = () => (busy || queue.length ? setTimeout(wait, 10) : process.exit(0));
  wait();
});
