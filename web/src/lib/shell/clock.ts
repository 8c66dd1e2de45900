// A clock for the "how long ago" texts and the durations of live sessions:
// it reads the time as soon as anybody listens, and then every second while
// anybody does.
import { readable, type Readable } from 'svelte/store';

export const clockTickMs = 1_000;

export function clock(now: () => number = Date.now): Readable<number> {
	return readable(now(), (set) => {
		// The store outlives its listeners: a value from before the last
		// listener left would read as no time passed at all.
		set(now());
		const timer = setInterval(() => set(now()), clockTickMs);
		return () => clearInterval(timer);
	});
}
