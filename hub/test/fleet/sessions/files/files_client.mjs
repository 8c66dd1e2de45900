// A browser's files session, played with the ws package against the hub's
// "/files" route. Reads one JSON object on standard input:
//
//   {"port", "token", "bearer", "protocols": ["pelko-files"], "steps": [...]}
//
// ("query" in place of "token" is the request's whole query; "save": a path
// writes the binary bytes to that file as they come, in place of hashing
// them, as a browser saving a download does)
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
//   {"stop": true}                      stops reading the socket until a "pause" step ends
//   {"until": "done"}                   waits for a text message of that type (or the close)
//   {"graphql": "...", "variables": {}} posts a GraphQL request with the bearer token
//   {"shell": "..."}                    runs a shell line
//   {"close": true}                     closes from the client's side, without waiting
//
// Then it waits for the hub to close (at most "linger" ms, 20000 by default)
// and prints one JSON line: the upgrade's HTTP status when it was refused,
// every message received (texts parsed, binary ones as {"binary": length}),
// the SHA-256 of all binary bytes, the close code, and when each "until"
// step was met ("met": milliseconds from the socket's start, the program's
// own start-up left out).
//
//   node files_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { execSync } from 'node:child_process';
import { closeSync, fstatSync, openSync, readFileSync, readSync, writeSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const seen = { received: [], close: null, status: null, errors: [], met: [] };
const digest = createHash('sha256');
const saving = input.save === undefined ? null : openSync(input.save, 'w');
let waiters = [];

let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  if (saving === null) {
    seen.sha256 = digest.digest('hex');
  } else {
    closeSync(saving);
  }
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
const begun = performance.now();
const socket = new WebSocket(url, input.protocols ?? ['pelko-files'], { maxPayload: 1 << 20 });
socket.binaryType = 'nodebuffer';

socket.on('unexpected-response', (_req, res) => {
  seen.status = res.statusCode;
  finish();
});
socket.on('error', (e) => seen.errors.push(String(e.message)));
socket.on('message', (data, binary) => {
  if (binary) {
    if (saving === null) {
      digest.update(data);
    } else {
      for (let at = 0; at < data.length; ) at += writeSync(saving, data, at);
    }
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
      // Each message is looked at once: a download's thousands of chunks
      // would otherwise be scanned again at every one of them.
      let next = seen.received.length;
      await until(() => {
        for (; next < seen.received.length; next++) {
          const m = seen.received[next];
          if (m && m.type === step.until) return true;
        }
        return seen.close !== null;
      });
      seen.met.push(+(performance.now() - begun).toFixed(1));
    } else if (step.graphql !== undefined) {
      const res = await fetch(`http://127.0.0.1:${input.port}/graphql`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: input.bearer },
        body: JSON.stringify({ query: step.graphql, variables: step.variables ?? {} }),
      });
      const answer = await res.json();
      if (answer.errors) seen.errors.push(JSON.stringify(answer.errors));
    } else if (step.file !== undefined) {
      // Read a message at a time as it is sent, as a browser reads a file's
      // slices, so that a large file's sending does not wait for all of it.
      const fd = openSync(step.file, 'r');
      const total = Math.min(fstatSync(fd).size, step.limit ?? Infinity);
      const sizes = step.chunks ?? [step.chunk];
      const largest = Math.max(...sizes);
      for (let at = 0, i = 0; at < total; i++) {
        if (seen.close !== null) break;
        const piece = Buffer.allocUnsafe(Math.min(sizes[i % sizes.length], total - at));
        for (let got = 0; got < piece.length; ) {
          const n = readSync(fd, piece, got, piece.length - got, at + got);
          if (n === 0) throw new Error(`${step.file} ended early`);
          got += n;
        }
        socket.send(piece, { binary: true });
        at += piece.length;
        // Waits while the socket's own buffer is full, as a browser's would.
        while (socket.bufferedAmount > 4 * largest && seen.close === null) {
          await new Promise((resolve) => setTimeout(resolve, 1));
        }
      }
      closeSync(fd);
    } else if (step.pause !== undefined) {
      socket.pause();
      await new Promise((resolve) => setTimeout(resolve, step.pause));
      socket.resume();
    } else if (step.stop) {
      socket.pause();
    } else if (step.shell !== undefined) {
      execSync(step.shell);
    } else if (step.close) {
      socket.close(1000);
    }
  }
});
