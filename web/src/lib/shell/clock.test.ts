import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { clock } from './clock';

afterEach(() => {
	vi.useRealTimers();
});

describe('the shell clock', () => {
	it('reads the time when a listener comes, and counts the seconds of a live duration', () => {
		vi.useFakeTimers();
		let now = 1_000_000;
		const time = clock(() => now);
		now += 5 * 60_000;
		const seen: number[] = [];
		const stop = time.subscribe((t) => seen.push(t));
		expect(seen.at(-1)).toBe(now);
		for (let i = 0; i < 3; i++) {
			now += 1_000;
			vi.advanceTimersByTime(1_000);
		}
		expect(seen.at(-1)).toBe(now);
		stop();
		now += 60_000;
		expect(get(time)).toBe(now);
	});
});
