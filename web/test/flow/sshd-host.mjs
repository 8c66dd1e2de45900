// An OpenSSH server on a network-namespace test host for the browser
// flows: its own host key, one user with a password and /bin/sh (whose
// prompt is "$ "), sftp, and the accounts kept inside the server's own
// mount namespace. Needs root, as scripts/netns does.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './harness.mjs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const sh = (command) => execFileSync('sh', ['-c', command]).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

export async function sshdHost({ user, password }) {
	const name = `pelko-web-${process.pid}`;
	// The slot is chosen and taken under the lock the C++ test hosts use.
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const dir = mkdtempSync('/tmp/pelko-web-sshd-');
	chmodSync(dir, 0o711);
	const home = join(dir, `home-${user}`);
	mkdirSync(home);
	const id = 20_000 + (process.pid % 10_000);
	sh(`chown ${id}:${id} ${home}`);
	const hash = sh(`openssl passwd -6 ${quoted(password)}`).trim();
	writeFileSync(join(dir, 'passwd'), `${readFileSync('/etc/passwd', 'utf8')}${user}:x:${id}:${id}::${home}:/bin/sh\n`);
	writeFileSync(join(dir, 'group'), `${readFileSync('/etc/group', 'utf8')}${user}:x:${id}:\n`);
	writeFileSync(join(dir, 'shadow'), `${readFileSync('/etc/shadow', 'utf8')}${user}:${hash}:19000:0:99999:7:::\n`, { mode: 0o600 });
	writeFileSync(join(dir, 'pam-sshd'), 'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\npassword required pam_deny.so\n');

	const makeKey = () => {
		rmSync(join(dir, 'host_key'), { force: true });
		rmSync(join(dir, 'host_key.pub'), { force: true });
		sh(`ssh-keygen -q -N '' -t ed25519 -f ${join(dir, 'host_key')}`);
	};
	makeKey();
	writeFileSync(
		join(dir, 'sshd_config'),
		`HostKey ${join(dir, 'host_key')}\nPort 22\nListenAddress ${address}\nPidFile ${join(dir, 'sshd.pid')}\nLogLevel DEBUG1\nUsePAM yes\n` +
			'PasswordAuthentication yes\nKbdInteractiveAuthentication yes\nPubkeyAuthentication no\nStrictModes no\nPermitRootLogin no\n' +
			'Subsystem sftp internal-sftp\n'
	);
	let server = null;
	// The accounts lie in a layer over /etc of the server's own, not on
	// mounts over the files: a file mounted over /etc/passwd is unmounted
	// whenever the machine's own is replaced (useradd and userdel rename a
	// new one into place, as other tests do), and the server then knows no
	// "ann". A file in the layer stays whatever the machine does to its own.
	const layer = join(dir, 'etc-layer');
	mkdirSync(layer);
	const start = async () => {
		writeFileSync(join(dir, 'sshd.log'), '');
		const inner =
			`mount -t tmpfs -o mode=0700 tmpfs ${layer} && mkdir ${layer}/upper ${layer}/work && ` +
			`mount -t overlay overlay -o lowerdir=/etc,upperdir=${layer}/upper,workdir=${layer}/work /etc && ` +
			`cp ${dir}/passwd /etc/passwd && cp ${dir}/shadow /etc/shadow && cp ${dir}/group /etc/group && ` +
			`cp ${dir}/pam-sshd /etc/pam.d/sshd && ` +
			`exec /usr/sbin/sshd -D -f ${dir}/sshd_config -E ${dir}/sshd.log`;
		server = spawn('ip', ['netns', 'exec', name, 'sh', '-c', `mkdir -p /run/sshd && exec unshare -m sh -c ${quoted(inner)}`], { stdio: 'ignore' });
		await until('sshd', () => readFileSync(join(dir, 'sshd.log'), 'utf8').includes('Server listening on'), 10_000);
	};
	const stop = () => {
		sh(`ip netns pids ${name} | xargs -r kill -KILL`);
		server = null;
	};
	await start();
	// The link's IPv6 address stays tentative for a moment after it comes up,
	// and its settling reads as a network change to a browser started
	// meanwhile, which aborts the page's loads (ERR_NETWORK_CHANGED).
	const link = sh(`printf 'pk%s' "$(printf '%s' ${quoted(name)} | cksum | cut -d' ' -f1)"`).trim();
	await until('the test link to settle', () => sh(`ip -o addr show dev ${link} tentative`).trim() === '', 10_000);
	return {
		address,
		home,
		// The SHA-256 fingerprint as ssh-keygen prints it, in hex.
		fingerprint() {
			return Buffer.from(this.openSshFingerprint().slice('SHA256:'.length), 'base64').toString('hex');
		},
		// The same as ssh-keygen prints it: "SHA256:" and base64.
		openSshFingerprint() {
			const line = sh(`ssh-keygen -l -E sha256 -f ${join(dir, 'host_key.pub')}`);
			return /SHA256:[A-Za-z0-9+/]+/.exec(line)?.[0] ?? '';
		},
		// The host drops every packet to its SSH port, or stops doing so.
		dropSsh(drop) {
			if (drop) sh(`ip netns exec ${name} nft -f - <<'NFT'\ntable inet pelko_drop {\n chain input { type filter hook input priority 0; tcp dport 22 drop; }\n}\nNFT`);
			else sh(`ip netns exec ${name} nft delete table inet pelko_drop`);
		},
		// A new host key, as after a reinstall.
		async replaceKey() {
			stop();
			makeKey();
			await start();
		},
		owner: `${id}:${id}`,
		async close() {
			if (server) stop();
			execFileSync(netns, ['down', name]);
			rmSync(dir, { recursive: true, force: true });
		}
	};
}
