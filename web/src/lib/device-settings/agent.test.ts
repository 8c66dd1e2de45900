import { describe, expect, it } from 'vitest';
import { agentState, installCommand, isEnrolmentCode, plainHttpsOrigin, shellQuoted, timeLeft } from './agent';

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

	it('names the state', () => {
		expect(agentState(null, false)).toBe('reading');
		expect(agentState({ metricsSource: 'AGENT', metricsStale: true }, false)).toBe('stale');
		expect(agentState({ metricsSource: 'AGENT', metricsStale: false }, false)).toBe('current');
		expect(agentState(null, true)).toBe('failed');
	});

	it('knows a code by its form', () => {
		expect(isEnrolmentCode('pelko_enrol_' + 'A'.repeat(22))).toBe(true);
		expect(isEnrolmentCode('pelko_enrol_' + 'A'.repeat(21))).toBe(false);
	});
});
