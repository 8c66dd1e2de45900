// Opens a WebSocket (the npm ws client) on each address in turn; once open it
// closes it normally (1000), or, given a text to say, sends it and waits for
// the hub to close. Reads {"clients": [{"url", "say"?}, ...]} on standard
// input and prints one JSON line: for each client "open" (it closed),
// "closed CODE" (the hub closed), the HTTP status of a refused upgrade, or
// the error's text.
//
//   node relay_client.mjs < input.json   (from tools/peers)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(process.cwd() + '/package.json');
const WebSocket = require('ws');

const { clients } = JSON.parse(readFileSync(0, 'utf8'));

function present({ url, say }) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    let seen = null;
    const timer = setTimeout(() => {
      ws.terminate();
      resolve(`no close after ${seen ?? 'nothing'}`);
    }, 10000);
    ws.on('open', () => {
      seen = 'open';
      if (say === undefined) {
        ws.close(1000);
      } else {
        ws.send(say);
      }
    });
    ws.on('close', (code) => {
      clearTimeout(timer);
      resolve(say === undefined ? seen ?? 'closed' : `closed ${code}`);
    });
    ws.on('unexpected-response', (request, response) => {
      clearTimeout(timer);
      request.destroy();
      resolve(response.statusCode);
    });
    ws.on('error', (e) => {
      seen = seen ?? e.message;
    });
  });
}

const results = [];
for (const client of clients) {
  results.push(await present(client));
}
console.log(JSON.stringify({ results }));
