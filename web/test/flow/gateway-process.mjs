// The built pelko-gateway for the browser flows, as the tests start it: on
// an address of the loopback it picks itself, told to the hub in
// PELKO_GATEWAY, with a secret of its own that the hub reads from the file
// in PELKO_GATEWAY_SECRET_FILE.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './harness.mjs';

export async function startGateway(binary) {
	const folder = mkdtempSync(join(tmpdir(), 'pelko-flow-gateway-'));
	const secretFile = join(folder, 'secret');
	writeFileSync(secretFile, randomBytes(32), { mode: 0o600 });
	// A group of its own: its session processes go with it.
	const gateway = spawn(binary, ['listen', '127.0.0.1:0', '--secret-file', secretFile], {
		stdio: ['ignore', 'ignore', 'pipe'],
		detached: true
	});
	let lines = '';
	gateway.stderr.on('data', (chunk) => (lines += chunk.toString()));
	await until('the gateway', () => /listening on (\S+)/.test(lines) || gateway.exitCode !== null, 10_000);
	const address = /listening on (\S+)/.exec(lines)?.[1];
	if (!address) throw new Error(`the gateway did not start: ${lines}`);
	return {
		address,
		secretFile,
		lines: () => lines,
		async stop() {
			if (gateway.exitCode === null) {
				const exited = new Promise((resolve) => gateway.once('exit', resolve));
				process.kill(-gateway.pid, 'SIGKILL');
				await exited;
			}
			rmSync(folder, { recursive: true, force: true });
		}
	};
}
