// One check's heartbeat history: pages newest first, live heartbeats put on
// top, and the response times its chart draws.
import type { Heartbeat } from '$lib/operations/types';

export const chartLimit = 100;

// Older pages go below what is shown, without repeating a heartbeat.
export function withOlder(shown: readonly Heartbeat[], older: readonly Heartbeat[]): Heartbeat[] {
	const known = new Set(shown.map((h) => h.at));
	return [...shown, ...older.filter((h) => !known.has(h.at))];
}

// A live heartbeat goes on top when it is not older than the newest shown
// and not already there.
export function withLive(shown: readonly Heartbeat[], beat: Heartbeat): readonly Heartbeat[] {
	const newest = shown[0];
	if (newest && (Date.parse(beat.at) < Date.parse(newest.at) || beat.at === newest.at)) return shown;
	return [{ ...beat, message: beat.message ?? '' }, ...shown];
}

// The last 100 heartbeats, oldest first, as the chart's seconds and
// milliseconds; a heartbeat without a response time leaves a gap.
export function responseTimes(shown: readonly Heartbeat[]): { count: number; timed: number; data: [number[], (number | null)[]] } {
	const last = shown.slice(0, chartLimit).reverse();
	const values = last.map((h) => (h.responseTimeMs === null || h.responseTimeMs === undefined ? null : h.responseTimeMs));
	return { count: last.length, timed: values.filter((v) => v !== null).length, data: [last.map((h) => Date.parse(h.at) / 1000), values] };
}

// The chart's time range in seconds: the heartbeats' span, at least two
// minutes wide around them.
export function timeSpan(seconds: readonly number[]): [number, number] {
	if (seconds.length === 0) return [0, 120];
	const min = Math.min(...seconds);
	const max = Math.max(...seconds);
	return max - min < 120 ? [(min + max) / 2 - 60, (min + max) / 2 + 60] : [min, max];
}

// The caption keeps the plain concatenation, "… of the last 1 heartbeats" too.
export const chartCaption = (count: number) => 'Response time of the last ' + count + ' heartbeats';
