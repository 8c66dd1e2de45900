// What the device list shows of its loaded devices: the tally, the group
// headings, the heartbeat strips, uptime, meters, problems and the live
// changes that arrive while the screen is open.
import type { DeviceStatus, Heartbeat, ListDevice, Readings } from '$lib/operations/types';
import type { DeviceSort } from '$lib/operations/devices';
import { checkMessage, statusRank, statusWords } from './words';

export interface TallyButton {
	status: DeviceStatus | null;
	count: number;
	text: string;
}

const tallyOrder: DeviceStatus[] = ['DOWN', 'DEGRADED', 'UNKNOWN', 'MAINTENANCE', 'UP'];

export function tally(devices: ListDevice[]): TallyButton[] {
	const counts = new Map<DeviceStatus, number>();
	for (const device of devices) counts.set(device.status, (counts.get(device.status) ?? 0) + 1);
	const total = devices.length;
	return [
		{ status: null, count: total, text: `${total} ${total === 1 ? 'device' : 'devices'}` },
		...tallyOrder.filter((s) => counts.has(s)).map((s) => ({ status: s, count: counts.get(s)!, text: `${counts.get(s)} ${statusWords[s].word}` }))
	];
}

export type Group = 'Needs a look' | 'In maintenance' | 'Up';
export const groupOf = (status: DeviceStatus): Group => (status === 'UP' ? 'Up' : status === 'MAINTENANCE' ? 'In maintenance' : 'Needs a look');

export type Row = { kind: 'heading'; group: Group; count: number } | { kind: 'device'; device: ListDevice };

// Rows with a heading wherever the group changes, when sorted by status and unfiltered.
export function rowsOf(devices: ListDevice[], sort: DeviceSort, filtered: boolean): Row[] {
	if (sort !== 'STATUS' || filtered) return devices.map((device) => ({ kind: 'device', device }));
	const counts = new Map<Group, number>();
	for (const d of devices) counts.set(groupOf(d.status), (counts.get(groupOf(d.status)) ?? 0) + 1);
	const rows: Row[] = [];
	let last: Group | null = null;
	for (const device of devices) {
		const group = groupOf(device.status);
		if (group !== last) rows.push({ kind: 'heading', group, count: counts.get(group)! });
		last = group;
		rows.push({ kind: 'device', device });
	}
	return rows;
}

const byCodePoint = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function sortLocally(devices: ListDevice[], sort: DeviceSort): ListDevice[] {
	if (sort === 'NAME') return devices;
	const sorted = [...devices];
	if (sort === 'STATUS') sorted.sort((a, b) => statusRank[a.status] - statusRank[b.status] || byCodePoint(a.name, b.name));
	else
		sorted.sort((a, b) => {
			if (a.uptime === null && b.uptime === null) return byCodePoint(a.name, b.name);
			if (a.uptime === null) return 1;
			if (b.uptime === null) return -1;
			return a.uptime - b.uptime || byCodePoint(a.name, b.name);
		});
	return sorted;
}

export interface Loaded {
	devices: ListDevice[];
	totalCount: number;
}

// A status change: `refetch` when a device outside a status filter now matches it.
export function applyStatusChange(
	loaded: Loaded,
	change: { deviceId: string; status: DeviceStatus },
	statusFilter: DeviceStatus[],
	sort: DeviceSort
): { loaded: Loaded; refetch: boolean } {
	const listed = loaded.devices.find((d) => d.id === change.deviceId);
	if (!listed) return { loaded, refetch: statusFilter.length > 0 && statusFilter.includes(change.status) };
	if (statusFilter.length > 0 && !statusFilter.includes(change.status)) {
		return { loaded: { devices: loaded.devices.filter((d) => d.id !== change.deviceId), totalCount: loaded.totalCount - 1 }, refetch: false };
	}
	const devices = loaded.devices.map((d) => (d.id === change.deviceId ? { ...d, status: change.status } : d));
	return { loaded: { ...loaded, devices: sortLocally(devices, sort) }, refetch: false };
}

export function applyReadings(devices: ListDevice[], deviceId: string, readings: Readings | null): ListDevice[] {
	return devices.map((d) => (d.id === deviceId ? { ...d, readings } : d));
}

export interface StripBeat extends Heartbeat {
	checkId: string;
}

export const stripLength = 50;

// The newest 50 heartbeats across a device's checks, oldest first.
export function stripOf(device: ListDevice): StripBeat[] {
	const beats = device.checks.flatMap((check) => check.heartbeats.edges.map((edge) => ({ ...edge.node, checkId: check.id })));
	beats.sort((a, b) => Date.parse(a.at) - Date.parse(b.at));
	return beats.slice(-stripLength);
}

// A new heartbeat at its place in time; one already there, or older than
// every one of a full strip, leaves the strip as it is.
export function insertBeat(strip: StripBeat[], beat: StripBeat): StripBeat[] {
	const at = Date.parse(beat.at);
	if (strip.some((b) => b.checkId === beat.checkId && Date.parse(b.at) === at)) return strip;
	if (strip.length >= stripLength && at < Date.parse(strip[0]!.at)) return strip;
	const next = [...strip];
	let index = next.length;
	while (index > 0 && Date.parse(next[index - 1]!.at) > at) index--;
	next.splice(index, 0, beat);
	return next.slice(-stripLength);
}

export function stripLabel(strip: StripBeat[]): string {
	if (strip.length === 0) return 'No heartbeats yet';
	const latest = strip[strip.length - 1]!;
	const count = strip.length === 1 ? '1 heartbeat' : `${strip.length} heartbeats`;
	return `${count}, latest ${latest.status.toLowerCase()}`;
}

