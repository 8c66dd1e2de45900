import { describe, expect, it } from 'vitest';
import {
	CommandQueue,
	acceptAnswer,
	beginAccept,
	checkEvent,
	confirming,
	connection,
	errorCode,
	failedText,
	loadingLimitMs,
	notAccepted,
	onCommandFailure,
	onDown,
	onEvent,
	onLoadingTimer,
	onRead,
	refusedAccept,
	reload,
	shown,
	startTab,
	startsOver,
	wantsOpen,
	type Step,
	type WebTab,
	type WebViewEvent
} from './web-tab';

const a = 'a'.repeat(64);
const b = 'b'.repeat(64);
const area = { x: 0, y: 40, width: 800, height: 600 };
const tabOf = (step: Step, over: Partial<WebTab> = {}): WebTab => ({ mode: 'embedded', url: 'https://nas.lan/', pin: null, step, view: 'open', ...over });
const loading: Step = { kind: 'loading', since: 0 };
const loaded: Step = { kind: 'loaded', url: 'https://nas.lan/x' };
const untrusted: Step = { kind: 'untrusted', presented: a, problem: null };

describe('the start of a web tab', () => {
	it.each([
		['an http page embeds', 'http://nas.lan', null, false, 'UP', { kind: 'loading', since: 5 }],
		['an https page embeds where pins hold', 'https://nas.lan', null, true, 'UP', { kind: 'loading', since: 5 }],
		['an https page without pinning reads the certificate', 'https://nas.lan', null, false, 'UP', { kind: 'reading' }],
		['a pinned one without pinning goes to the browser', 'https://nas.lan', a, false, 'UP', { kind: 'browser' }],
		['another scheme is refused', 'ftp://nas.lan', null, true, 'UP', { kind: 'refused', reason: 'scheme' }],
		['a pin of 63 characters is refused', 'https://nas.lan', 'a'.repeat(63), true, 'UP', { kind: 'refused', reason: 'pin' }],
		['an upper-case pin is refused', 'https://nas.lan', a.toUpperCase(), true, 'UP', { kind: 'refused', reason: 'pin' }],
		['a device that is down shows down', 'http://nas.lan', null, true, 'DOWN', { kind: 'down' }]
	] as const)('%s', (_, url, pin, pinning, status, step) => {
		expect(startTab({ url, pinnedFingerprintSha256: pin }, pinning, status, 5).step).toEqual(step);
	});

	it('never opens a view for an https page on a shell without pinning', () => {
		const tab = startTab({ url: 'https://nas.lan', pinnedFingerprintSha256: null }, false, 'UP', 0);
		expect(wantsOpen(tab, area)).toBe(false);
		expect(onRead(tab, { ok: true, fingerprint: a }).step).toEqual({ kind: 'untrusted', presented: a, problem: null });
		const pinned = startTab({ url: 'https://nas.lan', pinnedFingerprintSha256: a }, false, 'UP', 0);
		expect(wantsOpen(pinned, area)).toBe(false);
		expect(pinned.step.kind).toBe('browser');
	});
});

