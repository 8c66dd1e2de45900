// The device screen's metric charts as plain data: which charts a device's
// series make, their axes' tops and ticks, the time ticks and their labels,
// the gaps in a line, the series' colours and dashes, and the storage card's
// texts. The chart action hands these to uPlot.
import type { MetricRange } from '$lib/device/screen';

export interface Point {
	at: string;
	value: number;
	min?: number | null;
	max?: number | null;
}
export interface Series {
	kind: string;
	label: string;
	gpuIndex: number | null;
	points: Point[];
}
export interface Gpu {
	index: number;
	name: string;
	vendor?: string;
	hasVram: boolean;
}

export interface ChartSeries {
	label: string;
	points: Point[];
}
export interface ChartSpec {
	title: string;
	unit: 'percent' | 'bytesPerSecond' | 'number';
	threshold: number | null;
	series: ChartSeries[];
}

export const rangeWords: Record<MetricRange, { label: string; spoken: string }> = {
	HOUR: { label: '1 hour', spoken: 'last hour' },
	DAY: { label: '24 hours', spoken: 'last 24 hours' },
	WEEK: { label: '7 days', spoken: 'last 7 days' }
};
const minute = 60;
const hour = 3600;
const day = 86400;
export const spanSeconds: Record<MetricRange, number> = { HOUR: hour, DAY: day, WEEK: 7 * day };
export const stepSeconds: Record<MetricRange, number> = { HOUR: minute, DAY: 10 * minute, WEEK: hour };

const byLabel = (a: ChartSeries, b: ChartSeries) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);

// The charts in the screen's order: CPU, Memory, a disk per mount, a drive
// per name, a network per interface, Load, then each GPU.
export function chartsOf(series: readonly Series[], gpus: readonly Gpu[]): ChartSpec[] {
	const of = (kind: string) => series.filter((s) => s.kind === kind);
	const charts: ChartSpec[] = [];
	const single = (kind: string, title: string, threshold: number | null) => {
		const found = of(kind);
		if (found.length > 0) charts.push({ title, unit: 'percent', threshold, series: found.map((s) => ({ label: title, points: s.points })).slice(0, 1) });
	};
	single('CPU_PERCENT', 'CPU', 85);
	single('MEMORY_PERCENT', 'Memory', 85);
	for (const s of [...of('DISK_PERCENT')].sort((a, b) => (a.label < b.label ? -1 : 1)))
		charts.push({ title: `Disk ${s.label}`, unit: 'percent', threshold: null, series: [{ label: s.label, points: s.points }] });
	const pairs = (kinds: [string, string][], prefix: string) => {
		const names = [...new Set(kinds.flatMap(([kind]) => of(kind).map((s) => s.label)))].sort();
		for (const name of names)
			charts.push({
				title: `${prefix} ${name}`,
				unit: 'bytesPerSecond',
				threshold: null,
				series: kinds.flatMap(([kind, label]) => of(kind).filter((s) => s.label === name).map((s) => ({ label, points: s.points }))).sort(byLabel)
			});
	};
	pairs(
		[
			['DISK_READ_BPS', 'Read'],
			['DISK_WRITE_BPS', 'Write']
		],
		'Drive'
	);
	pairs(
		[
			['NETWORK_IN_BPS', 'In'],
			['NETWORK_OUT_BPS', 'Out']
		],
		'Network'
	);
	const load = (
		[
			['LOAD_1', '1 min'],
			['LOAD_5', '5 min'],
			['LOAD_15', '15 min']
		] as const
	).flatMap(([kind, label]) => of(kind).map((s) => ({ label, points: s.points })));
	if (load.length > 0) charts.push({ title: 'Load', unit: 'number', threshold: null, series: load.sort(byLabel) });
	const indexes = [...new Set([...gpus.map((g) => g.index), ...series.filter((s) => s.gpuIndex !== null).map((s) => s.gpuIndex as number)])].sort((a, b) => a - b);
	for (const index of indexes) {
		const gpu = gpus.find((g) => g.index === index);
		const prefix = `GPU ${index}${gpu ? ` ${gpu.name}` : ''}`;
		const usage = series.filter((s) => s.kind === 'GPU_PERCENT' && s.gpuIndex === index);
		if (usage.length > 0) charts.push({ title: `${prefix} usage`, unit: 'percent', threshold: null, series: [{ label: 'Usage', points: usage[0]!.points }] });
		const vram = series.filter((s) => s.kind === 'VRAM_PERCENT' && s.gpuIndex === index);
		if (vram.length > 0 && (gpu?.hasVram ?? true)) charts.push({ title: `${prefix} VRAM`, unit: 'percent', threshold: null, series: [{ label: 'VRAM', points: vram[0]!.points }] });
	}
	return charts;
}

