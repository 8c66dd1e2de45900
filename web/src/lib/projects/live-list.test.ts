import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { ok, type Result } from '$lib/hub/errors';
import type { ForgePage } from '$lib/operations/forge';
import { liveList } from './live-list';

type Row = { key: string };

// A reader the test answers by hand, one answer per read in the order asked.
function held() {
	const asked: { after: string | null; answer: (result: Result<ForgePage<Row>>) => void }[] = [];
	const read = ({ after }: { after: string | null }) =>
		new Promise<Result<ForgePage<Row>>>((answer) => asked.push({ after, answer }));
	const answer = (i: number, result: Result<ForgePage<Row>>) => {
		const held = asked[i];
		if (!held) throw new Error(`read ${i} was not asked`);
		held.answer(result);
	};
	return { read, asked, answer };
}

const page = (keys: string[], endCursor: string | null): Result<ForgePage<Row>> =>
	ok({
		rows: keys.map((key) => ({ key })),
		pageInfo: { hasNextPage: endCursor !== null, endCursor },
		read: { at: '2026-12-30T00:00:00Z', stale: false, problem: null }
	});

describe('a live list', () => {
	it('drops a page asked for before a refresh that answered first', async () => {
		const { read, asked, answer } = held();
		const list = liveList(read, (r: Row) => r.key);
		const first = list.load();
		answer(0, page(['a', 'b'], 'old'));
		await first;

		const more = list.more();
		const refresh = list.load(true);
		expect(asked.map((a) => a.after)).toEqual([null, 'old', null]);
		answer(2, page(['c', 'a'], 'new'));
		await refresh;
		answer(1, page(['x', 'y'], 'older'));
		await more;

		const state = get(list);
		expect(state.rows.map((r) => r.key)).toEqual(['c', 'a']);
		expect(state.next).toBe('new');
		expect(state.loadingMore).toBe(false);
	});
});
