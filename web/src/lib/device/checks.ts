// A device's checks on its own screen: the counts of the Checks card, the
// header's problem sentence and the live heartbeats that update them.
import { problemOf } from '$lib/devices/list';
import { heartbeatTitle, statusWords } from '$lib/devices/words';
import type { DeviceStatus, Heartbeat, HeartbeatEvent } from '$lib/operations/types';

export interface DeviceCheck {
	id: string;
	name: string;
	type: string;
	paused: boolean;
	status: DeviceStatus;
	lastHeartbeat: Heartbeat | null;
	// Failures stored as retries before the check turns down; read as none.
	retries?: number;
}

const countOrder: DeviceStatus[] = ['DOWN', 'DEGRADED', 'UNKNOWN', 'MAINTENANCE', 'UP'];

// "Down" 2, "Up" 1, ...: only the statuses present, problems first.
export function checkCounts(checks: DeviceCheck[]): { status: DeviceStatus; title: string; count: number }[] {
	return countOrder
		.map((status) => ({ status, title: statusWords[status].title, count: checks.filter((c) => c.status === status).length }))
		.filter((c) => c.count > 0);
}

// The list's problem text of a device that is not up, as a sentence; none
// for a device that is up and not in maintenance.
export function headerProblem(status: DeviceStatus, maintenance: boolean, checks: DeviceCheck[]): string | null {
	if (status === 'UP' && !maintenance) return null;
	const listed = {
		status: maintenance ? ('MAINTENANCE' as const) : status,
		checks: checks.map((c) => ({
			id: c.id,
			name: c.name,
			status: c.status,
			paused: c.paused,
			heartbeats: { edges: c.lastHeartbeat ? [{ node: c.lastHeartbeat }] : [] }
		}))
	};
	const problem = problemOf(listed, [], 0);
	const text = problem.text.trim();
	if (text === '') return null;
	// A check's name opens the sentence as the operator wrote it ("ssh tcp").
	const capitalised = problem.named ? text : text[0]!.toUpperCase() + text.slice(1);
	return /[.!?]$/.test(capitalised) ? capitalised : `${capitalised}.`;
}

// A heartbeat of one of the device's checks, taken when it is not older than
// the one held; anything else leaves the list as it is. A retry leaves the
// check's status as it was, as the hub does until the retries are spent.
export function withHeartbeat(checks: DeviceCheck[], event: HeartbeatEvent): DeviceCheck[] {
	const at = Date.parse(event.heartbeat.at);
	let changed = false;
	const next = checks.map((c) => {
		if (c.id !== event.checkId) return c;
		if (c.lastHeartbeat && Date.parse(c.lastHeartbeat.at) > at) return c;
		changed = true;
		const retry = heartbeatTitle(event.heartbeat, c.retries ?? 0) === 'Retrying';
		return { ...c, status: retry ? c.status : event.heartbeat.status, lastHeartbeat: { ...event.heartbeat, message: event.heartbeat.message ?? '' } };
	});
	return changed ? next : checks;
}
