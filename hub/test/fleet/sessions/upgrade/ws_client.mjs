// A browser's side of a relay WebSocket, played from a script. Reads one
// JSON object on standard input:
//   {"url", "protocols": [...], "plain": bool, "limit": ms, "steps": [...]}
// ("abortAfter": ms gives the request up that long after it went, answered
// or not) and, to start an SSH session first, "start": {"http", "bearer", "device"}:
// its ticket's token then goes on the url.
// with steps, in order:
//   {"text": "..."}                 sends a text message
//   {"binary": "..."}               sends the UTF-8 bytes as a binary message
//   {"bytes": n, "as": "text"|"binary"}  sends n bytes of "a"
//   {"until": "..."}                waits until the output holds the text
//   {"untilBytes": n}               waits until n bytes of output came
//   {"texts": n}                    waits until n text messages came
//   {"untilText": "..."}            waits until a text message holds the text
//   {"ping": true}                  sends a WebSocket ping
//   {"touch": path}                 creates the file, for the test to see
//   {"pause": true}                 stops reading the connection
//   {"close": code}                 closes with that code
//   {"invalidText": true}           sends a text message that is no UTF-8
//   {"wait": ms}                    lets time pass
//   {"end": true}                   prints at once, without waiting for the close
// then waits for the close. Prints one JSON line: the HTTP status of a
// refused upgrade, the chosen subprotocol, the text messages, the binary
// output (its last 16384 bytes as UTF-8, its length, its first message sizes), and the close code and reason.
//
//   node ws_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const seen = {
  status: null, protocol: null, texts: [], output: '', outputBytes: 0, sizes: [], close: null, reason: null,
};
// The output kept: its last part, enough for what a test looks for.
const kKept = 16384;
let wake = () => {};

function finish(extra) {
  console.log(JSON.stringify({ ...seen, ...extra }));
  process.exit(0);
}
setTimeout(() => finish({ timeout: true }), input.limit ?? 20000).unref();

if (input.start) {
  const res = await fetch(input.start.http, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${input.start.bearer}` },
    body: JSON.stringify({
      query: 'mutation($i: StartSessionInput!) { startSession(input: $i) { token } }',
      variables: {
        i: { deviceId: input.start.device, protocol: 'SSH', display: { widthPx: 800, heightPx: 600 } },
      },
    }),
  });
  const answer = await res.json();
  if (!answer.data) {
    finish({ started: answer });
  }
  input.url += `?token=${answer.data.startSession.token}`;
}

if (input.plain) {
  const res = await fetch(input.url.replace(/^ws/, 'http'));
  seen.status = res.status;
  finish({});
}

function until(done) {
  return new Promise((resolve) => {
    wake = () => {
      if (done()) {
        wake = () => {};
        resolve();
      }
    };
    wake();
  });
}

const ws = new WebSocket(input.url, input.protocols ?? [], { maxPayload: 1 << 24 });
if (input.abortAfter !== undefined) {
  setTimeout(() => ws.terminate(), input.abortAfter);
}
ws.on('unexpected-response', (_req, res) => {
  seen.status = res.statusCode;
  finish({});
});
ws.on('error', (e) => {
  seen.error = String(e.message ?? e);
  wake();
});
ws.on('message', (data, isBinary) => {
  if (isBinary) {
    seen.output = (seen.output + data.toString('utf8')).slice(-kKept);
    seen.outputBytes += data.length;
    if (seen.sizes.length < 64) {
      seen.sizes.push(data.length);
    }
  } else {
    seen.texts.push(data.toString('utf8'));
  }
  wake();
});
ws.on('close', (code, reason) => {
  seen.close = code;
  seen.reason = reason.toString('utf8');
  wake();
  finish({});
});
await new Promise((resolve) => ws.on('open', resolve));
seen.status = 101;
seen.protocol = ws.protocol;

for (const step of input.steps ?? []) {
  if (step.text !== undefined) {
    ws.send(step.text, { binary: false });
  } else if (step.binary !== undefined) {
    ws.send(Buffer.from(step.binary, 'utf8'), { binary: true });
  } else if (step.bytes !== undefined) {
    const payload = 'a'.repeat(step.bytes);
    ws.send(step.as === 'text' ? payload : Buffer.from(payload), { binary: step.as !== 'text' });
  } else if (step.until !== undefined) {
    await until(() => seen.output.includes(step.until) || seen.close !== null);
  } else if (step.untilBytes !== undefined) {
    await until(() => seen.outputBytes >= step.untilBytes || seen.close !== null);
  } else if (step.texts !== undefined) {
    await until(() => seen.texts.length >= step.texts || seen.close !== null);
  } else if (step.untilText !== undefined) {
    await until(() => seen.texts.some((t) => t.includes(step.untilText)) || seen.close !== null);
  } else if (step.ping) {
    ws.ping();
  } else if (step.touch !== undefined) {
    writeFileSync(step.touch, '');
  } else if (step.pause) {
    ws._socket.pause();
  } else if (step.close !== undefined) {
    ws.close(step.close);
  } else if (step.invalidText) {
    ws.send(Buffer.from([0xc3, 0x28]), { binary: false });
  } else if (step.wait !== undefined) {
    await new Promise((resolve) => setTimeout(resolve, step.wait));
  } else if (step.end) {
    finish({});
  }
}
await until(() => seen.close !== null);
