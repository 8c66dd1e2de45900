// The logs panel's filter, its pages and the live events that join it.
import type { EventFilter } from '$lib/operations/events';
import type { EventSource, HubEvent, Severity } from '$lib/operations/types';

export type Since = '1h' | '24h' | '7d' | 'all';
export interface LogFilter {
	since: Since;
	severities: Severity[];
	sources: EventSource[];
	deviceId: string | null;
}

export const defaultLogFilter: LogFilter = { since: '24h', severities: [], sources: [], deviceId: null };
export const severityRank: Record<Severity, number> = { INFO: 0, WARNING: 1, ERROR: 2 };
export const logLimit = 500;
export const logPageSize = 100;
const sinceHours: Record<Since, number | null> = { '1h': 1, '24h': 24, '7d': 168, all: null };
const allSeverities: Severity[] = ['ERROR', 'WARNING', 'INFO'];

export function sinceBound(since: Since, now: number): number | null {
	const hours = sinceHours[since];
	return hours === null ? null : now - hours * 3_600_000;
}

export function eventFilter(filter: LogFilter, now: number): EventFilter {
	const out: EventFilter = {};
	if (filter.severities.length > 0) out.severity = filter.severities;
	if (filter.sources.length > 0) out.source = filter.sources;
	if (filter.deviceId) out.deviceId = filter.deviceId;
	const bound = sinceBound(filter.since, now);
	if (bound !== null) out.since = new Date(bound).toISOString();
	return out;
}

// A chip toggles its severity; the last one shown cannot be turned off, and
// all three at once mean no filter.
export function toggleSeverity(selected: Severity[], severity: Severity): Severity[] {
	const shown = selected.length === 0 ? allSeverities : selected;
	if (shown.includes(severity)) {
		if (shown.length === 1) return selected;
		const next = shown.filter((s) => s !== severity);
		return next;
	}
	const next = allSeverities.filter((s) => s === severity || shown.includes(s));
	return next.length === allSeverities.length ? [] : next;
}

export const chipOn = (selected: Severity[], severity: Severity) => selected.length === 0 || selected.includes(severity);

export function minSeverity(selected: Severity[]): Severity {
	if (selected.length === 0) return 'INFO';
	return selected.reduce((low, s) => (severityRank[s] < severityRank[low] ? s : low));
}

export function passes(event: HubEvent, filter: LogFilter, now: number): boolean {
	if (filter.severities.length > 0 && !filter.severities.includes(event.severity)) return false;
	if (filter.sources.length > 0 && !filter.sources.includes(event.source)) return false;
	if (filter.deviceId && event.deviceId !== filter.deviceId) return false;
	const bound = sinceBound(filter.since, now);
	return bound === null || Date.parse(event.at) >= bound;
}

// Older events appended, skipping known ones, up to the limit.
export function appendOlder(list: HubEvent[], page: HubEvent[]): HubEvent[] {
	const known = new Set(list.map((e) => e.id));
	return [...list, ...page.filter((e) => !known.has(e.id))].slice(0, logLimit);
}

// New events at the top; the oldest drop past the limit.
export function prependNew(list: HubEvent[], fresh: HubEvent[]): { list: HubEvent[]; dropped: boolean } {
	const known = new Set(list.map((e) => e.id));
	const joined = [...fresh.filter((e) => !known.has(e.id)), ...list];
	return { list: joined.slice(0, logLimit), dropped: joined.length > logLimit };
}

export function countText(count: number, word: string): string {
	return `${count} ${word}${count === 1 ? '' : 's'}`;
}

export const twoDigits = (n: number) => String(n).padStart(2, '0');

export function timeText(at: string): string {
	const d = new Date(at);
	return `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}:${twoDigits(d.getSeconds())}`;
}

export function dayText(at: string, now: number): string {
	const d = new Date(at);
	const today = new Date(now);
	const start = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
	const days = Math.round((start(today) - start(d)) / 86_400_000);
	if (days === 0) return 'Today';
	if (days === 1) return 'Yesterday';
	return d.toLocaleDateString('en-GB', { weekday: 'short', day: 'numeric', month: 'short' });
}

// The three heights the panel settles at.
export function panelStops(header: number, windowHeight: number): [number, number, number] {
	return [header, Math.max(windowHeight * 0.33, header), Math.max(windowHeight * 0.66, header)];
}
