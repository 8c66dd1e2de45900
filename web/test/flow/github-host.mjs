// GitHub as the browser flows see it: the project's GitHub stand-in on
// port 443 of a network-namespace test host, with a certificate of a
// throwaway authority naming github.com and api.github.com. The hub runs
// in a mount namespace whose /etc/hosts maps both names to the host and
// trusts the authority (SSL_CERT_FILE); chromium maps github.com there and
// trusts the stand-in's key. Needs root, as scripts/netns does.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './harness.mjs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const standIn = new URL('../../../libs/testing/scripts/github_stand_in.mjs', import.meta.url).pathname;
const sh = (command) => execFileSync('sh', ['-c', command]).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

export async function githubHost(hubBinary) {
	const name = `pelko-web-github-${process.pid}`;
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const dir = mkdtempSync('/tmp/pelko-web-github-');
	const at = (file) => join(dir, file);
	sh(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pelko-flow-github-ca -keyout ${at('ca.key')} -out ${at('ca.pem')} 2>/dev/null`);
	sh(
		`openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=github.com -keyout ${at('key.pem')} -out ${at('peer.csr')} 2>/dev/null && ` +
			`printf 'subjectAltName=DNS:github.com,DNS:api.github.com\\n' > ${at('ext')} && ` +
			`openssl x509 -req -in ${at('peer.csr')} -CA ${at('ca.pem')} -CAkey ${at('ca.key')} -CAcreateserial -days 2 -extfile ${at('ext')} -out ${at('cert.pem')} 2>/dev/null`
	);
	const spki = sh(`openssl x509 -in ${at('cert.pem')} -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`).trim();
	writeFileSync(at('scenario.json'), '{}');
	writeFileSync(at('hosts'), `127.0.0.1 localhost\n${address} github.com api.github.com\n`);
	// The hub sees the stand-in by GitHub's names: the hosts file over
	// /etc/hosts in a mount namespace of its own, then the hub itself.
	const hub = at('hub');
	writeFileSync(hub, `#!/bin/sh\nexec unshare --mount --propagation private sh -c 'mount --bind ${at('hosts')} /etc/hosts && exec "$0" "$@"' ${quoted(hubBinary)} "$@"\n`);
	chmodSync(hub, 0o755);
	const server = spawn('ip', ['netns', 'exec', name, 'node', standIn, dir, '443'], { stdio: ['ignore', 'ignore', 'inherit'] });
	await until(
		'the GitHub stand-in',
		async () => {
			try {
				sh(`curl -s -o /dev/null --cacert ${at('ca.pem')} --resolve api.github.com:443:${address} https://api.github.com/`);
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
		// The hub binary to start (it runs the real one with GitHub's names).
		hub,
		// What the hub's environment needs for this GitHub.
		env: { PELKO_GITHUB_API_ORIGIN: 'https://api.github.com', PELKO_GITHUB_WEB_ORIGIN: 'https://github.com', SSL_CERT_FILE: at('ca.pem') },
		// Chromium switches: github.com is the stand-in, whose key it trusts.
		browserArgs: [`--host-resolver-rules=MAP github.com ${address}, MAP api.github.com ${address}`, `--ignore-certificate-errors-spki-list=${spki}`],
		scenario(value) {
			writeFileSync(at('scenario.json.new'), JSON.stringify(value));
			renameSync(at('scenario.json.new'), at('scenario.json'));
		},
		// Lets the answers held as `name` go.
		release(name) {
			writeFileSync(at(`release.${name}`), '');
		},
		requests() {
			if (!existsSync(at('requests.log'))) return [];
			// The stand-in may be writing a line as it is read: only whole lines count.
			const text = readFileSync(at('requests.log'), 'utf8');
			return text
				.slice(0, text.lastIndexOf('\n') + 1)
				.split('\n')
				.filter((l) => l !== '')
				.map((l) => JSON.parse(l));
		},
		close() {
			server.kill('SIGKILL');
			try {
				sh(`ip netns pids ${name} | xargs -r kill -KILL`);
			} catch {
				// gone already
			}
			execFileSync(netns, ['down', name]);
			rmSync(dir, { recursive: true, force: true });
		}
	};
}

// A fresh RSA key of 2048 bits, PKCS#1 PEM, and its public half.
export function rsaKey() {
	const dir = mkdtempSync('/tmp/pelko-web-key-');
	try {
		sh(`openssl genrsa -traditional -out ${join(dir, 'k.pem')} 2048 2>/dev/null`);
		return readFileSync(join(dir, 'k.pem'), 'utf8');
	} finally {
		rmSync(dir, { recursive: true, force: true });
	}
}
