// A browser's files session, played with the ws package against the hub's
// "/files" route. Reads one JSON object on standard input:
//
//   {"port", "token", "bearer", "protocols": ["pelko-files"], "steps": [...]}
//
// ("query" in place of "token" is the request's whole query)
//
// and runs the steps in order:
//
//   {"text": "..."}                     sends a text message
//   {"bytes": n}                        sends n bytes ("a", "b", ... in turn) as one binary message
//   {"file": path, "chunk": n}          sends the file in binary messages of n bytes, as fast as
//                                       the socket takes them ("limit": only its first bytes;
//                                       "chunks": [n, ...] in place of "chunk": messages of
//                                       those sizes in turn)
//   {"pause": ms}                       stops reading the socket for that long
//   {"until": "done"}                   waits for a text message of that type (or the close)
//   {"graphql": "...", "variables": {}} posts a GraphQL request with the bearer token
//   {"shell": "..."}                    runs a shell line
//   {"close": true}                     closes from the client's side, without waiting
//
// Then it waits for the hub to close (at most "linger" ms, 20000 by default)
// and prints one JSON line: the upgrade's HTTP status when it was refused,
// every message received (texts parsed, binary ones as {"binary": length}),
// the SHA-256 of all binary bytes, the close code.
//
//   node files_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { execSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const seen = { received: [], close: null, status: null, errors: [] };
const digest = createHash('sha256');
let waiters = [];

let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  seen.sha256 = digest.digest('hex');
  // A long line to a pipe is written asynchronously: exit once it is out.
  process.stdout.write(JSON.stringify(seen) + '\n', () => process.exit(0));
}
setTimeout(finish, input.linger ?? 20000).unref();

function wake() {
  const still = [];
  for (const w of waiters) {
    if (!w()) still.push(w);
  }
  waiters = still;
}

function until(test) {
  return new Promise((resolve) => {
    const check = () => {
      if (test()) {
        resolve();
        return true;
      }
      return false;
    };
    if (!check()) waiters.push(check);
  });
}

const url = `ws://127.0.0.1:${input.port}/files?${input.query ?? `token=${input.token}`}`;
const socket = new WebSocket(url, input.protocols ?? ['pelko-files'], { maxPayload: 1 << 20 });
socket.binaryType = 'nodebuffer';

socket.on('unexpected-response', (_req, res) => {
  seen.status = res.statusCode;
  finish();
});
socket.on('error', (e) => seen.errors.push(String(e.message)));
socket.on('message', (data, binary) => {
  if (binary) {
    digest.update(data);
    seen.received.push({ binary: data.length });
  } else {
    const text = data.toString('utf8');
    try {
      seen.received.push(JSON.parse(text));
    } catch {
      seen.received.push({ unreadable: text });
    }
  }
  wake();
});
socket.on('close', (code) => {
  seen.close = code;
  wake();
  finish();
});

function bytes(n) {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i++) out[i] = 97 + (i % 26);
  return out;
}

socket.on('open', async () => {
  for (const step of input.steps ?? []) {
    if (seen.close !== null) break;
    if (step.text !== undefined) {
      socket.send(step.text);
    } else if (step.bytes !== undefined) {
      socket.send(bytes(step.bytes), { binary: true });
    } else if (step.until !== undefined) {
      const from = seen.received.length;
      await until(
        () =>
          seen.close !== null ||
          seen.received.slice(from).some((m) => m && m.type === step.until),
      );
    } else if (step.graphql !== undefined) {
      const res = await fetch(`http://127.0.0.1:${input.port}/graphql`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: input.bearer },
        body: JSON.stringify({ query: step.graphql, variables: step.variables ?? {} }),
      });
      const answer = await res.json();
      if (answer.errors) seen.errors.push(JSON.stringify(answer.errors));
    } else if (step.file !== undefined) {
      const whole = readFileSync(step.file);
      const all = whole.subarray(0, step.limit ?? whole.length);
      const sizes = step.chunks ?? [step.chunk];
      const largest = Math.max(...sizes);
      for (let at = 0, i = 0; at < all.length; i++) {
        if (seen.close !== null) break;
        const size = sizes[i % sizes.length];
        socket.send(all.subarray(at, at + size), { binary: true });
        at += size;
        // Waits while the socket's own buffer is full, as a browser's would.
        while (socket.bufferedAmount > 4 * largest && seen.close === null) {
          await new Promise((resolve) => setTimeout(resolve, 1));
        }
      }
    } else if (step.pause !== undefined) {
      socket.pause();
      await new Promise((resolve) => setTimeout(resolve, step.pause));
      socket.resume();
    } else if (step.shell !== undefined) {
      execSync(step.shell);
    } else if (step.close) {
      socket.close(1000);
    }
  }
});
