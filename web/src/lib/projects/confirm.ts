// The project page's confirmation: one send at a time, only once ready; a
// failure keeps the dialog open with the hub's words, success closes it.
import { writable, type Readable } from 'svelte/store';
import type { Result } from '$lib/hub/errors';

export interface ConfirmState {
	busy: boolean;
	failure: string | null;
}

export interface Confirmation extends Readable<ConfirmState> {
	confirm(ready: boolean): Promise<void>;
}

export function confirmation(send: () => Promise<Result<unknown>>, close: () => void): Confirmation {
	const state = writable<ConfirmState>({ busy: false, failure: null });
	let busy = false;
	return {
		subscribe: state.subscribe,
		async confirm(ready) {
			if (busy || !ready) return;
			busy = true;
			state.set({ busy: true, failure: null });
			const answer = await send();
			busy = false;
			if (answer.ok) {
				state.set({ busy: false, failure: null });
				close();
			} else {
				state.set({ busy: false, failure: answer.error.message || 'The hub did not answer.' });
			}
		}
	};
}
