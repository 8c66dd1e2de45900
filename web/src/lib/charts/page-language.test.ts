import { afterEach, describe, expect, it, vi } from 'vitest';

// The chart library's module in a page whose language Intl refuses, as a
// web view under the C locale reports it.
describe('the chart module', () => {
	afterEach(() => {
		vi.unstubAllGlobals();
		vi.resetModules();
	});

	it('loads in a page whose language is "C"', async () => {
		const media = () => Object.assign(new EventTarget(), { matches: false });
		vi.stubGlobal('window', new EventTarget());
		vi.stubGlobal('document', {});
		vi.stubGlobal('navigator', { language: 'C' });
		vi.stubGlobal('devicePixelRatio', 1);
		vi.stubGlobal('matchMedia', media);
		const loaded = await import('./uplot');
		expect(typeof loaded.chart).toBe('function');
		expect(navigator.language).toBe('en-US');
	});
});
