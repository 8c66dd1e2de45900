// The source accounts as the Integrations section shows them: loaded once,
// kept live by the hub's account changes, and the per-account controls.
import { get, writable, type Readable } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import type { Result } from '$lib/hub/errors';
import {
	listSources,
	removeSourceAccount,
	setSourceAccountPaused,
	syncSourceAccount,
	watchSourceAccounts,
	type Source,
	type SourceAccount
} from '$lib/operations/sources';

export interface SourcesState {
	status: 'loading' | 'ready' | 'failed';
	loadProblem: string;
	sources: Source[];
	working: ReadonlySet<string>;
	refusals: ReadonlyMap<string, string>;
}

// An account replaces the one with its id; a new one joins its source.
export function mergeAccount(sources: Source[], account: SourceAccount): Source[] {
	let found = false;
	const out = sources.map((s) => {
		const index = s.accounts.findIndex((a) => a.id === account.id);
		if (index < 0) return s;
		found = true;
		const accounts = s.accounts.slice();
		accounts[index] = account;
		return { ...s, accounts };
	});
	if (found) return out;
	const home = out.findIndex((s) => s.key === account.sourceKey);
	if (home < 0) return [...out, { key: account.sourceKey, name: account.sourceKey, accounts: [account] }];
	out[home] = { ...out[home]!, accounts: [...out[home]!.accounts, account] };
	return out;
}

export const withoutAccount = (sources: Source[], id: string): Source[] => sources.map((s) => ({ ...s, accounts: s.accounts.filter((a) => a.id !== id) }));

// Every account of every source, each with its source's name.
export const accountRows = (sources: Source[]) => sources.flatMap((s) => s.accounts.map((account) => ({ account, sourceName: s.name })));

export interface SourcesStore extends Readable<SourcesState> {
	open(): Promise<void>;
	close(): void;
	load(): Promise<void>;
	merge(account: SourceAccount): void;
	sync(id: string): Promise<void>;
	setPaused(id: string, paused: boolean): Promise<void>;
	// The hub's message when it refused, else null.
	disconnect(id: string, deleteRecords: boolean): Promise<string | null>;
}

export function sourcesStore(client: HubClient): SourcesStore {
	const state = writable<SourcesState>({ status: 'loading', loadProblem: '', sources: [], working: new Set(), refusals: new Map() });
	let stop: (() => void) | null = null;

	async function load() {
		const answer = await listSources(client);
		state.update((s) =>
			answer.ok ? { ...s, status: 'ready', loadProblem: '', sources: answer.data } : { ...s, status: s.status === 'ready' ? 'ready' : 'failed', loadProblem: answer.error.message }
		);
	}

	const merge = (account: SourceAccount) => state.update((s) => ({ ...s, sources: mergeAccount(s.sources, account) }));
	// Events seen per account: a change's answer describes the account as the
	// change left it, so an event that came in meanwhile (the sync it
	// started, say) is newer and wins.
	const events = new Map<string, number>();
	// Accounts disconnected here: a late event must not bring one back.
	const removed = new Set<string>();
	const pushed = (account: SourceAccount) => {
		if (removed.has(account.id)) return;
		events.set(account.id, (events.get(account.id) ?? 0) + 1);
		merge(account);
	};
	const answered = (id: string, seen: number) => (account: SourceAccount) => {
		if ((events.get(id) ?? 0) === seen) merge(account);
	};

	async function act<T>(id: string, run: () => Promise<Result<T>>, done: (data: T) => void): Promise<string | null> {
		state.update((s) => {
			const refusals = new Map(s.refusals);
			refusals.delete(id);
			return { ...s, working: new Set(s.working).add(id), refusals };
		});
		const answer = await run();
		if (answer.ok) done(answer.data);
		state.update((s) => {
			const working = new Set(s.working);
			working.delete(id);
			const refusals = answer.ok ? s.refusals : new Map(s.refusals).set(id, answer.error.message);
			return { ...s, working, refusals };
		});
		return answer.ok ? null : answer.error.message;
	}

	return {
		subscribe: state.subscribe,
		async open() {
			if (stop === null) stop = watchSourceAccounts(client, { next: pushed, error: () => {} });
			if (get(state).status !== 'ready') await load();
		},
		close() {
			stop?.();
			stop = null;
		},
		load,
		merge(account) {
			removed.delete(account.id);
			merge(account);
		},
		async sync(id) {
			await act(id, () => syncSourceAccount(client, id), answered(id, events.get(id) ?? 0));
		},
		async setPaused(id, paused) {
			await act(id, () => setSourceAccountPaused(client, id, paused), answered(id, events.get(id) ?? 0));
		},
		disconnect: (id, deleteRecords) =>
			act(
				id,
				() => removeSourceAccount(client, id, deleteRecords),
				() => {
					removed.add(id);
					state.update((s) => ({ ...s, sources: withoutAccount(s.sources, id) }));
				}
			)
	};
}
