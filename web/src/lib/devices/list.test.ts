import { describe, expect, it } from 'vitest';
import type { DeviceStatus, ListCheck, ListDevice } from '$lib/operations/types';
import {
	applyStatusChange,
	connectsOf,
	insertBeat,
	metersOf,
	problemOf,
	rowsOf,
	showsIp,
	sortLocally,
	spanText,
	stripLabel,
	stripOf,
	tally,
	uptimeText,
	wakeFailure,
	type StripBeat
} from './list';
import { listVariables, pressStatus, readQuery, writeQuery } from './query';
import { coalesced } from './refetch';
import { heartbeatTitle, icmpSocketFix } from './words';

function device(id: string, status: DeviceStatus, extra: Partial<ListDevice> = {}): ListDevice {
	return {
		id,
		name: id,
		host: `${id}.lan`,
		ip: null,
		tags: [],
		maintenance: false,
		status,
		uptime: null,
		os: 'LINUX',
		distribution: null,
		macAddress: null,
		metricsSource: 'NONE',
		readings: null,
		accessWarnings: [],
		webInterfaces: [],
		rdp: null,
		vnc: null,
		ssh: null,
		checks: [],
		...extra
	};
}

const minute = 60_000;
const at = (m: number) => new Date(Date.UTC(2026, 0, 1) + m * minute).toISOString();
const beat = (checkId: string, m: number, status: DeviceStatus = 'UP', message = ''): StripBeat => ({ checkId, at: at(m), status, responseTimeMs: 5, message });

describe('list query in the address', () => {
	it('keeps only known statuses and drops empty and repeated tags', () => {
		const query = readQuery(new URLSearchParams('status=FOO&status=UP&tag=&tag=a&tag=a'));
		expect(query.statuses).toEqual(['UP']);
		expect(query.tags).toEqual(['a']);
	});

	it.each([
		['', { view: 'table', name: '', statuses: [], tags: [], site: null, sort: 'STATUS' }],
		['view=grid&q=web&site=s1&sort=UPTIME', { view: 'grid', name: 'web', site: 's1', sort: 'UPTIME' }],
		['view=tiles&sort=SIZE&site=', { view: 'table', sort: 'STATUS', site: null }],
		['status=DOWN&status=DEGRADED', { statuses: ['DOWN', 'DEGRADED'] }]
	])('reads %j', (text, expected) => {
		expect(readQuery(new URLSearchParams(text))).toMatchObject(expected);
	});

	it.each(['', 'view=grid', 'q=a+b&status=DOWN&tag=x&tag=y&site=s&sort=NAME'])('writes %j back as it was', (text) => {
		expect(writeQuery(readQuery(new URLSearchParams(text))).toString()).toBe(text);
	});

	it.each([
		['', { sort: 'STATUS', first: 200 }],
		['q=web&status=UP&tag=a&site=s1&sort=NAME', { filter: { name: 'web', status: ['UP'], tags: ['a'], siteId: 's1' }, sort: 'NAME', first: 200 }]
	])('asks the hub for %j with %j', (text, variables) => {
		expect(listVariables(readQuery(new URLSearchParams(text)))).toEqual(variables);
	});

	it.each([
		[[], 'DOWN', ['DOWN']],
		[['DOWN'], 'DOWN', []],
		[['DOWN', 'UP'], 'DOWN', ['DOWN']],
		[['DOWN'], null, []]
	] as [DeviceStatus[], DeviceStatus | null, DeviceStatus[]][])('pressing the tally with %j and %s filters %j', (current, pressed, next) => {
		expect(pressStatus(current, pressed)).toEqual(next);
	});
});

describe('tally and groups', () => {
	const devices = [device('a', 'UP'), device('b', 'DOWN'), device('c', 'UP'), device('d', 'MAINTENANCE')];
	it('counts the total first, then each present status problems first', () => {
		expect(tally(devices).map((b) => b.text)).toEqual(['4 devices', '1 down', '1 in maintenance', '2 up']);
		expect(tally([device('a', 'UNKNOWN')]).map((b) => b.text)).toEqual(['1 device', '1 unknown']);
	});

	it('heads each group of a status-sorted list', () => {
		const rows = rowsOf(sortLocally(devices, 'STATUS'), 'STATUS', false);
		expect(rows.map((r) => (r.kind === 'heading' ? `${r.group} ${r.count}` : r.device.id))).toEqual([
			'Needs a look 1',
			'b',
			'In maintenance 1',
			'd',
			'Up 2',
			'a',
			'c'
		]);
	});

	it.each([
		['NAME', false],
		['STATUS', true]
	] as const)('has no headings sorted by %s with filter %s', (sort, filtered) => {
		expect(rowsOf(devices, sort, filtered).every((r) => r.kind === 'device')).toBe(true);
	});
});

