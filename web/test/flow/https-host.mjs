// An HTTPS receiver on a network-namespace test host for the browser flows:
// node's https server on port 8443 under a certificate of a throwaway
// authority, answering every request with 204 (or, given a colour, with a
// page of that colour) and counting them at /stats.
// The hub trusts the authority through SSL_CERT_FILE. Needs root, as
// scripts/netns does.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './harness.mjs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const sh = (command) => execFileSync('sh', ['-c', command]).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

const receiver = `
const https = require('https'), fs = require('fs');
const dir = process.argv[2];
const colour = process.argv[4];
const stats = { requests: 0, paths: [] };
https.createServer({ cert: fs.readFileSync(dir + '/peer.pem'), key: fs.readFileSync(dir + '/peer.key') }, (req, res) => {
  if (req.url === '/stats') { res.writeHead(200); return res.end(JSON.stringify(stats)); }
  req.resume();
  req.on('end', () => {
    stats.requests++;
    stats.paths.push(req.url);
    if (!colour) { res.writeHead(204); return res.end(); }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>device</title><body style="margin:0;height:100vh;background:' + colour + '"></body>');
  });
}).listen(8443, process.argv[3]);
`;

let made = 0;

export async function httpsHost({ colour = null } = {}) {
	const name = `pelko-web-https-${process.pid}-${++made}`;
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const dir = mkdtempSync('/tmp/pelko-web-https-');
	const at = (file) => join(dir, file);
	sh(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pelko-flow-ca -keyout ${at('ca.key')} -out ${at('ca.pem')} 2>/dev/null`);
	sh(
		`openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=peer -keyout ${at('peer.key')} -out ${at('peer.csr')} 2>/dev/null && ` +
			`printf 'subjectAltName=IP:${address}\\n' > ${at('ext')} && ` +
			`openssl x509 -req -in ${at('peer.csr')} -CA ${at('ca.pem')} -CAkey ${at('ca.key')} -CAcreateserial -days 2 -extfile ${at('ext')} -out ${at('peer.pem')} 2>/dev/null`
	);
	writeFileSync(at('receiver.js'), receiver);
	const server = spawn('ip', ['netns', 'exec', name, 'node', at('receiver.js'), dir, address, ...(colour ? [colour] : [])], { stdio: 'ignore' });
	const statsOf = () => JSON.parse(sh(`curl -s --cacert ${at('ca.pem')} https://${address}:8443/stats`));
	await until(
		'the HTTPS receiver',
		async () => {
			try {
				statsOf();
				return true;
			} catch {
				return false;
			}
		},
		10_000
	);
	// The link's IPv6 address settling reads as a network change to a browser
	// started meanwhile, which aborts the page's loads (ERR_NETWORK_CHANGED).
	const link = sh(`printf 'pk%s' "$(printf '%s' ${quoted(name)} | cksum | cut -d' ' -f1)"`).trim();
	await until('the test link to settle', () => sh(`ip -o addr show dev ${link} tentative`).trim() === '', 10_000);
	return {
		address,
		origin: `https://${address}:8443`,
		authority: at('ca.pem'),
		// The SHA-256 fingerprint of the site's certificate, 64 lower-case hex digits.
		fingerprint: sh(`openssl x509 -in ${at('peer.pem')} -noout -fingerprint -sha256`).trim().split('=')[1].replaceAll(':', '').toLowerCase(),
		stats: statsOf,
		close() {
			server.kill('SIGKILL');
			sh(`ip netns pids ${name} | xargs -r kill -KILL`);
			execFileSync(netns, ['down', name]);
			rmSync(dir, { recursive: true, force: true });
		}
	};
}
