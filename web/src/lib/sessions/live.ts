// The "Live sessions" list: loaded, then kept by the pushed changes.
import type { SessionRecord } from '$lib/operations/sessions';

export interface LiveList {
	sessions: SessionRecord[];
	loading: boolean;
	// Changes heard while a load runs, applied on top of its answer.
	heard: SessionRecord[];
}

export const emptyLive = (): LiveList => ({ sessions: [], loading: false, heard: [] });

const newestFirst = (a: SessionRecord, b: SessionRecord) => Date.parse(b.startedAt) - Date.parse(a.startedAt) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

function apply(sessions: SessionRecord[], change: SessionRecord): SessionRecord[] {
	const rest = sessions.filter((s) => s.id !== change.id);
	if (change.endedAt) return rest;
	return [...rest, change].sort(newestFirst);
}

export function sessionChanged(list: LiveList, change: SessionRecord): LiveList {
	return {
		...list,
		sessions: apply(list.sessions, change),
		heard: list.loading ? [...list.heard, change] : list.heard
	};
}

// The hub said it stopped: its stop ends every session it holds, so none
// is counted live while it is away (the list is read again once it is back).
export const hubStopped = (list: LiveList): LiveList => ({ ...list, sessions: [], heard: [] });

// The connection the changes come over is gone. The hub's own close as it
// stops (1001) ended every session it held, and a read under way may answer
// from before the stop; any other loss keeps the sessions as last heard, no
// longer kept live.
export const connectionLost = (list: LiveList, stopping: boolean): LiveList => (stopping ? { ...hubStopped(list), loading: false } : list);

export const loadStarted = (list: LiveList): LiveList => ({ ...list, loading: true, heard: [] });

// A read the list no longer waits for (the hub stopped while it ran) is dropped.
export function loadFinished(list: LiveList, loaded: SessionRecord[] | null): LiveList {
	if (!list.loading) return list;
	if (loaded === null) return { ...list, loading: false, heard: [] };
	let sessions = [...loaded].filter((s) => !s.endedAt).sort(newestFirst);
	for (const change of list.heard) sessions = apply(sessions, change);
	return { sessions, loading: false, heard: [] };
}

export function liveRowLine(s: SessionRecord): { title: string; who: string; where: string } {
	const at = new Date(s.startedAt);
	const time = Number.isNaN(at.getTime()) ? '' : `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
	return {
		title: s.deviceName,
		who: `${s.protocol} · ${s.operatorName ?? ''}`,
		where: `${s.clientAddr ?? ''} · ${time}`
	};
}

// The count's name for assistive technology, which says too when it is not
// kept live.
export const liveCount = (count: number, stale: boolean) => `${count} live${stale ? ', live updates stopped' : ''}`;

export const liveTexts = {
	none: 'No live sessions.',
	loadFailed: 'Could not load live sessions.',
	liveStopped: 'Live updates stopped. Reopen to refresh.',
	stopFailed: 'Could not stop the session.'
} as const;
