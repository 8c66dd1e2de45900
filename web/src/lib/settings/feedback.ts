// The feedback of a settings form's save button: "Saving" once a save has
// run for 300 ms, "Saved" when it succeeds and back to idle 1500 ms later,
// straight back to idle when it fails.

export type Feedback = 'idle' | 'pending' | 'done';

export const pendingAfterMs = 300;
export const doneForMs = 1500;

export interface Timers {
	set(run: () => void, ms: number): unknown;
	clear(handle: unknown): void;
}

const platformTimers: Timers = {
	set: (run, ms) => setTimeout(run, ms),
	clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>)
};

export function saveFeedback(show: (feedback: Feedback) => void, timers: Timers = platformTimers) {
	let timer: unknown;
	let running = 0;
	const stop = () => timers.clear(timer);
	return {
		// Runs one save; the answer says whether it succeeded.
		async run(save: () => Promise<boolean>): Promise<boolean> {
			const mine = ++running;
			stop();
			show('idle');
			timer = timers.set(() => mine === running && show('pending'), pendingAfterMs);
			let saved = false;
			try {
				saved = await save();
			} finally {
				if (mine === running) {
					stop();
					show(saved ? 'done' : 'idle');
					if (saved) timer = timers.set(() => mine === running && show('idle'), doneForMs);
				}
			}
			return saved;
		},
		stop
	};
}
