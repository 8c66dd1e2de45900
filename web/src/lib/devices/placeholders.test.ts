import { afterEach, describe, expect, it, vi } from 'vitest';
import { placeholders } from './refetch';

afterEach(() => vi.useRealTimers());

// What a screen's placeholder did: each show(true) or show(false) in turn.
function timed() {
	const seen: boolean[] = [];
	return { seen, timing: placeholders((on) => seen.push(on)) };
}

describe('placeholders', () => {
	it('never shows for a load under 300 ms', () => {
		vi.useFakeTimers();
		const { seen, timing } = timed();
		timing.start();
		vi.advanceTimersByTime(299);
		timing.finish();
		vi.advanceTimersByTime(1000);
		expect(seen).toEqual([]);
	});

	it('shows after 300 ms and stays at least 500 ms, however soon the load ends', () => {
		vi.useFakeTimers();
		const { seen, timing } = timed();
		timing.start();
		vi.advanceTimersByTime(300);
		expect(seen).toEqual([true]);
		vi.advanceTimersByTime(100);
		timing.finish();
		vi.advanceTimersByTime(399);
		expect(seen).toEqual([true]);
		vi.advanceTimersByTime(1);
		expect(seen).toEqual([true, false]);
	});

	it('hides at once when the load outlasted the 500 ms', () => {
		vi.useFakeTimers();
		const { seen, timing } = timed();
		timing.start();
		vi.advanceTimersByTime(900);
		timing.finish();
		expect(seen).toEqual([true, false]);
	});

	it('does nothing more once stopped, shown or not', () => {
		vi.useFakeTimers();
		const { seen, timing } = timed();
		timing.start();
		timing.stop();
		vi.advanceTimersByTime(1000);
		timing.start();
		vi.advanceTimersByTime(300);
		timing.finish();
		timing.stop();
		vi.advanceTimersByTime(1000);
		expect(seen).toEqual([true]);
	});
});
