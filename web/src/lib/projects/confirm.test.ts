import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import type { Result } from '$lib/hub/errors';
import { confirmation } from './confirm';

// A send the test answers by hand.
function held() {
	const answers: ((result: Result<unknown>) => void)[] = [];
	const send = () => new Promise<Result<unknown>>((resolve) => answers.push(resolve));
	return { send, answers };
}

describe('the confirmation dialog', () => {
	it('sends once while busy, never while not ready, and closes on success', async () => {
		const { send, answers } = held();
		let closed = 0;
		const action = confirmation(send, () => closed++);
		await action.confirm(false);
		expect(answers).toHaveLength(0);
		const first = action.confirm(true);
		void action.confirm(true);
		expect(answers).toHaveLength(1);
		expect(get(action)).toEqual({ busy: true, failure: null });
		answers[0]!({ ok: true, data: {} });
		await first;
		expect(closed).toBe(1);
		expect(get(action)).toEqual({ busy: false, failure: null });
	});

	it('stays open on a failure with the hub\'s words, and clears them on the next try', async () => {
		const { send, answers } = held();
		let closed = 0;
		const action = confirmation(send, () => closed++);
		const first = action.confirm(true);
		answers[0]!({ ok: false, error: { code: 'CONFLICT', message: 'The run moved on.' } });
		await first;
		expect(get(action)).toEqual({ busy: false, failure: 'The run moved on.' });
		const second = action.confirm(true);
		expect(get(action)).toEqual({ busy: true, failure: null });
		answers[1]!({ ok: false, error: { code: 'unreachable', message: '' } });
		await second;
		expect(get(action).failure).toBe('The hub did not answer.');
		expect(closed).toBe(0);
	});
});