export function uptimeText(uptime: number | null | undefined): string {
	if (uptime === null || uptime === undefined || Number.isNaN(uptime)) return '—';
	const fraction = Math.min(1, Math.max(0, uptime));
	const text = (fraction * 100).toFixed(2);
	return `${fraction < 1 && text === '100.00' ? '99.99' : text} %`;
}

export interface Meter {
	label: string;
	percent: number | null;
	text: string;
	degraded: boolean;
	note?: string;
	tooltip?: string;
}

export type Meters = { kind: 'none' } | { kind: 'waiting' } | { kind: 'bars'; bars: Meter[] };

function meter(label: string, percent: number | null, extra: Partial<Meter> = {}): Meter {
	return {
		label,
		percent,
		text: percent === null ? '—' : `${Math.round(percent)} %`,
		degraded: percent !== null && percent > 85,
		...extra
	};
}

export function metersOf(device: Pick<ListDevice, 'metricsSource' | 'readings'>): Meters {
	if (device.metricsSource !== 'SSH' && device.metricsSource !== 'AGENT') return { kind: 'none' };
	const r = device.readings;
	if (!r) return { kind: 'waiting' };
	const others = r.otherDrives ?? 0;
	const drives = `${others} ${others === 1 ? 'drive' : 'drives'}`;
	const disk = meter(r.diskMount ? `Disk ${r.diskMount}` : 'Disk', r.diskPercent, others > 0 ? { note: `+${drives}`, tooltip: `${r.diskMount ? `Disk ${r.diskMount}` : 'Disk'}, ${drives} more on this device` } : {});
	const bars = [meter('CPU', r.cpuPercent), meter('Memory', r.memoryPercent), disk];
	if (r.vramGpu?.hasVram && r.vramPercent !== null) bars.push(meter('VRAM', r.vramPercent, { tooltip: `VRAM, GPU ${r.vramGpu.index}: ${r.vramGpu.name}` }));
	return { kind: 'bars', bars };
}

// How long a problem lasts, from its start to now.
export function spanText(ms: number): string {
	const minutes = ms / 60_000;
	if (minutes < 1) return '<1 min';
	if (minutes < 90) return `${Math.floor(minutes)} min`;
	const hours = minutes / 60;
	if (hours < 36) return `${Math.round(hours)} h`;
	const days = Math.round(hours / 24);
	return `${days} ${days === 1 ? 'day' : 'days'}`;
}

export interface Problem {
	text: string;
	since?: string;
	// The text opens with a check's name, which stays as the operator wrote it.
	named?: true;
}

export function problemOf(device: Pick<ListDevice, 'status' | 'checks'>, strip: StripBeat[], now: number): Problem {
	if (device.status === 'MAINTENANCE') return { text: 'In maintenance' };
	if (device.checks.length === 0) return { text: 'No checks yet' };
	const unpaused = device.checks.filter((c) => !c.paused);
	if (unpaused.length === 0) return { text: 'All checks paused' };
	const check = unpaused.find((c) => c.status === device.status) ?? unpaused.find((c) => c.status !== 'UP');
	if (!check) return { text: `Status is ${statusWords[device.status].word}` };
	const own = strip.filter((b) => b.checkId === check.id);
	const latest = own[own.length - 1] ?? check.heartbeats.edges[0]?.node;
	const message = checkMessage(latest?.message ?? '');
	const named = message === '' ? ({ named: true } as const) : {};
	const text = message !== '' ? message : `${check.name} is ${statusWords[check.status].word}`;
	let start: StripBeat | undefined;
	for (let i = own.length - 1; i >= 0 && own[i]!.status !== 'UP'; i--) start = own[i];
	return start ? { text, since: spanText(now - Date.parse(start.at)), ...named } : { text, ...named };
}

export const wakeSent = (relayName: string) => `Wake sent via ${relayName}`;

export function wakeFailure(code: string): string {
	switch (code) {
		case 'NOT_FOUND':
			return 'This device no longer exists.';
		case 'VALIDATION':
			return 'The hub did not accept this wake request.';
		case 'CONFLICT':
			return 'Cannot wake this device. Check its MAC address and its site wake relay in settings.';
		case 'UNAVAILABLE':
			return 'Wake relay unreachable, or its wake program failed.';
		case 'INTERNAL':
			return 'The hub failed to send the wake packet.';
		case 'unreachable':
		case 'malformed':
			return 'The hub did not answer. Check the VPN client.';
		default:
			return 'Wake packet not sent.';
	}
}

// Shown for a host that is not itself an address.
export const showsIp = (device: Pick<ListDevice, 'host' | 'ip'>) =>
	device.ip !== null && device.ip !== '' && !/^\d{1,3}(\.\d{1,3}){3}$/.test(device.host) && !device.host.includes(':');

export interface Connect {
	protocol: 'SSH' | 'RDP' | 'VNC';
	label: string;
}

export function connectsOf(device: ListDevice): Connect[] {
	const out: Connect[] = [];
	if (device.ssh?.enabled && device.ssh.hostKey) out.push({ protocol: 'SSH', label: `SSH to ${device.name}` });
	if (device.rdp?.enabled) out.push({ protocol: 'RDP', label: `RDP to ${device.name}` });
	if (device.vnc?.enabled) out.push({ protocol: 'VNC', label: `VNC to ${device.name}` });
	return out;
}
