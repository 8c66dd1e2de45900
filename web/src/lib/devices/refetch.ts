// Re-fetches of the list asked for by live changes: at most one runs and at
// most one more waits; none starts after the screen stopped.
export function coalesced(run: () => Promise<void>) {
	let running = false;
	let queued = false;
	let stopped = false;
	async function ask(): Promise<void> {
		if (stopped) return;
		if (running) {
			queued = true;
			return;
		}
		running = true;
		try {
			await run();
		} finally {
			running = false;
		}
		if (queued && !stopped) {
			queued = false;
			await ask();
		}
	}
	return {
		ask,
		stop() {
			stopped = true;
			queued = false;
		}
	};
}

// Placeholders show only for a load slower than 300 ms and then stay at least 500 ms.
export const placeholderDelayMs = 300;
export const placeholderMinimumMs = 500;

export function placeholders(show: (on: boolean) => void) {
	let timer: ReturnType<typeof setTimeout> | undefined;
	let shownAt: number | null = null;
	return {
		start() {
			clearTimeout(timer);
			timer = setTimeout(() => {
				shownAt = Date.now();
				show(true);
			}, placeholderDelayMs);
		},
		finish() {
			clearTimeout(timer);
			if (shownAt === null) return;
			const left = placeholderMinimumMs - (Date.now() - shownAt);
			shownAt = null;
			if (left > 0) timer = setTimeout(() => show(false), left);
			else show(false);
		},
		// For a screen that goes away: nothing more is shown or hidden.
		stop() {
			clearTimeout(timer);
			shownAt = null;
		}
	};
}
