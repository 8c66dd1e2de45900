import { describe, expect, it } from 'vitest';
import { applyLiveDrives, applyLiveSamples, hourSpanMs, type HourCharts, type MetricSample, type MetricSeries } from './live-metrics';

const t0 = Date.parse('2025-03-31T12:00:00Z');
const iso = (minutes: number) => new Date(t0 + minutes * 60_000).toISOString();
const point = (minutes: number, value: number) => ({ at: iso(minutes), value, min: value, max: value });
const series = (kind: string, label: string, points: [number, number][], gpuIndex: number | null = null): MetricSeries => ({
	kind,
	label,
	gpuIndex,
	points: points.map(([m, v]) => point(m, v))
});
const charts = (...s: MetricSeries[]): HourCharts => ({ from: t0 - hourSpanMs, to: t0, series: s });
const message = (minutes: number, samples: MetricSample[]) => ({ deviceId: 'd', at: iso(minutes), samples, readings: null });
const values = (c: HourCharts) => Object.fromEntries(c.series.map((s) => [`${s.kind} ${s.label}`, s.points.map((p) => p.value)]));

describe('live samples on the hour charts', () => {
	it('appends one point per sample to the series of its kind and label', () => {
		const before = charts(series('CPU_PERCENT', '', [[-1, 10]]), series('DISK_PERCENT', '/', [[-1, 50]]), series('DISK_PERCENT', '/srv', []));
		const after = applyLiveSamples(
			before,
			message(1, [
				{ kind: 'CPU_PERCENT', label: '', value: 20 },
				{ kind: 'DISK_PERCENT', label: '/srv', value: 70 }
			])
		);
		expect(values(after)).toEqual({ 'CPU_PERCENT ': [10, 20], 'DISK_PERCENT /': [50], 'DISK_PERCENT /srv': [70] });
		expect(after.to).toBe(t0 + 60_000);
		expect(after.from).toBe(t0 + 60_000 - hourSpanMs);
		expect(values(before)).toEqual({ 'CPU_PERCENT ': [10], 'DISK_PERCENT /': [50], 'DISK_PERCENT /srv': [] });
	});

	it.each([
		['older than', -2],
		['at the time of', -1]
	])('ignores a sample %s its series last point', (_, minutes) => {
		const before = charts(series('CPU_PERCENT', '', [[-3, 5], [-1, 10]]), series('LOAD_1', '', [[-10, 1]]));
		const after = applyLiveSamples(
			before,
			message(minutes, [
				{ kind: 'CPU_PERCENT', label: '', value: 99 },
				{ kind: 'LOAD_1', label: '', value: 2 }
			])
		);
		expect(values(after)).toEqual({ 'CPU_PERCENT ': [5, 10], 'LOAD_1 ': [1, 2] });
		// An older message does not move the span back.
		expect(after.to).toBe(t0);
	});

	it('drops points more than an hour older than the message', () => {
		const before = charts(series('MEMORY_PERCENT', '', [[-61, 1], [-50, 2], [-5, 3]]));
		const after = applyLiveSamples(before, message(0, [{ kind: 'MEMORY_PERCENT', label: '', value: 4 }]));
		expect(values(after)).toEqual({ 'MEMORY_PERCENT ': [2, 3, 4] });
		const later = applyLiveSamples(after, message(56, [{ kind: 'CPU_PERCENT', label: '', value: 1 }]));
		expect(values(later)).toEqual({ 'MEMORY_PERCENT ': [4], 'CPU_PERCENT ': [1] });
	});

	it('finds a GPU series by the index its samples carry as their label', () => {
		const before = charts(series('GPU_PERCENT', 'GPU 1 RTX 4090', [[-1, 30]], 1), series('GPU_PERCENT', 'GPU 0 Arc', [[-1, 5]], 0));
		const after = applyLiveSamples(
			before,
			message(1, [
				{ kind: 'GPU_PERCENT', label: '1', value: 40 },
				{ kind: 'VRAM_PERCENT', label: '2', value: 60 },
				{ kind: 'NETWORK_IN_BPS', label: '7', value: 8 }
			])
		);
		expect(values(after)).toEqual({
			'GPU_PERCENT GPU 1 RTX 4090': [30, 40],
			'GPU_PERCENT GPU 0 Arc': [5],
			'VRAM_PERCENT GPU 2': [60],
			'NETWORK_IN_BPS 7': [8]
		});
		expect(after.series.find((s) => s.kind === 'VRAM_PERCENT')?.gpuIndex).toBe(2);
		expect(after.series.find((s) => s.kind === 'NETWORK_IN_BPS')?.gpuIndex).toBeNull();
	});

	it('skips a value the hub could not show and a message without a time', () => {
		const before = charts(series('CPU_PERCENT', '', [[-1, 10]]));
		expect(values(applyLiveSamples(before, message(1, [{ kind: 'CPU_PERCENT', label: '', value: null }])))).toEqual({ 'CPU_PERCENT ': [10] });
		expect(applyLiveSamples(before, { deviceId: 'd', at: 'soon', samples: [], readings: null })).toBe(before);
	});
});

describe('live samples on the storage card', () => {
	const drive = {
		name: 'nvme0n1',
		kind: 'NVME',
		sizeBytes: 1e12,
		mounted: true,
		mounts: [
			{ path: '/', usedBytes: 100, sizeBytes: 1000, percent: 10 },
			{ path: '/srv', usedBytes: 200, sizeBytes: 1000, percent: 20 }
		],
		readBps: 1,
		writeBps: 2,
		busyPercent: 3
	};
	it("takes a drive's rates by its name and a mount's figures by its path, keeping what the message lacks", () => {
		const after = applyLiveDrives(
			[drive],
			[
				{ kind: 'DISK_READ_BPS', label: 'nvme0n1', value: 4096 },
				{ kind: 'DISK_BUSY_PERCENT', label: 'sda', value: 99 },
				{ kind: 'DISK_PERCENT', label: '/srv', value: 25 },
				{ kind: 'DISK_BYTES', label: '/srv', value: 250 },
				{ kind: 'DISK_PERCENT', label: '/', value: null },
				{ kind: 'CPU_PERCENT', label: '', value: 50 }
			]
		)[0]!;
		expect([after.readBps, after.writeBps, after.busyPercent]).toEqual([4096, 2, 3]);
		expect(after.mounts.map((m) => [m.path, m.percent, m.usedBytes])).toEqual([
			['/', 10, 100],
			['/srv', 25, 250]
		]);
		expect(drive.mounts[1]!.percent).toBe(20);
	});
});
