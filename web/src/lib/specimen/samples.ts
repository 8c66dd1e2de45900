// The gallery's invented data: events some hours back, devices with checks,
// expiries and warnings, and what the combined status makes of them.
import type { DeviceStatus } from '$lib/operations/types';
import { statusRank, statusWords } from '$lib/devices/words';

export interface SampleDevice {
	name: string;
	checks: { name: string; status: DeviceStatus }[];
	expiresInDays: number | null;
	warnings: string[];
}

export const sampleDevices: SampleDevice[] = [
	{ name: 'nas-basement', checks: [{ name: 'Ping', status: 'UP' }, { name: 'SMB', status: 'UP' }], expiresInDays: null, warnings: [] },
	{ name: 'router-office', checks: [{ name: 'Ping', status: 'UP' }, { name: 'HTTPS admin', status: 'DEGRADED' }], expiresInDays: 9, warnings: ['The admin page accepts TLS 1.0.'] },
	{ name: 'printer-2f', checks: [{ name: 'Ping', status: 'DOWN' }], expiresInDays: null, warnings: [] }
];

// The worst status wins; every reason that is not plain "Up" is listed.
export function combined(device: SampleDevice): { status: DeviceStatus; reasons: string[] } {
	let status: DeviceStatus = device.checks.length === 0 ? 'UNKNOWN' : 'UP';
	const reasons: string[] = [];
	for (const check of device.checks) {
		if (statusRank[check.status] < statusRank[status]) status = check.status;
		if (check.status !== 'UP') reasons.push(`${check.name}: ${statusWords[check.status].title}.`);
	}
	if (device.expiresInDays !== null && device.expiresInDays < 14) {
		if (statusRank.DEGRADED < statusRank[status]) status = 'DEGRADED';
		reasons.push(`The VPN key expires in ${device.expiresInDays} days.`);
	}
	for (const warning of device.warnings) {
		if (statusRank.DEGRADED < statusRank[status]) status = 'DEGRADED';
		reasons.push(warning);
	}
	return { status, reasons };
}

export interface SampleEvent {
	at: number;
	text: string;
	device: string;
}

const hour = 3_600_000;
export function sampleEvents(now: number): SampleEvent[] {
	return [
		{ at: now - 1 * hour, text: 'Ping failed three times in a row.', device: 'printer-2f' },
		{ at: now - 3 * hour, text: 'The HTTPS admin check answered slowly.', device: 'router-office' },
		{ at: now - 26 * hour, text: 'Wake sent via router-office; the device answered after 41 seconds of waiting on its network card.', device: 'nas-basement' },
		{ at: now - 30 * hour, text: 'Terminal session closed.', device: 'nas-basement' },
		{ at: now - 75 * hour, text: 'Certificate renewed.', device: 'router-office' }
	];
}

const dayKey = (t: number) => new Date(t).toDateString();

// Events under "Today", "Yesterday", then their dates.
export function byDay(events: SampleEvent[], now: number): { day: string; events: SampleEvent[] }[] {
	const today = dayKey(now);
	const yesterday = dayKey(now - 24 * hour);
	const groups: { day: string; events: SampleEvent[] }[] = [];
	for (const e of events) {
		const key = dayKey(e.at);
		const day = key === today ? 'Today' : key === yesterday ? 'Yesterday' : new Date(e.at).toLocaleDateString(undefined, { dateStyle: 'medium' });
		const last = groups[groups.length - 1];
		if (last && last.day === day) last.events.push(e);
		else groups.push({ day, events: [e] });
	}
	return groups;
}