export const hasPoints = (charts: readonly ChartSpec[]) => charts.some((c) => c.series.some((s) => s.points.length > 0));

// An open axis: four steps of the smallest of 1, 2, 2.5, 5 and 10 times a
// power of ten that is at least a quarter of the largest value; with no
// value, or none above 0, the top is 1 in steps of 0.25.
export function openAxis(largest: number | null): { top: number; step: number } {
	if (largest === null || !Number.isFinite(largest) || largest <= 0) return { top: 1, step: 0.25 };
	const quarter = largest / 4;
	let power = 10 ** Math.floor(Math.log10(quarter));
	for (;;) {
		for (const m of [1, 2, 2.5, 5, 10]) {
			const step = m * power;
			// Rounding keeps 0.1 × 3 from missing 0.3.
			if (step >= quarter * (1 - 1e-12)) return { top: Number((4 * step).toPrecision(12)), step: Number(step.toPrecision(12)) };
		}
		power *= 10;
	}
}

export function valueAxis(chart: ChartSpec): { top: number; step: number } {
	if (chart.unit === 'percent') return { top: 100, step: 25 };
	const values = chart.series.flatMap((s) => s.points.map((p) => p.value)).filter((v) => Number.isFinite(v));
	return openAxis(values.length === 0 ? null : Math.max(...values));
}

export const axisSplits = (axis: { top: number; step: number }) => Array.from({ length: Math.round(axis.top / axis.step) + 1 }, (_, i) => Number((i * axis.step).toPrecision(12)));

const tickSteps = [1, 5, 10, 15, 30].map((m) => m * minute).concat([1, 2, 3, 4, 6, 12].map((h) => h * hour), [1, 2, 7].map((d) => d * day));
const tickCap = 15;

// Seconds east of UTC at an instant, in the browser's zone.
const offsetAt = (seconds: number) => -new Date(seconds * 1000).getTimezoneOffset() * 60;

// The instants inside [start, end] that are whole multiples of the step in
// local time.
export function alignedTicks(start: number, end: number, step: number): number[] {
	const out: number[] = [];
	const local = start + offsetAt(start);
	let t = Math.ceil(local / step) * step - offsetAt(start);
	for (; t <= end && out.length <= tickCap; t += step) {
		// A change of offset inside the span moves the local grid with it.
		const shift = offsetAt(t) - offsetAt(start);
		if (t - shift >= start && t - shift <= end) out.push(t - shift);
	}
	return out;
}

// The first step whose aligned instants in the span are at most 7.
export function timeTicks(start: number, end: number): { step: number; ticks: number[] } {
	for (const step of tickSteps) {
		const ticks = alignedTicks(start, end, step);
		if (ticks.length <= 7) return { step, ticks: ticks.slice(0, tickCap) };
	}
	const step = tickSteps[tickSteps.length - 1]!;
	return { step, ticks: alignedTicks(start, end, step).slice(0, tickCap) };
}

const two = (n: number) => String(n).padStart(2, '0');
const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
// "HH:MM" below a day's step, "Sun 3" from a day up, in the browser's zone.
export function tickLabel(seconds: number, step: number): string {
	const d = new Date(seconds * 1000);
	return step < day ? `${two(d.getHours())}:${two(d.getMinutes())}` : `${weekdays[d.getDay()]} ${d.getDate()}`;
}

// One aligned row per instant any series has. Inside a gap of a series (two
// of its points further apart than 2.5 steps) it is null, which breaks the
// line, also at a point put between the two; elsewhere a series without a
// point at an instant is left undefined there and its line runs on.
export function alignedData(chart: ChartSpec, step: number): [number[], ...(number | null | undefined)[][]] {
	const gapAfter = 2.5 * step;
	const perSeries = chart.series.map((s) => {
		const points = s.points.map((p) => [Date.parse(p.at) / 1000, p.value] as const).sort((a, b) => a[0] - b[0]);
		const values = new Map<number, number | null>();
		const gaps: [number, number][] = [];
		points.forEach(([at, value], i) => {
			const before = points[i - 1];
			if (before && at - before[0] > gapAfter) {
				gaps.push([before[0], at]);
				values.set((at + before[0]) / 2, null);
			}
			values.set(at, value);
		});
		return { values, gaps };
	});
	const xs = [...new Set(perSeries.flatMap((s) => [...s.values.keys()]))].sort((a, b) => a - b);
	return [xs, ...perSeries.map(({ values, gaps }) => xs.map((x) => (values.has(x) ? values.get(x)! : gaps.some(([a, b]) => a < x && x < b) ? null : undefined)))];
}