describe('the steps of a web tab', () => {
	const mismatch = (expected: string, presented: string): Step => ({ kind: 'mismatch', expected, presented, confirming: false, problem: null });
	const e = {
		loading: { tabId: 't', kind: 'LOADING', url: 'https://nas.lan/y' },
		loaded: { tabId: 't', kind: 'LOADED', url: 'https://nas.lan/y' },
		untrustedA: { tabId: 't', kind: 'UNTRUSTED', fingerprintSha256: a },
		mismatch: { tabId: 't', kind: 'MISMATCH', expected: a, presented: b },
		failed: { tabId: 't', kind: 'FAILED', reason: 'navigate' }
	} satisfies Record<string, WebViewEvent>;
	it.each([
		['MISMATCH while loading', tabOf(loading), e.mismatch, mismatch(a, b)],
		['MISMATCH while untrusted', tabOf(untrusted), e.mismatch, mismatch(a, b)],
		['MISMATCH while failed changes nothing', tabOf({ kind: 'failed', reason: 'x' }), e.mismatch, { kind: 'failed', reason: 'x' }],
		['LOADED while untrusted changes nothing', tabOf(untrusted), e.loaded, untrusted],
		['LOADED while loading', tabOf(loading), e.loaded, { kind: 'loaded', url: 'https://nas.lan/y' }],
		['LOADING while loaded starts loading', tabOf(loaded), e.loading, { kind: 'loading', since: 9 }],
		['LOADING while loading keeps its start', tabOf(loading), e.loading, loading],
		['UNTRUSTED without a pin', tabOf(loading), e.untrustedA, untrusted],
		['UNTRUSTED of the pinned certificate', tabOf(loaded, { pin: a }), e.untrustedA, loaded],
		['UNTRUSTED of another certificate', tabOf(loaded, { pin: b }), e.untrustedA, mismatch(b, a)],
		['FAILED', tabOf(loaded), e.failed, { kind: 'failed', reason: 'navigate' }],
		['events do not reach a browser tab', tabOf({ kind: 'browser' }, { mode: 'browser' }), e.mismatch, { kind: 'browser' }]
	] as const)('%s', (_, tab, event, step) => {
		expect(onEvent(tab, event, 9).step).toEqual(step);
	});

	it.each([
		['no pin: untrusted', null, { ok: true, fingerprint: a }, untrusted],
		['the pin: browser', a, { ok: true, fingerprint: a }, { kind: 'browser' }],
		['another: mismatch', b, { ok: true, fingerprint: a }, mismatch(b, a)],
		['an error: failed with its code', a, { ok: false, code: 'timeout' }, { kind: 'failed', reason: 'timeout' }]
	] as const)('a certificate read, %s', (_, pin, read, step) => {
		expect(onRead(tabOf({ kind: 'reading' }, { mode: 'browser', pin }), read).step).toEqual(step);
	});

	it('fails a load that hears nothing for 30 seconds', () => {
		const tab = tabOf({ kind: 'loading', since: 1000 });
		expect(onLoadingTimer(tab, 1000 + loadingLimitMs - 1).step.kind).toBe('loading');
		expect(onLoadingTimer(tab, 1000 + loadingLimitMs).step).toEqual({ kind: 'failed', reason: 'timeout' });
	});

	it('turns command failures into failed, but for mismatch and refused, and forgets a closed view', () => {
		expect(onCommandFailure(tabOf(loaded), 'native')).toMatchObject({ step: { kind: 'failed', reason: 'native' }, view: 'open' });
		expect(onCommandFailure(tabOf(loaded), 'unknown_tab')).toMatchObject({ step: { kind: 'failed', reason: 'unknown_tab' }, view: 'none' });
		expect(onCommandFailure(tabOf(mismatch(a, b)), 'native').step.kind).toBe('mismatch');
		expect(onCommandFailure(tabOf({ kind: 'refused', reason: 'pin' }), 'native').step.kind).toBe('refused');
	});

	it('goes down with the device, but for mismatch, accepting and refused', () => {
		expect(onDown(tabOf(loaded)).step.kind).toBe('down');
		for (const step of [mismatch(a, b), { kind: 'accepting', presented: a, back: untrusted }, { kind: 'refused', reason: 'scheme' }] as Step[]) {
			expect(onDown(tabOf(step)).step).toBe(step);
		}
	});

	it('starts a failed or down tab over on reload, and leaves others', () => {
		expect(reload(tabOf({ kind: 'failed', reason: 'x' }), 'UP', 7).step).toEqual({ kind: 'loading', since: 7 });
		expect(reload(tabOf({ kind: 'down' }), 'DOWN', 7).step).toEqual({ kind: 'down' });
		expect(reload(tabOf(loaded), 'UP', 7).step).toBe(loaded);
	});

	it('accepts a first certificate, and a changed one only after the confirmation', () => {
		const first = beginAccept(tabOf(untrusted));
		expect(first?.presented).toBe(a);
		const done = acceptAnswer(first!.tab, { ok: true, pinned: a }, 'UP', 3);
		expect(done).toEqual({ tab: tabOf({ kind: 'loading', since: 3 }, { pin: a }), pinned: true });

		const changed = tabOf(mismatch(a, b), { pin: a });
		expect(beginAccept(changed)).toBeNull();
		const asked = confirming(changed, true);
		expect(confirming(asked, false).step).toEqual(changed.step);
		const again = beginAccept(asked);
		expect(again?.presented).toBe(b);
		const unreachable = acceptAnswer(again!.tab, { ok: false, code: 'unreachable' }, 'UP', 3);
		expect(unreachable.tab.step).toEqual({ ...mismatch(a, b), confirming: true, problem: notAccepted });
		const other = acceptAnswer(again!.tab, { ok: true, pinned: a }, 'UP', 3);
		expect(other.pinned).toBe(false);
		expect(other.tab.step).toMatchObject({ kind: 'mismatch', problem: refusedAccept });
	});

	it('starts over for a new address or another pin, and adopts its own', () => {
		const tab = tabOf(loaded, { pin: a });
		expect(startsOver(tab, { url: 'https://nas.lan/', pinnedFingerprintSha256: a })).toBe(false);
		expect(startsOver(tab, { url: 'https://nas.lan:8443/', pinnedFingerprintSha256: a })).toBe(true);
		expect(startsOver(tab, { url: 'https://nas.lan/', pinnedFingerprintSha256: b })).toBe(true);
	});
});

