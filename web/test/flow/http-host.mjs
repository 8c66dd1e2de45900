// A web server on a network-namespace test host for the browser flows:
// python's http.server on port 8080 serving one page. Needs root, as
// scripts/netns does.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './harness.mjs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const sh = (command) => execFileSync('sh', ['-c', command]).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

export const pageTitle = 'Test host page';

export async function httpHost() {
	const name = `pelko-web-http-${process.pid}`;
	// The slot is chosen and taken under the lock the C++ test hosts use.
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const dir = mkdtempSync('/tmp/pelko-web-http-');
	writeFileSync(join(dir, 'index.html'), `<!doctype html><title>${pageTitle}</title><p>${pageTitle}</p>\n`);
	const server = spawn('ip', ['netns', 'exec', name, '/usr/bin/python3', '-m', 'http.server', '8080', '--bind', address, '--directory', dir], { stdio: 'ignore' });
	const url = `http://${address}:8080/`;
	await until(
		'the web server',
		async () => {
			try {
				return (await fetch(url)).ok;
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
		url,
		close() {
			server.kill('SIGKILL');
			sh(`ip netns pids ${name} | xargs -r kill -KILL`);
			execFileSync(netns, ['down', name]);
			rmSync(dir, { recursive: true, force: true });
		}
	};
}
