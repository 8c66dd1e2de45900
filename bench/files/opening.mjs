// One download through the hub as the browser makes it, each step of the
// opening timed: the session's start, the terminal's WebSocket, the files
// ticket, the /files upgrade (the hub's SSH sign-in and SFTP start happen
// inside it), the "download" answer and the last byte. Reads one JSON object
// on standard input:
//
//   {"port", "bearer", "device", "path"}
//
// and prints one JSON line: the milliseconds of each step, their sum, the
// bytes received and their SHA-256. Run from tools/peers (for ws).
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');

const input = JSON.parse(readFileSync(0, 'utf8'));
const origin = `127.0.0.1:${input.port}`;
// The client's own first fetch loads its HTTP stack: not the hub's time.
await (await fetch(`http://${origin}/health`)).text();
const steps = {};
let last = performance.now();
const begun = last;
function mark(name) {
  const now = performance.now();
  steps[name] = +(now - last).toFixed(1);
  last = now;
}

async function graphql(query) {
  const res = await fetch(`http://${origin}/graphql`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: input.bearer },
    body: JSON.stringify({ query }),
  });
  const answer = await res.json();
  if (answer.errors) throw new Error(JSON.stringify(answer.errors));
  return answer.data;
}

function opened(url, protocol) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, [protocol], { maxPayload: 1 << 20 });
    ws.binaryType = 'nodebuffer';
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (_req, res) => reject(new Error(`${protocol}: ${res.statusCode}`)));
    ws.once('error', reject);
  });
}

const started = await graphql(
  `mutation { startSession(input: {deviceId: "${input.device}", protocol: SSH, display: {widthPx: 800, heightPx: 600}}) { sessionId token } }`,
);
mark('startSession');
const terminal = await opened(`ws://${origin}/terminal?token=${started.startSession.token}`, 'pelko-terminal');
terminal.send(JSON.stringify({ type: 'resize', cols: 80, rows: 24 }));
terminal.on('message', (m, binary) => {
  if (!binary && JSON.parse(m).type === 'ping') terminal.send(m.toString());
});
mark('terminal');
const ticket = await graphql(`mutation { openFiles(sessionId: "${started.startSession.sessionId}") { token } }`);
mark('openFiles');
const files = await opened(`ws://${origin}/files?token=${ticket.openFiles.token}`, 'pelko-files');
mark('files');

const digest = createHash('sha256');
let bytes = 0;
await new Promise((resolve, reject) => {
  files.on('message', (data, binary) => {
    if (binary) {
      if (bytes === 0) mark('first byte');
      digest.update(data);
      bytes += data.length;
      return;
    }
    const m = JSON.parse(data.toString('utf8'));
    if (m.type === 'download') mark('download');
    else if (m.type === 'done') resolve();
    else if (m.type === 'refused') reject(new Error(`refused: ${m.reason}`));
  });
  files.on('close', (code) => reject(new Error(`closed ${code}`)));
  files.send(JSON.stringify({ type: 'download', path: input.path }));
});
mark('bytes');
const total = +(performance.now() - begun).toFixed(1);
files.close(1000);
terminal.close(1000);
process.stdout.write(JSON.stringify({ steps, total, bytes, sha256: digest.digest('hex') }) + '\n', () =>
  process.exit(0),
);
