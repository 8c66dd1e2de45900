// The built pelko-gateway for the browser flows, as the tests start it: on
// an address of the loopback it picks itself, told to the hub in
// PELKO_GATEWAY.
import { spawn } from 'node:child_process';
import { until } from './harness.mjs';

export async function startGateway(binary) {
	// A group of its own: its session processes go with it.
	const gateway = spawn(binary, ['listen', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
	let lines = '';
	gateway.stderr.on('data', (chunk) => (lines += chunk.toString()));
	await until('the gateway', () => /listening on (\S+)/.test(lines) || gateway.exitCode !== null, 10_000);
	const address = /listening on (\S+)/.exec(lines)?.[1];
	if (!address) throw new Error(`the gateway did not start: ${lines}`);
	return {
		address,
		lines: () => lines,
		async stop() {
			if (gateway.exitCode === null) {
				const exited = new Promise((resolve) => gateway.once('exit', resolve));
				process.kill(-gateway.pid, 'SIGKILL');
				await exited;
			}
		}
	};
}