export const seriesColours = ['#78a9ff', '#42be65', '#f1c21b', '#ff7eb6', '#08bdba', '#d4bbff'];
const dashes: (number[] | undefined)[] = [undefined, [6, 4], [2, 3]];
export const seriesStyle = (index: number) => ({ stroke: seriesColours[index % seriesColours.length]!, dash: dashes[index % dashes.length] });

// Sizes in binary units with one decimal above bytes.
export function bytesText(value: number): string {
	const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
	let v = Math.max(0, value);
	let i = 0;
	while (v >= 1024 && i < units.length - 1) {
		v /= 1024;
		i++;
	}
	return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function valueText(chart: ChartSpec, value: number): string {
	if (chart.unit === 'percent') return `${Number(value.toFixed(1))} %`;
	if (chart.unit === 'bytesPerSecond') return `${bytesText(value)}/s`;
	return String(Number(value.toFixed(2)));
}

export interface Drive {
	name: string;
	kind: string;
	sizeBytes: number | null;
	mounted: boolean;
	// Each figure is null without a recent sample.
	mounts: { path: string; usedBytes: number | null; sizeBytes: number | null; percent: number | null }[];
	readBps: number | null;
	writeBps: number | null;
	busyPercent: number | null;
}

const driveKinds: Record<string, string> = { NVME: 'NVMe', SSD: 'SSD', HDD: 'HDD', DISK: 'Disk' };
const percentText = (p: number) => `${Number(p.toFixed(1))} %`;

function mountText(m: Drive['mounts'][number]): string {
	const parts = [
		m.usedBytes !== null && m.sizeBytes !== null ? `${bytesText(m.usedBytes)} used of ${bytesText(m.sizeBytes)}` : null,
		m.percent !== null ? percentText(m.percent) : null
	].filter((t) => t !== null);
	return parts.length > 0 ? parts.join(' · ') : '—';
}

// A mount's size is its file system's (used plus available, without what
// the file system keeps back), smaller than the drive's: the text says what
// its figures are.
export function driveTexts(drive: Drive) {
	const activity = [
		drive.readBps !== null ? `Read ${bytesText(drive.readBps)}/s` : null,
		drive.writeBps !== null ? `Write ${bytesText(drive.writeBps)}/s` : null,
		drive.busyPercent !== null ? `Busy ${percentText(drive.busyPercent)}` : null
	].filter((t) => t !== null);
	return {
		name: drive.name || drive.mounts[0]?.path || '',
		kind: driveKinds[drive.kind] ?? drive.kind,
		size: drive.sizeBytes !== null ? bytesText(drive.sizeBytes) : null,
		unmounted: drive.mounted ? null : 'Not mounted',
		mounts: drive.mounts.map((m) => ({ path: m.path, percent: m.percent ?? 0, high: (m.percent ?? 0) > 85, text: mountText(m) })),
		activity: activity.length > 0 ? activity.join(' · ') : null
	};
}

export function storageSummary(drives: readonly Drive[]): string {
	const sizes = drives.map((d) => d.sizeBytes);
	const total = sizes.length > 0 && sizes.every((s) => s !== null) ? bytesText(sizes.reduce((a, b) => (a as number) + (b as number), 0) as number) : null;
	const unmounted = drives.filter((d) => !d.mounted).length;
	return [`${drives.length} ${drives.length === 1 ? 'drive' : 'drives'}`, total, unmounted > 0 ? `${unmounted} not mounted` : null].filter((t) => t !== null).join(' · ');
}

// The charts' series counts, kept per device for the next visit's placeholders.
export const seriesCountKey = (deviceId: string) => `pelko.metrics.series.${deviceId}`;
export function readSeriesCounts(text: string | null): number[] {
	try {
		const value: unknown = JSON.parse(text ?? '[]');
		return Array.isArray(value) && value.every((n) => Number.isInteger(n) && n >= 0 && n <= 32) ? value.slice(0, 64) : [];
	} catch {
		return [];
	}
}
