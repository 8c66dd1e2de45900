// A link agent beside the flows' hub: `pelko-link hub` on a private state
// folder of its own and a relay of its own on loopback, the hub's link
// socket in a private folder of its own, and `pelko-link ctl` for the
// flow's own requests on the agent's control socket.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './harness.mjs';

// Starts a program, collecting its standard error, until a line of it matches.
async function started(what, program, args, ready) {
	const child = spawn(program, args, { env: {}, stdio: ['pipe', 'ignore', 'pipe'] });
	let lines = '';
	child.stderr.on('data', (chunk) => (lines += chunk));
	await until(what, async () => child.exitCode !== null || lines.split('\n').some(ready));
	if (child.exitCode !== null) throw new Error(`${what} did not start: ${lines}`);
	return { child, lines: () => lines.split('\n') };
}

async function stopped(child) {
	if (child.exitCode === null) {
		child.kill('SIGTERM');
		await new Promise((resolve) => child.once('exit', resolve));
	}
}

export async function startAgent(linkBinary, relayBinary) {
	const scratch = mkdtempSync(join(tmpdir(), 'pelko-link-'));
	const state = mkdtempSync(join(scratch, 'state-'));
	const hubFolder = mkdtempSync(join(scratch, 'hub-'));
	const said = 'pelko-link-relay: listening on ';
	const relay = await started('the relay', relayBinary, ['-listen', '127.0.0.1:0'], (l) => l.startsWith(said));
	const relayAt = relay.lines().find((l) => l.startsWith(said)).slice(said.length);
	const agent = await started('the link agent', linkBinary, ['hub', '-state', state, '-target', join(hubFolder, 'hub.sock'), '-relay', relayAt, '-stop-with-stdin'], (l) => l.includes('msg="the hub link is ready"'));

	return {
		// The relay the agent runs on, host:port.
		relayAt,
		// What the hub needs to use this agent.
		env: { PELKO_LINK_SOCKET: join(hubFolder, 'hub.sock'), PELKO_LINK_CONTROL: join(state, 'control.sock') },
		// One verb through `pelko-link ctl`; its result as JSON.
		ctl(verb, args) {
			const out = execFileSync(linkBinary, ['ctl', '-state', state, verb, ...(args === undefined ? [] : [JSON.stringify(args)])], { env: {}, stdio: ['ignore', 'pipe', 'inherit'] });
			return JSON.parse(out.toString());
		},
		async stop() {
			await stopped(agent.child);
			await stopped(relay.child);
			rmSync(scratch, { recursive: true, force: true });
		}
	};
}
