import { beforeAll, describe, expect, it } from 'vitest';
import {
	alignedData,
	bytesText,
	chartsOf,
	driveTexts,
	openAxis,
	readSeriesCounts,
	seriesStyle,
	spanSeconds,
	storageSummary,
	tickLabel,
	timeTicks,
	valueAxis,
	type ChartSpec,
	type Series
} from './metrics';

beforeAll(() => {
	// Ticks and labels follow the browser's zone; the tables are written for UTC.
	process.env.TZ = 'UTC';
});

const at = (iso: string) => Date.parse(iso) / 1000;
const series = (kind: string, label: string, values: number[] = [1], gpuIndex: number | null = null): Series => ({
	kind,
	label,
	gpuIndex,
	points: values.map((value, i) => ({ at: new Date(Date.UTC(2026, 11, 27, 20, i)).toISOString(), value }))
});

describe('the value axis', () => {
	it.each([
		[37, 40, 10],
		[100, 100, 25],
		[101, 200, 50],
		[0.3, 0.4, 0.1],
		[9, 10, 2.5],
		[1_500_000, 2_000_000, 500_000],
		[0, 1, 0.25],
		[null, 1, 0.25],
		[-5, 1, 0.25]
	])('puts the top for a largest value of %j at %j in steps of %j', (largest, top, step) => {
		expect(openAxis(largest)).toEqual({ top, step });
	});

	it('keeps percent charts at 0 to 100 in quarters whatever their values', () => {
		const cpu: ChartSpec = { title: 'CPU', unit: 'percent', threshold: 85, series: [{ label: 'CPU', points: [{ at: '2026-12-27T20:00:00Z', value: 3 }] }] };
		expect(valueAxis(cpu)).toEqual({ top: 100, step: 25 });
	});
});

describe('the time ticks', () => {
	const end = at('2026-12-27T20:37:00Z');
	it.each([
		['HOUR', 600, '20:00'],
		['DAY', 4 * 3600, '20:00'],
		['WEEK', 86400, 'Sun 27']
	] as const)('of the %s range step by %j seconds, labelled like %j', (range, step, label) => {
		const ticks = timeTicks(end - spanSeconds[range], end);
		expect(ticks.step).toBe(step);
		expect(ticks.ticks.length).toBeLessThanOrEqual(7);
		expect(ticks.ticks.map((t) => tickLabel(t, ticks.step))).toContain(label);
	});

	it('labels hours and minutes below a day and the weekday with the date from a day up', () => {
		expect(tickLabel(at('2026-12-27T09:05:00Z'), 600)).toBe('09:05');
		expect(tickLabel(at('2027-01-03T00:00:00Z'), 86400)).toBe('Sun 3');
	});
});

describe('the lines', () => {
	const spec = (points: [string, number][]): ChartSpec => ({ title: 'Load', unit: 'number', threshold: null, series: [{ label: '1 min', points: points.map(([a, value]) => ({ at: a, value })) }] });

	it('breaks a line only where neighbours are more than 2.5 steps apart', () => {
		const [xs, values] = alignedData(
			spec([
				['2026-12-27T20:00:00Z', 1],
				['2026-12-27T20:02:30Z', 2],
				['2026-12-27T20:06:00Z', 3]
			]),
			60
		);
		expect(values).toEqual([1, 2, null, 3]);
		expect(xs[2]).toBe((at('2026-12-27T20:02:30Z') + at('2026-12-27T20:06:00Z')) / 2);
	});

	it('lets a series run on past the instants only another series has', () => {
		const two: ChartSpec = {
			title: 'Network eth0',
			unit: 'bytesPerSecond',
			threshold: null,
			series: [
				{ label: 'In', points: [{ at: '2026-12-27T20:00:00Z', value: 1 }, { at: '2026-12-27T20:01:00Z', value: 2 }] },
				{ label: 'Out', points: [{ at: '2026-12-27T20:00:30Z', value: 5 }] }
			]
		};
		expect(alignedData(two, 60).slice(1)).toEqual([
			[1, undefined, 2],
			[undefined, 5, undefined]
		]);
	});

	it("keeps a series broken across the instants another series has inside its gap", () => {
		const two: ChartSpec = {
			title: 'Load',
			unit: 'number',
			threshold: null,
			series: [
				{ label: '1 min', points: [{ at: '2026-12-27T20:00:00Z', value: 1 }, { at: '2026-12-27T20:10:00Z', value: 2 }] },
				{ label: '5 min', points: [0, 3, 5, 7, 10].map((m) => ({ at: `2026-12-27T20:${String(m).padStart(2, '0')}:00Z`, value: 3 })) }
			]
		};
		const [xs, first] = alignedData(two, 120);
		expect(xs).toHaveLength(5);
		expect(first).toEqual([1, null, null, null, 2]);
	});

	it('cycles six colours and three line styles', () => {
		expect([0, 1, 2, 3].map((i) => seriesStyle(i).dash)).toEqual([undefined, [6, 4], [2, 3], undefined]);
		expect(seriesStyle(6).stroke).toBe(seriesStyle(0).stroke);
		expect(new Set([0, 1, 2, 3, 4, 5].map((i) => seriesStyle(i).stroke)).size).toBe(6);
	});
});

