import { describe, expect, it } from 'vitest';
import { agentState, agentTexts, installCommand, installFailures, installHere, installOffered, isEnrolmentCode, plainHttpsOrigin, revokeOffered, shellQuoted, timeLeft } from './agent';
import type { Bridge } from '$lib/shell/capabilities';

describe('agent panel', () => {
	it.each([
		['https://hub.example', true],
		['https://hub.example:443', true],
		['https://hub.example:8443', false],
		['http://hub.example', false],
		['https://hub.example/path', false],
		['not an address', false]
	])('takes %s as a plain https origin: %s', (origin, plain) => {
		expect(plainHttpsOrigin(origin)).toBe(plain);
	});

	it('quotes the origin as one shell word', () => {
		expect(installCommand('https://hub.example')).toBe("pelko-agent enrol --hub 'https://hub.example' -");
		expect(shellQuoted("a'b")).toBe("'a'\\''b'");
		expect(installCommand('https://hub.example:8443')).toBeNull();
	});

	it('counts down in minutes and seconds', () => {
		expect(timeLeft(900_000)).toBe('15:00');
		expect(timeLeft(61_500)).toBe('1:02');
		expect(timeLeft(-5)).toBe('0:00');
	});

	it.each([
		['not read yet', null, false, 'reading', false],
		['a failed read', null, true, 'failed', false],
		['an agent with fresh readings', { metricsSource: 'AGENT', metricsStale: false }, false, 'current', true],
		['an agent gone quiet, or revoked', { metricsSource: 'AGENT', metricsStale: true }, false, 'stale', true],
		['SSH metrics with fresh readings', { metricsSource: 'SSH', metricsStale: false }, false, 'current', false],
		['SSH metrics gone quiet', { metricsSource: 'SSH', metricsStale: true }, false, 'stale', false],
		['no source and never an agent', { metricsSource: 'NONE', metricsStale: false }, false, 'off', false],
		['no source, marked stale', { metricsSource: 'NONE', metricsStale: true }, false, 'off', false]
	] as const)('names the state of %s and offers revoking only for an agent', (_what, status, failed, state, revoke) => {
		expect(agentState(status, failed)).toBe(state);
		expect(agentTexts[state]).toMatch(/\.$/);
		expect(revokeOffered(status)).toBe(revoke);
	});

	it('knows a code by its form', () => {
		expect(isEnrolmentCode('pelko_enrol_' + 'A'.repeat(22))).toBe(true);
		expect(isEnrolmentCode('pelko_enrol_' + 'A'.repeat(21))).toBe(false);
	});
});

// A desktop bridge answering named commands from a table; a value that is an
// Error-like object with a code is thrown as the command's failure.
function bridge(answers: Record<string, unknown>) {
	const calls: [string, object][] = [];
	const b: Bridge = {
		invoke: async (name, args) => {
			calls.push([name, args]);
			const answer = answers[name];
			if (answer instanceof Error) throw answer;
			return answer;
		}
	};
	return { b, calls };
}

const failure = (code: string) => Object.assign(new Error('said by the app'), { code });
const here = { vpnAddress: '100.64.0.7', name: 'desk', user: 'ann', os: 'LINUX', sshListening: true };

describe('agent install on this computer', () => {
	it.each([
		['this computer, carried', '100.64.0.7', here, true, true],
		['another device', '100.64.0.8', here, true, false],
		['no VPN address', '100.64.0.7', { ...here, vpnAddress: null }, true, false],
		['not carried', '100.64.0.7', here, false, false],
		['carried, asked from another window', '100.64.0.7', here, failure('caller'), false]
	])('offers the install for %s: %s', async (_what, host, machine, bundled, offered) => {
		const { b, calls } = bridge({ this_machine_read: machine, agent_bundled: bundled });
		expect(await installOffered(b, async () => 'https://vpn.example', host)).toBe(offered);
		expect(calls[0]).toEqual(['this_machine_read', { loginServer: 'https://vpn.example' }]);
	});

	it('offers nothing without the app or the login server', async () => {
		const { b, calls } = bridge({ this_machine_read: here, agent_bundled: true });
		expect(await installOffered(null, async () => 'https://vpn.example', '100.64.0.7')).toBe(false);
		expect(await installOffered(b, async () => null, '100.64.0.7')).toBe(false);
		expect(calls).toEqual([]);
	});

	it('installs with a fresh code and the hub origin', async () => {
		const { b, calls } = bridge({ agent_install: null });
		const code = 'pelko_enrol_' + 'A'.repeat(22);
		const outcome = await installHere(b, async () => ({ ok: true, code }), 'https://hub.example');
		expect(outcome).toEqual({ ok: true, message: 'Agent installed and running.' });
		expect(calls).toEqual([['agent_install', { code, origin: 'https://hub.example' }]]);
	});

	it('runs nothing when the hub made no code', async () => {
		const { b, calls } = bridge({ agent_install: null });
		const outcome = await installHere(b, async () => ({ ok: false, message: 'This token cannot do that.' }), 'https://hub.example');
		expect(outcome).toEqual({ ok: false, message: 'This token cannot do that.' });
		expect(calls).toEqual([]);
	});

	it.each([
		['busy', 'An install is already running.'],
		['untrusted', installFailures.untrusted],
		['timed-out', 'The agent did not finish in time.'],
		['not-bundled', 'This build carries no agent. Use the install command.'],
		['something new', 'The install did not finish.']
	])('says what a failure with code %s means', async (code, message) => {
		const { b } = bridge({ agent_install: failure(code) });
		const outcome = await installHere(b, async () => ({ ok: true, code: 'pelko_enrol_' + 'B'.repeat(22) }), 'https://hub.example');
		expect(outcome).toEqual({ ok: false, message });
	});
});
