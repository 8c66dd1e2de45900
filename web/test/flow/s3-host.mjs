// A release bucket for the browser flows: the project's S3 stand-in on
// HTTPS port 443 of a network-namespace test host, with a certificate of a
// throwaway authority for its address, its two keys in files and a
// minisign updater key, as the hub's release settings name them. Needs
// root, as scripts/netns does.
//
// `updaterKey` ({ public, secret, password }) names the updater key's files
// instead of a fresh key; `publicName` serves the public reads under that
// name as well, which the hub then sees in a mount namespace of its own
// (`hub(binary)` gives the program to start).
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;
const standIn = new URL('../../../libs/testing/scripts/s3_standin.py', import.meta.url).pathname;
const sh = (command, input) => execFileSync('sh', ['-c', command], input === undefined ? {} : { input }).toString();
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

export async function s3Host({ updaterKey = null, publicName = null } = {}) {
	const name = `pelko-web-s3-${process.pid}`;
	const address = sh(`flock /tmp/pelko-netns.lock sh -c ${quoted(`n=$(${netns} free) && ${netns} up ${name} $n`)}`).trim();
	const dir = mkdtempSync('/tmp/pelko-web-s3-');
	const at = (file) => join(dir, file);
	sh(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pelko-flow-s3-ca -keyout ${at('ca.key')} -out ${at('ca.pem')} 2>/dev/null`);
	sh(
		`openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bucket -keyout ${at('peer.key')} -out ${at('peer.csr')} 2>/dev/null && ` +
			`printf 'subjectAltName=IP:${address}${publicName ? `,DNS:${publicName}` : ''}\\n' > ${at('ext')} && ` +
			`openssl x509 -req -in ${at('peer.csr')} -CA ${at('ca.pem')} -CAkey ${at('ca.key')} -CAcreateserial -days 2 -extfile ${at('ext')} -out ${at('peer.pem')} 2>/dev/null`
	);
	const bucket = 'pelko-releases';
	const keyId = 'AKIAPELKOFLOW0000001';
	writeFileSync(at('access_key_id'), `${keyId}\n`, { mode: 0o600 });
	writeFileSync(at('secret_access_key'), 'flow-secret-access-key-0123456789abcdef\n', { mode: 0o600 });
	// The updater key, as `minisign -G` makes it, with its password.
	if (updaterKey) {
		writeFileSync(at('updater_password'), `${updaterKey.password}\n`, { mode: 0o600 });
		copyFileSync(updaterKey.public, at('updater.pub'));
		copyFileSync(updaterKey.secret, at('updater.key'));
		chmodSync(at('updater.key'), 0o600);
	} else {
		writeFileSync(at('updater_password'), 'flow updater password\n', { mode: 0o600 });
		sh(`minisign -G -f -p ${at('updater.pub')} -s ${at('updater.key')}`, 'flow updater password\nflow updater password\n');
	}
	// The whole public key file, its comment line too.
	const publicKey = readFileSync(at('updater.pub'), 'utf8');
	const server = spawn(
		'ip',
		['netns', 'exec', name, '/usr/bin/python3', standIn, '--bucket', bucket, '--access-key-id', keyId, '--secret-file', at('secret_access_key'), '--listen', address, '--port', '443', '--cert', at('peer.pem'), '--key', at('peer.key')],
		{ stdio: ['ignore', 'pipe', 'inherit'] }
	);
	await new Promise((resolve, reject) => {
		const timer = setTimeout(() => reject(new Error('the S3 stand-in did not start')), 10_000);
		createInterface({ input: server.stdout }).on('line', (line) => {
			if (line.startsWith('ready')) {
				clearTimeout(timer);
				resolve();
			}
		});
		server.once('exit', () => reject(new Error('the S3 stand-in ended')));
	});
	const endpoint = `https://${address}`;
	const publicBase = publicName ? `https://${publicName}` : endpoint;
	if (publicName) writeFileSync(at('hosts'), `127.0.0.1 localhost\n${address} ${publicName}\n`);
	return {
		address,
		endpoint,
		authority: at('ca.pem'),
		publicBase,
		updaterPublicKey: at('updater.pub'),
		// The hub binary to start: with `publicName`, the hub in a mount
		// namespace whose hosts file maps the name to the bucket.
		hub(binary) {
			if (!publicName) return binary;
			const wrapper = at('hub');
			writeFileSync(wrapper, `#!/bin/sh\nexec unshare --mount --propagation private sh -c 'mount --bind ${at('hosts')} /etc/hosts && exec "$0" "$@"' '${binary.replaceAll("'", "'\\''")}' "$@"\n`);
			chmodSync(wrapper, 0o755);
			return wrapper;
		},
		// The hub's release settings for this bucket.
		env: {
			PELKO_RELEASES_ENDPOINT: endpoint,
			PELKO_RELEASES_BUCKET: bucket,
			PELKO_RELEASES_PUBLIC_BASE: publicBase,
			PELKO_RELEASES_ACCESS_KEY_ID_FILE: at('access_key_id'),
			PELKO_RELEASES_SECRET_ACCESS_KEY_FILE: at('secret_access_key'),
			PELKO_UPDATER_PUBLIC_KEY: publicKey,
			PELKO_UPDATER_KEY_FILE: at('updater.key'),
			PELKO_UPDATER_KEY_PASSWORD_FILE: at('updater_password'),
			SSL_CERT_FILE: at('ca.pem')
		},
		objects: () => JSON.parse(sh(`curl -s --cacert ${at('ca.pem')} ${endpoint}/_standin/objects`)),
		// Stores bytes under a key, as a finished publishing would have.
		put(key, bytes) {
			const body = at('put.body');
			writeFileSync(body, bytes);
			sh(`curl -s --fail --cacert ${at('ca.pem')} -X POST --data-binary @${body} ${quoted(`${endpoint}/_standin/put?key=${encodeURIComponent(key)}`)}`);
		},
		// Spoils the next requests of a key (the stand-in's rules).
		rule(rule) {
			sh(`curl -s --fail --cacert ${at('ca.pem')} -X POST --data-binary @- ${endpoint}/_standin/rules`, JSON.stringify(rule));
		},
		// A public read of a key: its status and bytes.
		read(key) {
			const body = at('read.body');
			const status = sh(`curl -s --cacert ${at('ca.pem')} -o ${body} -w '%{http_code}' ${endpoint}/${key}`);
			return { status: Number(status), bytes: readFileSync(body) };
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
