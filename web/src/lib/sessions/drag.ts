// Where a dragged tab lands: the slot nearest to its centre once its
// release speed, measured over the last 100 ms, has carried it on.

export const dragThreshold = 10;
const velocityWindowMs = 100;
const projectionMs = 150;

export interface Sample {
	at: number;
	x: number;
}

export function releaseVelocity(samples: Sample[]): number {
	const last = samples.at(-1);
	if (!last) return 0;
	const recent = samples.filter((s) => last.at - s.at <= velocityWindowMs);
	const first = recent[0]!;
	return last.at === first.at ? 0 : (last.x - first.x) / (last.at - first.at);
}

// `centres` are the slots' centres in order; the dragged tab's centre at
// release and its velocity (pixels per millisecond) pick one.
export function dropSlot(centres: number[], centre: number, velocity: number): number {
	const projected = centre + velocity * projectionMs;
	let best = 0;
	for (let i = 1; i < centres.length; i++) if (Math.abs(centres[i]! - projected) < Math.abs(centres[best]! - projected)) best = i;
	return best;
}

// Focus after a tab closed by Delete: the selected tab, else the tab now at
// the closed index, else none (the current navigation link).
export function focusAfterClose(ids: string[], active: string | null, closedIndex: number): string | null {
	if (active !== null && ids.includes(active)) return active;
	return ids[Math.min(closedIndex, ids.length - 1)] ?? null;
}
