import { describe, expect, it } from 'vitest';
import type { DeviceStatus } from '$lib/operations/types';
import { checkCounts, headerProblem, withHeartbeat, type DeviceCheck } from './checks';

const check = (id: string, status: DeviceStatus, extra: Partial<DeviceCheck> = {}): DeviceCheck => ({
	id,
	name: id,
	type: 'ICMP',
	paused: false,
	status,
	lastHeartbeat: null,
	...extra
});
const beat = (at: string, status: DeviceStatus, message = '') => ({ at, status, responseTimeMs: 3, message });

describe('the Checks card', () => {
	it.each([
		[[], []],
		[[check('a', 'UP'), check('b', 'DOWN'), check('c', 'UP'), check('d', 'UNKNOWN')], ['Down 1', 'Unknown 1', 'Up 2']],
		[[check('a', 'MAINTENANCE'), check('b', 'DEGRADED')], ['Degraded 1', 'Maintenance 1']]
	])('counts %j as %j', (checks, shown) => {
		expect(checkCounts(checks).map((c) => `${c.title} ${c.count}`)).toEqual(shown);
	});
});

describe("the header's problem sentence", () => {
	it.each<[string, DeviceStatus, boolean, DeviceCheck[], string | null]>([
		['an up device', 'UP', false, [check('ping', 'UP')], null],
		['an up device in maintenance', 'UP', true, [check('ping', 'UP')], 'In maintenance.'],
		['no checks', 'UNKNOWN', false, [], 'No checks yet.'],
		['every check paused', 'DOWN', false, [check('ping', 'DOWN', { paused: true })], 'All checks paused.'],
		['a check without a beat, its name as written', 'UNKNOWN', false, [check('ssh tcp', 'UNKNOWN')], 'ssh tcp is unknown.'],
		['a name written with capitals', 'DOWN', false, [check('Web UI', 'DOWN')], 'Web UI is down.'],
		[
			'the latest message of the check with the status',
			'DOWN',
			false,
			[check('web', 'UP'), check('ssh', 'DOWN', { lastHeartbeat: beat('2026-01-01T00:00:00Z', 'DOWN', 'connection refused') })],
			'Connection refused.'
		],
		['a message that ends a sentence', 'DOWN', false, [check('a', 'DOWN', { lastHeartbeat: beat('2026-01-01T00:00:00Z', 'DOWN', 'timed out!') })], 'Timed out!']
	])('%s', (_, status, maintenance, checks, sentence) => {
		expect(headerProblem(status, maintenance, checks)).toBe(sentence);
	});
});

describe('live heartbeats', () => {
	const held = [check('a', 'UP', { lastHeartbeat: beat('2026-01-01T00:01:00Z', 'UP', 'ok') }), check('b', 'UP')];
	it.each<[string, string, string, DeviceStatus | null]>([
		['a newer beat replaces the status and the latest beat', 'a', '2026-01-01T00:02:00Z', 'DOWN'],
		['a beat of the same time is taken', 'a', '2026-01-01T00:01:00Z', 'DOWN'],
		['an older beat changes nothing', 'a', '2026-01-01T00:00:30Z', null],
		["another device's check changes nothing", 'z', '2026-01-01T00:02:00Z', null]
	])('%s', (_, checkId, at, status) => {
		const next = withHeartbeat(held, { checkId, deviceId: 'd', heartbeat: { at, status: 'DOWN', responseTimeMs: null } });
		if (status === null) expect(next).toBe(held);
		else {
			expect(next[0]).toEqual({ ...held[0], status, lastHeartbeat: { at, status: 'DOWN', responseTimeMs: null, message: '' } });
			expect(next[1]).toBe(held[1]);
		}
	});

	it('keeps the status of a check through a retry, and takes the Down that follows', () => {
		const held = [check('c', 'UP', { retries: 1 })];
		const refused = 'the connection failed: connection refused';
		const retried = withHeartbeat(held, { checkId: 'c', deviceId: 'd', heartbeat: { at: '2026-12-28T12:00:00Z', status: 'UNKNOWN', responseTimeMs: null, message: refused } });
		expect(retried[0]).toMatchObject({ status: 'UP', lastHeartbeat: { status: 'UNKNOWN', message: refused } });
		const down = withHeartbeat(retried, { checkId: 'c', deviceId: 'd', heartbeat: { at: '2026-12-28T12:00:05Z', status: 'DOWN', responseTimeMs: null, message: refused } });
		expect(down[0]).toMatchObject({ status: 'DOWN', lastHeartbeat: { status: 'DOWN', message: refused } });
	});
});
