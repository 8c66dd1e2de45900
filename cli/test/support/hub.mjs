// The built hub on a throwaway database of the test cluster, with the
// operator alice signed up, for the command line's tests and benchmarks.
// Runs under scripts/test-db.
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { probeDeny } from '../../../libs/testing/scripts/probe_deny.mjs';

const secret = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
export const password = 'a long enough password';
export const deadlineMs = 20_000;

async function freePort() {
	return new Promise((resolve, reject) => {
		const server = createServer();
		server.once('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolve(port));
		});
	});
}

export async function until(what, probe, limitMs = deadlineMs) {
	const end = Date.now() + limitMs;
	while (!(await probe())) {
		if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
		await new Promise((resolve) => setTimeout(resolve, 20));
	}
}

// One request to the hub; `ca` (PEM) is the root an https hub is checked with.
function post(url, headers, body, ca) {
	const target = new URL(url);
	const module = target.protocol === 'https:' ? https : http;
	return new Promise((resolve, reject) => {
		const request = module.request(target, { method: body === undefined ? 'GET' : 'POST', headers, ca }, (response) => {
			let text = '';
			response.setEncoding('utf8');
			response.on('data', (chunk) => (text += chunk));
			response.on('end', () => resolve({ status: response.statusCode, text }));
		});
		request.on('error', reject);
		request.end(body);
	});
}

// Starts the hub; gives its origin, a scratch folder, the operator's login
// token, `sql` (a statement on its database, giving psql's unaligned output)
// and `stop`, which ends the hub and drops the database. With `tls`
// ({ cert, key, ca }: file paths and the root's PEM) it serves https; `env`
// is added to the serving hub's environment. The hub reaches the test
// hosts' networks alone unless `env` gives a PELKO_PROBE_DENY of its own.
export async function startHub(hubBinary, { tls, env: extra = {} } = {}) {
	const ownerUrl = process.env.PELKO_TEST_PG_OWNER_URL;
	const runtimeUrl = process.env.PELKO_TEST_PG_RUNTIME_URL;
	if (!ownerUrl || !runtimeUrl) throw new Error('this runs under scripts/test-db');
	const databaseUrl = (base, name) => base.replace('@/postgres?', `@/${name}?`);
	const scratch = mkdtempSync(join(tmpdir(), 'pelko-cli-'));
	const database = `pelko_cli_${process.pid}`;
	let hub;
	const stop = async () => {
		if (hub && hub.exitCode === null) {
			hub.kill('SIGTERM');
			await new Promise((resolve) => hub.once('exit', resolve));
		}
		try {
			execFileSync('psql', ['-X', '-q', ownerUrl, '-c', `drop database if exists ${database}`], { stdio: 'ignore' });
		} catch {
			// the throwaway cluster goes anyway
		}
		rmSync(scratch, { recursive: true, force: true });
	};
	try {
		execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', ownerUrl, '-c', `create database ${database}`]);
		const ownerFile = join(scratch, 'owner.url');
		const runtimeFile = join(scratch, 'hub.url');
		const keyFile = join(scratch, 'key');
		writeFileSync(ownerFile, `${databaseUrl(ownerUrl, database)}\n`, { mode: 0o600 });
		writeFileSync(runtimeFile, `${databaseUrl(runtimeUrl, database)}\n`, { mode: 0o600 });
		writeFileSync(keyFile, 'KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n', { mode: 0o600 });
		const tools = { PATH: '/usr/bin:/bin:/usr/sbin:/sbin', PELKO_KEY_FILE: keyFile };
		execFileSync(hubBinary, ['migrate'], { env: { ...tools, PELKO_DATABASE_URL_FILE: ownerFile }, stdio: ['ignore', 'ignore', 'inherit'] });
		const code = (aheadSeconds = 0) => {
			const at = new Date(Date.now() + aheadSeconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
			return execFileSync('oathtool', ['--totp', '-b', '--now', at, secret]).toString().trim();
		};
		execFileSync(hubBinary, ['operator', 'create', 'alice'], {
			env: { ...tools, PELKO_DATABASE_URL_FILE: runtimeFile },
			input: `${password}\n${secret}\n${code()}\n`,
			stdio: ['pipe', 'ignore', 'inherit']
		});
		for (let attempt = 0; attempt < 5; attempt++) {
			const port = await freePort();
			const origin = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
			const env = { ...tools, PELKO_PROBE_DENY: probeDeny, ...extra, PELKO_DATABASE_URL_FILE: runtimeFile, PELKO_LISTEN: `127.0.0.1:${port}`, PELKO_PERMITTED_NETWORKS: '127.0.0.0/8', PELKO_PUBLIC_ORIGIN: origin };
			if (tls) Object.assign(env, { PELKO_TLS_CERT_FILE: tls.cert, PELKO_TLS_KEY_FILE: tls.key });
			hub = spawn(hubBinary, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
			await until('the hub', async () => {
				if (hub.exitCode !== null) return true;
				try {
					return (await post(`${origin}/health`, {}, undefined, tls?.ca)).status === 200;
				} catch {
					return false;
				}
			});
			if (hub.exitCode !== null) continue;
			const login = await graphql(origin, '', 'mutation($input: LoginInput!) { login(input: $input) { token } }', {
				input: { username: 'alice', password, totpCode: code(30) }
			}, tls?.ca);
			const sql = (statement) =>
				execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', databaseUrl(ownerUrl, database), '-c', statement]).toString().trim();
			return { origin, scratch, token: login.login.token, sql, stop };
		}
		throw new Error('the hub did not start');
	} catch (error) {
		await stop();
		throw error;
	}
}

export async function graphql(origin, token, query, variables = {}, ca = undefined) {
	const headers = { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) };
	const response = await post(`${origin}/graphql`, headers, JSON.stringify({ query, variables }), ca);
	const body = JSON.parse(response.text);
	if (body.errors) throw new Error(JSON.stringify(body.errors));
	return body.data;
}