describe('the shell events a tab takes', () => {
	it.each([
		['a load', { tabId: 'tab-1', kind: 'LOADED', url: 'https://nas.lan/' }, true],
		['another tab', { tabId: 'tab-2', kind: 'LOADED', url: 'https://nas.lan/' }, false],
		['an extra key', { tabId: 'tab-1', kind: 'LOADED', url: 'https://nas.lan/', more: 1 }, false],
		['a file address', { tabId: 'tab-1', kind: 'LOADING', url: 'file:///etc/passwd' }, false],
		['an address too long', { tabId: 'tab-1', kind: 'LOADING', url: `https://nas.lan/${'x'.repeat(8192)}` }, false],
		['a fingerprint', { tabId: 'tab-1', kind: 'UNTRUSTED', fingerprintSha256: a }, true],
		['an upper-case fingerprint', { tabId: 'tab-1', kind: 'UNTRUSTED', fingerprintSha256: a.toUpperCase() }, false],
		['a mismatch', { tabId: 'tab-1', kind: 'MISMATCH', expected: a, presented: b }, true],
		['a reason', { tabId: 'tab-1', kind: 'FAILED', reason: 'unknown_tab' }, true],
		['a reason not a word', { tabId: 'tab-1', kind: 'FAILED', reason: 'Not-a word' }, false],
		['a kind unknown', { tabId: 'tab-1', kind: 'GONE' }, false],
		['no object', 'LOADED', false]
	] as const)('%s', (_, payload, taken) => {
		expect(checkEvent(payload, 'tab-1') !== null).toBe(taken);
	});

	it.each([
		[{ code: 'unknown_tab' }, 'unknown_tab'],
		[{ code: 'tab-limit' }, 'tab-limit'],
		[{ code: 'x'.repeat(41) }, 'failed'],
		[{ code: 'Native' }, 'failed'],
		['a text', 'failed']
	])('reads the error %j as %s', (failure, code) => {
		expect(errorCode(failure)).toBe(code);
	});
});

describe('what a tab shows', () => {
	it.each([
		['http', tabOf(loaded, { url: 'http://nas.lan/' }), 'http://nas.lan/', 'Not encrypted', true],
		['a changed certificate', tabOf({ kind: 'mismatch', expected: a, presented: b, confirming: false, problem: null }, { pin: a }), 'https://nas.lan/', 'Certificate changed', true],
		['a certificate not trusted', tabOf(untrusted), 'https://nas.lan/', 'Not trusted', true],
		['a pin of the origin', tabOf(loaded, { pin: a }), 'https://nas.lan/x', `Pinned certificate, SHA-256 ${'AA:'.repeat(31)}AA`, false],
		['another origin loaded', tabOf(loaded, { pin: a }), 'https://other.lan/', 'Encrypted', false],
		['loading without a pin', tabOf(loading), 'https://nas.lan/', 'Not verified', false]
	] as const)('labels %s', (_, tab, url, text, warning) => {
		expect(connection(tab, url)).toEqual({ text, warning });
	});

	it.each([
		['timeout', 'The page timed out. Check the web interface is running, then reload.'],
		['unknown_tab', 'The page window was closed. Reload to open it here.'],
		['system_browser', 'The page went to another address, which opened in your browser. Reload to open this one here again.'],
		['navigate', 'The page did not load. Check the web interface is running, then reload.']
	] as const)('says what a failed load of reason %s means', (reason, text) => {
		expect(failedText(reason)).toBe(text);
	});

	it('shows the view only while the tab is visible, no overlay is open and the page loads', () => {
		expect(shown(tabOf(loaded), true, false)).toBe(true);
		expect(shown(tabOf(loaded), false, false)).toBe(false);
		expect(shown(tabOf(loaded), true, true)).toBe(false);
		expect(shown(tabOf(untrusted), true, false)).toBe(false);
	});
});

describe("one tab's commands", () => {
	const recorder = () => {
		const sent: [string, Record<string, unknown>][] = [];
		let release: () => void = () => {};
		const send = (name: string, args: Record<string, unknown>) => {
			sent.push([name, args]);
			// The open is slow: everything else waits behind it.
			if (name === 'web_view_open') return new Promise<{ ok: true }>((resolve) => (release = () => resolve({ ok: true })));
			return Promise.resolve({ ok: true } as const);
		};
		return { sent, send, open: () => release() };
	};
	const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

	it('sends only the latest bounds after a resize by one pixel and back', async () => {
		const r = recorder();
		const queue = new CommandQueue('tab-1', r.send, () => {});
		void queue.run('web_view_open', { bounds: area });
		queue.place({ ...area, width: 801 });
		queue.place(area);
		queue.show(true);
		await settle();
		expect(r.sent.map(([n]) => n)).toEqual(['web_view_open']);
		queue.forgetSent(area);
		r.open();
		await settle();
		// The open placed and showed the view already: nothing more to send.
		expect(r.sent.map(([n]) => n)).toEqual(['web_view_open']);
		queue.place({ ...area, height: 500 });
		queue.show(false);
		queue.place({ ...area, height: 501 });
		await settle();
		// Wanted before the queue's turn came: the latest bounds alone.
		expect(r.sent.slice(1)).toEqual([
			['web_view_place', { tabId: 'tab-1', bounds: { ...area, height: 501 } }],
			['web_view_show', { tabId: 'tab-1', shown: false }]
		]);
	});

	it('runs the commands strictly one after another', async () => {
		const r = recorder();
		const queue = new CommandQueue('tab-1', r.send, () => {});
		void queue.run('web_view_open', {});
		const closed = queue.run('web_view_close', {});
		await settle();
		expect(r.sent.map(([n]) => n)).toEqual(['web_view_open']);
		r.open();
		await closed;
		expect(r.sent.map(([n]) => n)).toEqual(['web_view_open', 'web_view_close']);
	});
});
