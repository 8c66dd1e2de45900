// A clock for the "how long ago" texts: it ticks every 30 seconds while
// anybody listens.
import { readable, type Readable } from 'svelte/store';

export const clockTickMs = 30_000;

export function clock(now: () => number = Date.now): Readable<number> {
	return readable(now(), (set) => {
		const timer = setInterval(() => set(now()), clockTickMs);
		return () => clearInterval(timer);
	});
}