describe('live status changes', () => {
	const loaded = { devices: [device('a', 'DOWN'), device('b', 'DOWN')], totalCount: 2 };
	it('drops a listed device that leaves the status filter', () => {
		const { loaded: next, refetch } = applyStatusChange(loaded, { deviceId: 'a', status: 'UP' }, ['DOWN'], 'STATUS');
		expect(next.devices.map((d) => d.id)).toEqual(['b']);
		expect(next.totalCount).toBe(1);
		expect(refetch).toBe(false);
	});

	it.each([
		[['DOWN'], 'DOWN', true],
		[['DOWN'], 'UP', false],
		[[], 'DOWN', false]
	] as [DeviceStatus[], DeviceStatus, boolean][])('refetches for an unlisted device under the filter %j turning %s: %s', (filter, status, refetch) => {
		expect(applyStatusChange(loaded, { deviceId: 'z', status }, filter, 'STATUS').refetch).toBe(refetch);
	});

	it.each([
		['STATUS', ['b', 'a', 'c']],
		['NAME', ['a', 'b', 'c']]
	] as const)('sorted by %s moves the changed device to %j', (sort, order) => {
		const list = { devices: [device('a', 'UP'), device('b', 'UP'), device('c', 'UP')], totalCount: 3 };
		expect(applyStatusChange(list, { deviceId: 'b', status: 'DOWN' }, [], sort).loaded.devices.map((d) => d.id)).toEqual(order);
	});

	it('sorts by uptime lowest first, devices without one last', () => {
		const list = [device('a', 'UP', { uptime: 0.9 }), device('b', 'UP'), device('c', 'UP', { uptime: 0.5 })];
		expect(sortLocally(list, 'UPTIME').map((d) => d.id)).toEqual(['c', 'a', 'b']);
	});

	it('runs one refetch and queues one more however many are asked', async () => {
		let runs = 0;
		let release: () => void = () => {};
		const refetch = coalesced(async () => {
			runs++;
			await new Promise<void>((resolve) => (release = resolve));
		});
		const first = refetch.ask();
		void refetch.ask();
		void refetch.ask();
		void refetch.ask();
		expect(runs).toBe(1);
		release();
		await Promise.resolve();
		await new Promise((resolve) => setImmediate(resolve));
		expect(runs).toBe(2);
		refetch.stop();
		release();
		await first;
		void refetch.ask();
		expect(runs).toBe(2);
	});
});

describe('heartbeat strip', () => {
	const full = Array.from({ length: 50 }, (_, i) => beat('c1', i + 10));
	it.each([
		['a new heartbeat at the end', beat('c1', 100), 50, at(100)],
		['one older than all fifty kept', beat('c1', 1), 50, at(59)],
		['one already there', beat('c1', 30), 50, at(59)]
	])('takes %s', (_, next, length, latest) => {
		const strip = insertBeat(full, next);
		expect(strip).toHaveLength(length);
		expect(strip[strip.length - 1]!.at).toBe(latest);
		if (next.at === at(1) || next.at === at(30)) expect(strip).toBe(full);
	});

	it('keeps another check at the same time and places beats in time', () => {
		const strip = insertBeat([beat('c1', 1), beat('c1', 3)], beat('c2', 2));
		expect(strip.map((b) => b.checkId)).toEqual(['c1', 'c2', 'c1']);
		expect(insertBeat(strip, beat('c2', 1))).toHaveLength(4);
	});

	it('merges the checks newest fifty, oldest first', () => {
		const check = (id: string, minutes: number[]): ListCheck => ({
			id,
			name: id,
			status: 'UP',
			paused: false,
			heartbeats: { edges: minutes.map((m) => ({ node: beat(id, m) })) }
		});
		const strip = stripOf(device('a', 'UP', { checks: [check('c1', [40, 20]), check('c2', Array.from({ length: 50 }, (_, i) => 100 - i))] }));
		expect(strip).toHaveLength(50);
		expect(strip[0]!.at).toBe(at(51));
	});

	it.each([
		[[], 'No heartbeats yet'],
		[[beat('c', 1, 'DOWN')], '1 heartbeat, latest down'],
		[[beat('c', 1), beat('c', 2, 'DEGRADED')], '2 heartbeats, latest degraded']
	])('labels %j as %s', (strip, label) => {
		expect(stripLabel(strip)).toBe(label);
	});
});

