// A link agent beside the flows' hub: its private state folder, the hub's
// link socket in a private folder of its own, and `pelko-link ctl` for the
// flow's own requests on the agent's control socket.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './harness.mjs';

// The stand-in plays the agent's control verbs until the flows run beside
// `pelko-link hub`.
const standIn = new URL('../../../hub/test/fleet/link/agent_stand_in.py', import.meta.url).pathname;

export async function startAgent(linkBinary) {
	const state = mkdtempSync(join(tmpdir(), 'pelko-link-state-'));
	const hubFolder = mkdtempSync(join(tmpdir(), 'pelko-link-hub-'));
	const devices = join(hubFolder, 'devices.json');
	writeFileSync(devices, '[]', { mode: 0o600 });
	const agent = spawn('/usr/bin/python3', [standIn, join(state, 'control.sock'), devices], { stdio: ['pipe', 'pipe', 'inherit'] });
	let output = '';
	agent.stdout.on('data', (chunk) => (output += chunk));
	await until('the link agent', async () => agent.exitCode !== null || output.split('\n').includes('ready'));
	if (agent.exitCode !== null) throw new Error('the link agent did not start');

	return {
		// What the hub needs to use this agent.
		env: { PELKO_LINK_SOCKET: join(hubFolder, 'hub.sock'), PELKO_LINK_CONTROL: join(state, 'control.sock') },
		// One verb through `pelko-link ctl`; its result as JSON.
		ctl(verb, args) {
			const out = execFileSync(linkBinary, ['ctl', '-state', state, verb, ...(args === undefined ? [] : [JSON.stringify(args)])], { env: {}, stdio: ['ignore', 'pipe', 'inherit'] });
			return JSON.parse(out.toString());
		},
		async stop() {
			if (agent.exitCode === null) {
				agent.kill('SIGTERM');
				await new Promise((resolve) => agent.once('exit', resolve));
			}
			rmSync(state, { recursive: true, force: true });
			rmSync(hubFolder, { recursive: true, force: true });
		}
	};
}
