// A VNC desktop on a network-namespace test host for the browser flows:
// Xvnc (TigerVNC) on port 5900 with a password, and X clients run against
// its display inside the host. Needs root, as scripts/netns does.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { abandoning } from './abandoning.mjs';
import { until } from './harness.mjs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const sh = (command) => execFileSync('sh', ['-c', command]).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// With `mesh` the host also has two addresses in the VPN's range
// (100.64.0.0/10), routed over its link: Xvnc listens on the first one only,
// so that the second and the test address have nothing on port 5900.
export async function vncHost({ password, geometry = '1024x768', mesh = false }) {
	const name = `pelko-vnc-${process.pid}`;
	// The slot is chosen and taken under the lock the C++ test hosts use.
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const link = sh(`printf 'pk%s' "$(printf '%s' ${quoted(name)} | cksum | cut -d' ' -f1)"`).trim();
	const slot = address.split('.')[3];
	const meshAddresses = mesh ? [`100.64.100.${slot}`, `100.64.101.${slot}`] : [];
	for (const a of meshAddresses) {
		sh(`ip -n ${name} addr add ${a}/32 dev ${link}i && ip route add ${a}/32 dev ${link}`);
	}
	const dir = mkdtempSync('/tmp/pelko-web-vnc-');
	// A host that does not come up leaves nothing behind.
	const orAbandon = abandoning(name, dir);
	sh(`printf '%s\\n' ${quoted(password)} | vncpasswd -f > ${join(dir, 'passwd')}`);
	let display = '';
	// Every host's X server takes display :0 and compiles its keymap into
	// /var/lib/xkb/server-0.xkm: the server gets a folder of its own there, in
	// the mount namespace that `ip netns exec` makes, so that another host's
	// server starting at the same time cannot remove or overwrite its file.
	const only = mesh ? ` -interface ${meshAddresses[0]}` : '';
	const xvnc = `exec Xvnc -displayfd 3 -geometry ${geometry} -depth 24 -rfbport 5900${only} -nolisten tcp -AlwaysShared -SecurityTypes VncAuth -PasswordFile ${join(dir, 'passwd')}`;
	const server = spawn('ip', ['netns', 'exec', name, 'sh', '-c', `mount -t tmpfs tmpfs /var/lib/xkb && ${xvnc}`], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
	let shown = '';
	server.stdio[3].on('data', (chunk) => (shown += chunk.toString()));
	await orAbandon(until('Xvnc', () => shown.includes('\n'), 20_000));
	display = `:${shown.trim()}`;
	const x = (command) => sh(`ip netns exec ${name} env DISPLAY=${display} sh -c ${quoted(command)}`);
	const rfbListening = () => {
		try {
			sh(`ip netns exec ${name} ss -Hltn 'sport = :5900' | grep -q LISTEN`);
			return true;
		} catch {
			return false;
		}
	};
	await orAbandon(until('the RFB port', rfbListening));
	// The link's IPv6 address stays tentative for a moment after it comes up,
	// and its settling reads as a network change to a browser started
	// meanwhile, which aborts the page's loads (ERR_NETWORK_CHANGED).
	await orAbandon(until('the test link to settle', () => sh(`ip -o addr show dev ${link} tentative`).trim() === '', 10_000));
	const clients = [];
	return {
		address,
		// The VPN address Xvnc answers on, and one where nothing does.
		meshAddress: meshAddresses[0] ?? null,
		silentMeshAddress: meshAddresses[1] ?? null,
		dir,
		x,
		// An X client left running until the host closes.
		start(command) {
			clients.push(spawn('ip', ['netns', 'exec', name, 'env', `DISPLAY=${display}`, 'sh', '-c', command], { stdio: 'ignore', detached: true }));
		},
		async close() {
			for (const c of clients) {
				try {
					process.kill(-c.pid, 'SIGKILL');
				} catch {
					// gone already
				}
			}
			server.kill('SIGTERM');
			try {
				sh(`ip netns pids ${name} | xargs -r kill -KILL`);
			} catch {
				// nothing left
			}
			execFileSync(netns, ['down', name]);
			rmSync(dir, { recursive: true, force: true });
		}
	};
}
