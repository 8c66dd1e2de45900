// The device screen's hour charts kept live: each MetricsAdded message adds
// one point per sample to its series and lets the points go that are more
// than an hour older than the message.
import type { Drive } from '$lib/charts/metrics';
import type { Readings } from '$lib/operations/types';

export interface MetricPoint {
	at: string;
	value: number;
	min?: number | null;
	max?: number | null;
}

export interface MetricSeries {
	kind: string;
	label: string;
	gpuIndex: number | null;
	points: MetricPoint[];
}

export interface MetricSample {
	kind: string;
	label: string;
	value: number | null;
}

export interface MetricsMessage {
	deviceId: string;
	at: string;
	samples: MetricSample[];
	readings: Readings | null;
}

// What the hour range shows: its span in milliseconds since the epoch and
// its series in the order the hub gave them.
export interface HourCharts {
	from: number;
	to: number;
	series: MetricSeries[];
}

export const hourSpanMs = 60 * 60 * 1000;

const gpuKinds = new Set(['GPU_PERCENT', 'VRAM_PERCENT', 'VRAM_BYTES', 'GPU_TEMPERATURE_C', 'GPU_POWER_W', 'GPU_MEMORY_BYTES']);

// A chart shows a GPU series under the GPU's name, while a sample carries
// the index as its label: GPU series meet their samples by kind and index.
const seriesKey = (s: MetricSeries) => (s.gpuIndex !== null ? `${s.kind}/gpu/${s.gpuIndex}` : `${s.kind}/${s.label}`);
const gpuIndexOf = (sample: MetricSample) => (gpuKinds.has(sample.kind) && /^[0-9]+$/.test(sample.label) ? Number(sample.label) : null);
const sampleKey = (sample: MetricSample) => {
	const gpu = gpuIndexOf(sample);
	return gpu !== null ? `${sample.kind}/gpu/${gpu}` : `${sample.kind}/${sample.label}`;
};

export function applyLiveSamples(charts: HourCharts, message: MetricsMessage): HourCharts {
	const at = Date.parse(message.at);
	if (Number.isNaN(at)) return charts;
	const series = charts.series.map((s) => ({ ...s, points: [...s.points] }));
	const byKey = new Map(series.map((s) => [seriesKey(s), s]));
	for (const sample of message.samples) {
		if (sample.value === null || !Number.isFinite(sample.value)) continue;
		let target = byKey.get(sampleKey(sample));
		if (target === undefined) {
			const gpu = gpuIndexOf(sample);
			target = { kind: sample.kind, label: gpu !== null ? `GPU ${gpu}` : sample.label, gpuIndex: gpu, points: [] };
			series.push(target);
			byKey.set(sampleKey(sample), target);
		}
		const last = target.points.at(-1);
		if (last !== undefined && Date.parse(last.at) >= at) continue;
		target.points.push({ at: message.at, value: sample.value, min: sample.value, max: sample.value });
	}
	const oldest = at - hourSpanMs;
	for (const s of series) s.points = s.points.filter((p) => Date.parse(p.at) >= oldest);
	const to = Math.max(charts.to, at);
	return { from: to - hourSpanMs, to, series };
}

// The storage card's figures a message carries: a mount's used share and
// bytes by its path, a drive's rates and busy share by its name. A figure
// the message does not carry keeps its value.
export function applyLiveDrives(drives: readonly Drive[], samples: readonly MetricSample[]): Drive[] {
	const figures = new Map<string, number>();
	for (const s of samples) if (s.value !== null && Number.isFinite(s.value)) figures.set(`${s.kind}/${s.label}`, s.value);
	const figure = (kind: string, label: string) => figures.get(`${kind}/${label}`);
	return drives.map((drive) => ({
		...drive,
		readBps: figure('DISK_READ_BPS', drive.name) ?? drive.readBps,
		writeBps: figure('DISK_WRITE_BPS', drive.name) ?? drive.writeBps,
		busyPercent: figure('DISK_BUSY_PERCENT', drive.name) ?? drive.busyPercent,
		mounts: drive.mounts.map((m) => ({
			...m,
			percent: figure('DISK_PERCENT', m.path) ?? m.percent,
			usedBytes: figure('DISK_BYTES', m.path) ?? m.usedBytes
		}))
	}));
}
