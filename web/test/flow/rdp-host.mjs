// An RDP desktop on a network-namespace test host for the browser flows, as
// the gateway's tests make theirs: xrdp over TLS on port 3389, signing in to
// an Xvnc (TigerVNC) whose VNC password is the RDP one, with a certificate
// made for the test over a key of its own; X clients run against the
// desktop's display inside the host. Needs root, as scripts/netns does.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { abandoning } from './abandoning.mjs';
import { until } from './harness.mjs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const makeCertificate = new URL('../../../gateway/test/support/make_certificate.py', import.meta.url).pathname;
const sh = (command) => execFileSync('sh', ['-c', command]).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// xrdp's own configuration with the test's port, TLS, certificate, log and
// one desktop it signs in to without asking.
function xrdpIni(address, dir, certificate) {
	let globals = false;
	const lines = readFileSync('/etc/xrdp/xrdp.ini', 'utf8')
		.split('\n')
		.map((line) => {
			if (line === '[Globals]') globals = true;
			else if (line.startsWith('[')) globals = false;
			if (globals && line.startsWith('port=')) return `port=tcp://${address}:3389`;
			if (globals && line.startsWith('security_layer=')) return 'security_layer=tls';
			if (globals && line.startsWith('certificate=')) return `certificate=${join(dir, certificate)}`;
			if (globals && line.startsWith('key_file=')) return `key_file=${join(dir, 'key.pem')}`;
			if (globals && line.startsWith('autorun=')) return 'autorun=desk';
			if (line.startsWith('LogFile=')) return `LogFile=${join(dir, 'xrdp.log')}`;
			return line;
		});
	return `${lines.join('\n')}\n[desk]\nname=desk\nlib=libvnc.so\nusername=ask\npassword=ask\nip=127.0.0.1\nport=5900\n`;
}

export async function rdpHost({ password, geometry = '1024x768' }) {
	const name = `pelko-rdp-${process.pid}`;
	// The slot is chosen and taken under the lock the C++ test hosts use.
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const dir = mkdtempSync('/tmp/pelko-web-rdp-');
	// A host that does not come up leaves nothing behind.
	const orAbandon = abandoning(name, dir);
	// Two certificates over one key: "other.pem" stands for the device's
	// renewed certificate.
	sh(
		`cd ${dir} && openssl genrsa -out key.pem 2048 2>/dev/null && python3 ${makeCertificate} key.pem cert.pem rdp.test 0 2 && python3 ${makeCertificate} key.pem other.pem rdp.test 0 2`
	);
	sh(`printf '%s\\n' ${quoted(password)} | vncpasswd -f > ${join(dir, 'vncpasswd')}`);
	// A keymap folder of its own, as the VNC host's Xvnc has (see vnc-host.mjs).
	const command = `exec Xvnc -displayfd 3 -geometry ${geometry} -depth 24 -rfbport 5900 -interface 127.0.0.1 -nolisten tcp -SecurityTypes VncAuth -PasswordFile ${join(dir, 'vncpasswd')}`;
	const xvnc = spawn('ip', ['netns', 'exec', name, 'sh', '-c', `mount -t tmpfs tmpfs /var/lib/xkb && ${command}`], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
	let shown = '';
	xvnc.stdio[3].on('data', (chunk) => (shown += chunk.toString()));
	await orAbandon(until('Xvnc', () => shown.includes('\n'), 20_000));
	const display = `:${shown.trim()}`;
	const x = (command) => sh(`ip netns exec ${name} env DISPLAY=${display} sh -c ${quoted(command)}`);
	const listening = () => {
		try {
			return sh(`ip netns exec ${name} ss -Hltn 'sport = :3389'`).includes('LISTEN');
		} catch {
			return false;
		}
	};

	let server = null;
	let certificate = 'cert.pem';
	// xrdp keeps its pid file in /run/xrdp, machine-wide: each start gets a
	// folder of its own there, in the mount namespace that `ip netns exec`
	// gives the command. The folder itself goes with /run at each boot and
	// only xrdp's service makes it again. A group of its own: its connection
	// processes go with it.
	const startXrdp = async () => {
		writeFileSync(join(dir, 'xrdp.ini'), xrdpIni(address, dir, certificate));
		server = spawn('ip', ['netns', 'exec', name, 'sh', '-c', `mkdir -p /run/xrdp && mount -t tmpfs tmpfs /run/xrdp && exec xrdp -n -c ${join(dir, 'xrdp.ini')} >${join(dir, 'xrdp.out')} 2>&1`], {
			stdio: 'ignore',
			detached: true
		});
		await until('xrdp', listening);
	};
	const stopXrdp = async () => {
		if (server && server.exitCode === null) {
			const exited = new Promise((resolve) => server.once('exit', resolve));
			try {
				process.kill(-server.pid, 'SIGKILL');
			} catch {
				// gone already
			}
			await exited;
		}
		server = null;
		await until('the RDP port to close', () => !listening());
	};
	await orAbandon(startXrdp());

	const link = sh(`printf 'pk%s' "$(printf '%s' ${quoted(name)} | cksum | cut -d' ' -f1)"`).trim();
	await orAbandon(until('the test link to settle', () => sh(`ip -o addr show dev ${link} tentative`).trim() === '', 10_000));
	const clients = [];
	return {
		address,
		dir,
		x,
		// The screen's size as the X server gives it, "WIDTHxHEIGHT".
		screenSize() {
			return /dimensions:\s+(\d+x\d+) pixels/.exec(x('xdpyinfo'))?.[1] ?? '';
		},
		// The SHA-256 fingerprint of the certificate xrdp presents, as
		// openssl prints it (upper-case pairs joined by colons).
		fingerprint() {
			return sh(`openssl x509 -noout -fingerprint -sha256 -in ${join(dir, certificate)}`).trim().replace(/^.*=/, '');
		},
		// xrdp started again with the other certificate over the same key.
		async renewCertificate() {
			await stopXrdp();
			certificate = 'other.pem';
			await startXrdp();
		},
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
			await stopXrdp().catch(() => {});
			xvnc.kill('SIGTERM');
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