describe('the charts of a device', () => {
	it('are titled and ordered as the screen shows them, series sorted by label', () => {
		const charts = chartsOf(
			[
				series('LOAD_15', ''),
				series('NETWORK_OUT_BPS', 'eth0'),
				series('DISK_PERCENT', '/'),
				series('LOAD_1', ''),
				series('CPU_PERCENT', ''),
				series('NETWORK_IN_BPS', 'eth0'),
				series('MEMORY_PERCENT', ''),
				series('LOAD_5', ''),
				series('DISK_READ_BPS', 'nvme0n1'),
				series('DISK_WRITE_BPS', 'nvme0n1'),
				series('GPU_PERCENT', '0', [1], 0),
				series('VRAM_PERCENT', '0', [1], 0)
			],
			[{ index: 0, name: 'RTX 4060', hasVram: true }]
		);
		expect(charts.map((c) => [c.title, c.series.map((s) => s.label)])).toEqual([
			['CPU', ['CPU']],
			['Memory', ['Memory']],
			['Disk /', ['/']],
			['Drive nvme0n1', ['Read', 'Write']],
			['Network eth0', ['In', 'Out']],
			['Load', ['1 min', '15 min', '5 min']],
			['GPU 0 RTX 4060 usage', ['Usage']],
			['GPU 0 RTX 4060 VRAM', ['VRAM']]
		]);
		expect(charts.map((c) => c.threshold)).toEqual([85, 85, null, null, null, null, null, null]);
	});
});

describe('the storage card', () => {
	const drive = { name: 'nvme0n1', kind: 'NVME', sizeBytes: 512 * 1024 ** 3, mounted: true, mounts: [{ path: '/', usedBytes: 456.3 * 1024 ** 3, sizeBytes: 500 * 1024 ** 3, percent: 91.26 }], readBps: 2048, writeBps: 0, busyPercent: 3 };

	it.each([
		[0, '0 B'],
		[1023, '1023 B'],
		[1024, '1.0 KiB'],
		[1536, '1.5 KiB'],
		[5 * 1024 ** 5, '5.0 PiB']
	])('writes %j bytes as %j', (n, text) => {
		expect(bytesText(n)).toBe(text);
	});

	it('writes a mount without recent samples as a dash, and one with a percent alone as that', () => {
		const quiet = { ...drive, mounts: [{ path: '/', usedBytes: null, sizeBytes: null, percent: null }, { path: '/srv', usedBytes: null, sizeBytes: null, percent: 40 }] };
		expect(driveTexts(quiet).mounts).toEqual([
			{ path: '/', percent: 0, high: false, text: '—' },
			{ path: '/srv', percent: 40, high: false, text: '40 %' }
		]);
	});

	it('gives a drive its kind, size, mounts marked above 85 % and activity', () => {
		expect(driveTexts(drive)).toEqual({
			name: 'nvme0n1',
			kind: 'NVMe',
			size: '512.0 GiB',
			unmounted: null,
			mounts: [{ path: '/', percent: 91.26, high: true, text: '456.3 GiB used of 500.0 GiB · 91.3 %' }],
			activity: 'Read 2.0 KiB/s · Write 0 B/s · Busy 3 %'
		});
	});

	it('sums the drives up', () => {
		expect(storageSummary([drive])).toBe('1 drive · 512.0 GiB');
		expect(storageSummary([drive, { ...drive, name: 'sdb', sizeBytes: null, mounted: false, mounts: [] }])).toBe('2 drives · 1 not mounted');
	});

	it('reads the remembered series counts, and nothing from a broken entry', () => {
		expect(readSeriesCounts('[1,2,3]')).toEqual([1, 2, 3]);
		expect(readSeriesCounts('{"a":1}')).toEqual([]);
		expect(readSeriesCounts('not json')).toEqual([]);
		expect(readSeriesCounts(null)).toEqual([]);
	});
});
