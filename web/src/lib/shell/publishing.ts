// Whether the hub publishes releases: the Builds screen and its link are
// offered only when it does.
import { writable, type Readable } from 'svelte/store';
import type { Requester } from '$lib/hub/client';
import { releasePublishing } from '$lib/operations/builds';

export interface PublishingState {
	on: boolean;
	// The hub has answered at least once.
	known: boolean;
}

export interface PublishingStore extends Readable<PublishingState> {
	load(): Promise<void>;
}

export function publishingStore(client: Requester): PublishingStore {
	const state = writable<PublishingState>({ on: false, known: false });
	return {
		subscribe: state.subscribe,
		async load() {
			const answer = await releasePublishing(client);
			state.update((s) => (answer.ok ? { on: answer.data === true, known: true } : { ...s, known: true }));
		}
	};
}
