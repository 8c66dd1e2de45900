// The hub's extensions as the shell and settings see them: the hub's list,
// and the list as shown with a pending change already applied.
import { derived, get, writable, type Readable } from 'svelte/store';
import type { Requester } from '$lib/hub/client';
import { listExtensions, setExtension } from '$lib/operations/extensions';
import type { Extension } from '$lib/operations/types';

export interface ExtensionsState {
	status: 'loading' | 'ready' | 'failed';
	loadProblem: string;
	refusal: { key: string; message: string } | null;
	extensions: Extension[];
	pending: Map<string, boolean>;
}

export interface ExtensionsStore extends Readable<ExtensionsState> {
	shown: Readable<Extension[]>;
	isOn(key: string): boolean;
	load(): Promise<void>;
	ensureLoaded(): Promise<void>;
	set(key: string, on: boolean): Promise<void>;
}

export function mergeByKey(list: Extension[], changed: Extension[]): Extension[] {
	const byKey = new Map(changed.map((e) => [e.key, e]));
	return list.map((e) => byKey.get(e.key) ?? e);
}

export function extensionsStore(client: Requester): ExtensionsStore {
	const state = writable<ExtensionsState>({ status: 'loading', loadProblem: '', refusal: null, extensions: [], pending: new Map() });
	const shown = derived(state, (s) => s.extensions.map((e) => (s.pending.has(e.key) ? { ...e, on: s.pending.get(e.key)! } : e)));

	async function load() {
		const answer = await listExtensions(client);
		state.update((s) =>
			answer.ok ? { ...s, status: 'ready', loadProblem: '', extensions: answer.data } : { ...s, status: 'failed', loadProblem: answer.error.message }
		);
	}

	return {
		subscribe: state.subscribe,
		shown,
		isOn: (key) => get(shown).some((e) => e.key === key && e.on),
		load,
		async ensureLoaded() {
			if (get(state).status !== 'ready') await load();
		},
		async set(key, on) {
			state.update((s) => ({ ...s, refusal: null, pending: new Map(s.pending).set(key, on) }));
			const answer = await setExtension(client, key, on);
			state.update((s) => {
				const pending = new Map(s.pending);
				pending.delete(key);
				return answer.ok
					? { ...s, pending, extensions: mergeByKey(s.extensions, answer.data) }
					: { ...s, pending, refusal: { key, message: answer.error.message } };
			});
			if (answer.ok) await load();
		}
	};
}
