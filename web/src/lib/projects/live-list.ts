// One list read live from GitHub through the hub: its rows by key, the
// reading stamp, refresh that keeps what is shown, and more pages.
import { get, writable, type Readable } from 'svelte/store';
import type { Result } from '$lib/hub/errors';
import type { ForgePage, ForgeRead } from '$lib/operations/forge';

export interface LiveListState<T> {
	status: 'loading' | 'ready' | 'failed';
	rows: T[];
	read: ForgeRead | null;
	next: string | null;
	error: string | null;
	refreshFailed: string | null;
	refreshing: boolean;
	loadingMore: boolean;
	loads: number;
}

export interface LiveList<T> extends Readable<LiveListState<T>> {
	load(fresh?: boolean): Promise<void>;
	more(): Promise<void>;
	put(row: T): void;
	append(row: T): void;
	remove(key: string): void;
}

export type PageReader<T> = (args: { after: string | null; fresh: boolean }) => Promise<Result<ForgePage<T>>>;

export const noAnswer = 'The hub did not answer.';
const problemOf = (message: string | undefined) => (message && message.length > 0 ? message : noAnswer);

export function liveList<T>(read: PageReader<T>, keyOf: (row: T) => string): LiveList<T> {
	const state = writable<LiveListState<T>>({
		status: 'loading',
		rows: [],
		read: null,
		next: null,
		error: null,
		refreshFailed: null,
		refreshing: false,
		loadingMore: false,
		loads: 0
	});
	const nextOf = (page: ForgePage<T>) => (page.pageInfo.hasNextPage ? page.pageInfo.endCursor : null);

	return {
		subscribe: state.subscribe,
		async load(fresh = false) {
			state.update((s) =>
				s.status === 'ready'
					? { ...s, loads: s.loads + 1, refreshing: true, refreshFailed: null }
					: { ...s, loads: s.loads + 1, status: 'loading', error: null, refreshFailed: null }
			);
			const loads = get(state).loads;
			const answer = await read({ after: null, fresh });
			if (get(state).loads !== loads) return;
			state.update((s) => {
				if (answer.ok)
					return { ...s, status: 'ready', rows: answer.data.rows, read: answer.data.read, next: nextOf(answer.data), error: null, refreshing: false, loadingMore: false };
				if (s.status === 'ready' && s.refreshing) return { ...s, refreshing: false, refreshFailed: problemOf(answer.error.message) };
				return { ...s, status: 'failed', refreshing: false, error: problemOf(answer.error.message) };
			});
		},
		async more() {
			const { next, loads, loadingMore } = get(state);
			if (!next || loadingMore) return;
			state.update((s) => ({ ...s, loadingMore: true, error: null }));
			const answer = await read({ after: next, fresh: false });
			if (get(state).loads !== loads) return;
			state.update((s) => {
				if (!answer.ok) return { ...s, loadingMore: false, error: problemOf(answer.error.message) };
				const known = new Set(s.rows.map(keyOf));
				return { ...s, loadingMore: false, rows: s.rows.concat(answer.data.rows.filter((r) => !known.has(keyOf(r)))), next: nextOf(answer.data) };
			});
		},
		put(row) {
			state.update((s) => {
				const key = keyOf(row);
				const at = s.rows.findIndex((r) => keyOf(r) === key);
				return { ...s, rows: at < 0 ? [row, ...s.rows] : s.rows.map((r, i) => (i === at ? row : r)) };
			});
		},
		// A new row at the end, as a comment added to a thread oldest first.
		append(row) {
			state.update((s) => {
				const key = keyOf(row);
				return { ...s, rows: s.rows.some((r) => keyOf(r) === key) ? s.rows.map((r) => (keyOf(r) === key ? row : r)) : [...s.rows, row] };
			});
		},
		remove(key) {
			state.update((s) => ({ ...s, rows: s.rows.filter((r) => keyOf(r) !== key) }));
		}
	};
}

// A stale reading whose problem is known says why GitHub was not read.
export const githubProblem = (read: ForgeRead | null) => (read && read.stale && read.problem ? read.problem : null);