describe('uptime, meters and problems', () => {
	it.each([
		[0.99999, '99.99 %'],
		[1, '100.00 %'],
		[0.5, '50.00 %'],
		[1.3, '100.00 %'],
		[-0.2, '0.00 %'],
		[null, '—']
	])('shows uptime %s as %s', (value, text) => {
		expect(uptimeText(value)).toBe(text);
	});

	const readings = { at: at(0), cpuPercent: 12.4, memoryPercent: 86, diskPercent: null, diskMount: '/', otherDrives: 2, vramPercent: 40, vramGpu: { index: 0, name: 'RTX', vendor: 'NVIDIA', hasVram: true } };
	it.each([
		['no source', { metricsSource: 'NONE', readings }, { kind: 'none' }],
		['no readings yet', { metricsSource: 'SSH', readings: null }, { kind: 'waiting' }]
	] as const)('with %s', (_, d, meters) => {
		expect(metersOf(d)).toEqual(meters);
	});

	it('draws bars with their marks', () => {
		const meters = metersOf({ metricsSource: 'AGENT', readings });
		expect(meters.kind === 'bars' && meters.bars.map((b) => [b.label, b.text, b.degraded, b.note ?? '', b.tooltip ?? ''])).toEqual([
			['CPU', '12 %', false, '', ''],
			['Memory', '86 %', true, '', ''],
			['Disk /', '—', false, '+2 drives', 'Disk /, 2 drives more on this device'],
			['VRAM', '40 %', false, '', 'VRAM, GPU 0: RTX']
		]);
	});

	it.each([
		[30_000, '<1 min'],
		[89 * minute, '89 min'],
		[90 * minute, '2 h'],
		[35 * 60 * minute, '35 h'],
		[36 * 60 * minute, '2 days'],
		[20 * 60 * minute, '20 h']
	])('a problem of %i ms lasts %s', (ms, text) => {
		expect(spanText(ms)).toBe(text);
	});

	const check = (id: string, status: DeviceStatus, paused = false, beats: StripBeat[] = []): ListCheck => ({
		id,
		name: `Check ${id}`,
		status,
		paused,
		heartbeats: { edges: beats.map((b) => ({ node: b })) }
	});
	it.each([
		['maintenance', device('a', 'MAINTENANCE'), [], { text: 'In maintenance' }],
		['no checks', device('a', 'DOWN'), [], { text: 'No checks yet' }],
		['paused checks', device('a', 'DOWN', { checks: [check('1', 'DOWN', true)] }), [], { text: 'All checks paused' }],
		['no failing check', device('a', 'UNKNOWN', { checks: [check('1', 'UP')] }), [], { text: 'Status is unknown' }],
		[
			'the failing check without a message',
			device('a', 'DOWN', { checks: [check('1', 'UP'), check('2', 'DOWN')] }),
			[beat('2', 50, 'DOWN')],
			{ text: 'Check 2 is down', since: '10 min', named: true }
		],
		[
			'the last message and the start of the run',
			device('a', 'DOWN', { checks: [check('2', 'DOWN')] }),
			[beat('2', 10, 'DOWN'), beat('2', 20), beat('2', 30, 'DOWN'), beat('2', 40, 'DOWN', '  Connection refused. ')],
			{ text: 'Connection refused.', since: '30 min' }
		],
		[
			"a check the hub itself cannot run, with how to mend the hub",
			device('a', 'UNKNOWN', { checks: [check('1', 'UNKNOWN')] }),
			[beat('1', 50, 'UNKNOWN', 'the ICMP socket is unavailable: permission denied')],
			{ text: `the ICMP socket is unavailable: permission denied. ${icmpSocketFix}`, since: '10 min' }
		]
	])('reads %s', (_, d, strip, problem) => {
		expect(problemOf(d, strip, Date.parse(at(60)))).toEqual(problem);
	});
});

describe('connect and wake', () => {
	it('offers SSH only with an accepted host key', () => {
		const d = device('web', 'UP', { ssh: { enabled: true, hostKey: null }, rdp: { enabled: true }, vnc: { enabled: false, username: null } });
		expect(connectsOf(d).map((c) => c.label)).toEqual(['RDP to web']);
		expect(connectsOf({ ...d, ssh: { enabled: true, hostKey: { fingerprintSha256: 'ab' } } }).map((c) => c.protocol)).toEqual(['SSH', 'RDP']);
	});

	it.each([
		[{ host: 'nas.lan', ip: '10.0.0.5' }, true],
		[{ host: '10.0.0.5', ip: '10.0.0.5' }, false],
		[{ host: 'fd00::5', ip: 'fd00::5' }, false],
		[{ host: 'nas.lan', ip: null }, false]
	])('shows the IP beside %j: %s', (d, shown) => {
		expect(showsIp(d)).toBe(shown);
	});

	it.each([
		['NOT_FOUND', 'This device no longer exists.'],
		['CONFLICT', 'Cannot wake this device. Check its MAC address and its site wake relay in settings.'],
		['malformed', 'The hub did not answer. Check the VPN client.'],
		['FORBIDDEN', 'Wake packet not sent.']
	])('a wake failing with %s reads %s', (code, text) => {
		expect(wakeFailure(code)).toBe(text);
	});
});

describe('heartbeat words', () => {
	it.each([
		['a failure within the retries', 'UNKNOWN', 'the connection failed: connection refused', 3, 'Retrying'],
		['an unknown heartbeat without a message', 'UNKNOWN', null, 3, 'Unknown'],
		['a failure of a check without retries', 'UNKNOWN', 'the connection failed: connection refused', 0, 'Unknown'],
		['the hub unable to ping', 'UNKNOWN', 'the ICMP socket is unavailable: permission denied', 3, 'Unknown'],
		['the failure that turns it down', 'DOWN', 'the connection failed: connection refused', 3, 'Down'],
		['an answer', 'UP', null, 3, 'Up']
	] as const)('words %s as %s', (_what, status, message, retries, title) => {
		expect(heartbeatTitle({ status, message }, retries)).toBe(title);
	});
});
