// A device's web page in a tab: where it opens, the steps of its certificate
// trust and loading, when its native view is opened, placed and shown, and
// the queue that sends one tab's commands one after another. Pure but for
// the queue, which only orders the calls it is handed.
import type { DeviceStatus, WebInterface } from '$lib/operations/types';

export const loadingLimitMs = 30_000;

export type Mode = 'embedded' | 'browser' | 'refused';

export interface Bounds {
	x: number;
	y: number;
	width: number;
	height: number;
}

export type Step =
	| { kind: 'loading'; since: number }
	| { kind: 'loaded'; url: string }
	| { kind: 'reading' }
	| { kind: 'browser' }
	| { kind: 'untrusted'; presented: string; problem: string | null }
	| { kind: 'accepting'; presented: string; back: Step }
	| { kind: 'mismatch'; expected: string; presented: string; confirming: boolean; problem: string | null }
	| { kind: 'failed'; reason: string }
	| { kind: 'down' }
	| { kind: 'refused'; reason: 'scheme' | 'pin' };

export type ViewState = 'none' | 'opening' | 'open' | 'popped' | 'closed';

export interface WebTab {
	mode: Mode;
	url: string;
	// The fingerprint the tab holds the page to; null without one.
	pin: string | null;
	step: Step;
	view: ViewState;
}

export type WebViewEvent =
	| { tabId: string; kind: 'LOADING' | 'LOADED'; url: string }
	| { tabId: string; kind: 'UNTRUSTED'; fingerprintSha256: string }
	| { tabId: string; kind: 'MISMATCH'; expected: string; presented: string }
	| { tabId: string; kind: 'FAILED'; reason: string };

export const isFingerprint = (value: unknown): value is string => typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);

// "AB:CD:…" of a fingerprint.
export const pairs = (fingerprint: string) => (fingerprint.match(/../g) ?? []).join(':').toUpperCase();

function parsed(url: string): URL | null {
	try {
		return new URL(url);
	} catch {
		return null;
	}
}

export function modeOf(url: string, pinning: boolean): Mode {
	const protocol = parsed(url)?.protocol;
	if (protocol === 'http:') return 'embedded';
	if (protocol === 'https:') return pinning ? 'embedded' : 'browser';
	return 'refused';
}

// The step a tab starts in (again).
export function firstStep(mode: Mode, pin: string | null, status: DeviceStatus, now: number): Step {
	if (mode === 'refused') return { kind: 'refused', reason: 'scheme' };
	if (pin !== null && !isFingerprint(pin)) return { kind: 'refused', reason: 'pin' };
	if (status === 'DOWN') return { kind: 'down' };
	if (mode === 'embedded') return { kind: 'loading', since: now };
	return pin === null ? { kind: 'reading' } : { kind: 'browser' };
}

export function startTab(web: Pick<WebInterface, 'url' | 'pinnedFingerprintSha256'>, pinning: boolean, status: DeviceStatus, now: number): WebTab {
	const mode = modeOf(web.url, pinning);
	const pin = web.pinnedFingerprintSha256 ?? null;
	return { mode, url: web.url, pin, step: firstStep(mode, pin, status, now), view: 'none' };
}

const restart = (tab: WebTab, status: DeviceStatus, now: number): WebTab => ({ ...tab, step: firstStep(tab.mode, tab.pin, status, now) });

const word = /^[a-z][a-z0-9_]{0,63}$/;
const address = (value: unknown) => typeof value === 'string' && value.length <= 8192 && /^https?:/i.test(value) && parsed(value) !== null;
const keysAre = (payload: object, keys: string[]) => {
	const own = Object.keys(payload).sort();
	return own.length === keys.length && [...keys].sort().every((k, i) => own[i] === k);
};

// The shell's "web-view" payload for this tab, or null when it breaks the
// event's rules or belongs to another tab.
export function checkEvent(payload: unknown, tabId: string): WebViewEvent | null {
	if (typeof payload !== 'object' || payload === null) return null;
	const p = payload as Record<string, unknown>;
	if (p.tabId !== tabId || typeof p.tabId !== 'string' || !/^[A-Za-z0-9_-]{1,128}$/.test(p.tabId)) return null;
	switch (p.kind) {
		case 'LOADING':
		case 'LOADED':
			return keysAre(p, ['tabId', 'kind', 'url']) && address(p.url) ? (p as WebViewEvent) : null;
		case 'UNTRUSTED':
			return keysAre(p, ['tabId', 'kind', 'fingerprintSha256']) && isFingerprint(p.fingerprintSha256) ? (p as WebViewEvent) : null;
		case 'MISMATCH':
			return keysAre(p, ['tabId', 'kind', 'expected', 'presented']) && isFingerprint(p.expected) && isFingerprint(p.presented) ? (p as WebViewEvent) : null;
		case 'FAILED':
			return keysAre(p, ['tabId', 'kind', 'reason']) && typeof p.reason === 'string' && word.test(p.reason) ? (p as WebViewEvent) : null;
		default:
			return null;
	}
}

const live = (step: Step) => step.kind === 'loading' || step.kind === 'loaded';

// What a shell event does to an embedded tab.
export function onEvent(tab: WebTab, event: WebViewEvent, now: number): WebTab {
	if (tab.mode !== 'embedded') return tab;
	const step = tab.step;
	if (event.kind === 'MISMATCH') {
		if (!live(step) && step.kind !== 'untrusted') return tab;
		return { ...tab, step: { kind: 'mismatch', expected: event.expected, presented: event.presented, confirming: false, problem: null } };
	}
	if (!live(step)) return tab;
	switch (event.kind) {
		case 'LOADING':
			return step.kind === 'loading' ? tab : { ...tab, step: { kind: 'loading', since: now } };
		case 'LOADED':
			return { ...tab, step: { kind: 'loaded', url: event.url } };
		case 'UNTRUSTED':
			if (tab.pin === null) return { ...tab, step: { kind: 'untrusted', presented: event.fingerprintSha256, problem: null } };
			if (tab.pin === event.fingerprintSha256) return tab;
			return { ...tab, step: { kind: 'mismatch', expected: tab.pin, presented: event.fingerprintSha256, confirming: false, problem: null } };
		case 'FAILED':
			return { ...tab, step: { kind: 'failed', reason: event.reason } };
	}
}

// The certificate read of a reading tab: the presented fingerprint, or the
// read's error code.
export function onRead(tab: WebTab, read: { ok: true; fingerprint: string } | { ok: false; code: string }): WebTab {
	if (tab.step.kind !== 'reading') return tab;
	if (!read.ok) return { ...tab, step: { kind: 'failed', reason: read.code } };
	if (tab.pin === null) return { ...tab, step: { kind: 'untrusted', presented: read.fingerprint, problem: null } };
	if (tab.pin === read.fingerprint) return { ...tab, step: { kind: 'browser' } };
	return { ...tab, step: { kind: 'mismatch', expected: tab.pin, presented: read.fingerprint, confirming: false, problem: null } };
}

export function onLoadingTimer(tab: WebTab, now: number): WebTab {
	if (tab.step.kind !== 'loading' || now - tab.step.since < loadingLimitMs) return tab;
	return { ...tab, step: { kind: 'failed', reason: 'timeout' } };
}

export function onCommandFailure(tab: WebTab, code: string): WebTab {
	const view = code === 'unknown_tab' ? 'none' : tab.view;
	if (tab.step.kind === 'mismatch' || tab.step.kind === 'refused') return { ...tab, view };
	return { ...tab, view, step: { kind: 'failed', reason: code } };
}

export function onDown(tab: WebTab): WebTab {
	const k = tab.step.kind;
	if (k === 'mismatch' || k === 'accepting' || k === 'refused' || k === 'down') return tab;
	return { ...tab, step: { kind: 'down' } };
}

// Reload: a failed or down tab starts over; the open view reloads either way.
export function reload(tab: WebTab, status: DeviceStatus, now: number): WebTab {
	return tab.step.kind === 'failed' || tab.step.kind === 'down' ? restart(tab, status, now) : tab;
}

// "Accept new certificate" in a mismatch asks first; "Back" withdraws it.
export const confirming = (tab: WebTab, on: boolean): WebTab =>
	tab.step.kind === 'mismatch' ? { ...tab, step: { ...tab.step, confirming: on, problem: on ? tab.step.problem : null } } : tab;

// The fingerprint to send with AcceptWebCertificate, and the accepting step.
export function beginAccept(tab: WebTab): { tab: WebTab; presented: string } | null {
	const step = tab.step;
	if (step.kind === 'untrusted' || (step.kind === 'mismatch' && step.confirming)) {
		return { tab: { ...tab, step: { kind: 'accepting', presented: step.presented, back: step } }, presented: step.presented };
	}
	return null;
}

export const notAccepted = 'Not accepted: the hub did not answer. Retry.';
export const refusedAccept = 'The hub did not accept the certificate. Retry.';

// The hub's answer to an accept: the pin is taken and the tab starts over
// when the hub pinned what was presented, else the step before comes back
// with the problem.
export function acceptAnswer(
	tab: WebTab,
	answer: { ok: true; pinned: string | null } | { ok: false; code: string },
	status: DeviceStatus,
	now: number
): { tab: WebTab; pinned: boolean } {
	const step = tab.step;
	if (step.kind !== 'accepting') return { tab, pinned: false };
	if (answer.ok && answer.pinned === step.presented) {
		return { tab: restart({ ...tab, pin: step.presented }, status, now), pinned: true };
	}
	const problem = !answer.ok && answer.code === 'unreachable' ? notAccepted : refusedAccept;
	return { tab: { ...tab, step: { ...step.back, problem } as Step }, pinned: false };
}

// A change of the interface in Settings: a new address, or a pin other than
// the tab's, starts the tab over with its view closed; the tab's own pin is
// simply taken.
export const startsOver = (tab: WebTab, web: Pick<WebInterface, 'url' | 'pinnedFingerprintSha256'>) =>
	web.url !== tab.url || (web.pinnedFingerprintSha256 ?? null) !== tab.pin;

// An error's code as the tab shows it: a short lower-case word, else "failed".
export function errorCode(failure: unknown): string {
	const code = typeof failure === 'object' && failure !== null ? (failure as { code?: unknown }).code : undefined;
	return typeof code === 'string' && code.length <= 40 && /^[a-z][a-z0-9_-]*$/.test(code) ? code : 'failed';
}

// ---- the native view ----

export function wantsOpen(tab: WebTab, area: Bounds | null): boolean {
	return tab.mode === 'embedded' && live(tab.step) && tab.view === 'none' && area !== null && area.width > 0 && area.height > 0;
}

export const shown = (tab: WebTab, visible: boolean, overlay: boolean) => visible && !overlay && live(tab.step);

export const navigable = (tab: WebTab) => tab.view === 'open' && live(tab.step);

// A popped-out page stands in its own window while it loads or shows; a
// changed certificate, a failure or a Down device is told in the tab, as
// for an embedded page.
export const inOwnWindow = (tab: WebTab) => tab.view === 'popped' && live(tab.step);

export const rounded = (r: Bounds): Bounds => ({ x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) });

export const browserOffered = (tab: WebTab) => !['reading', 'untrusted', 'accepting', 'mismatch', 'refused'].includes(tab.step.kind);

// Whether "Open in system browser" must read the certificate first: a
// pinned https address of the interface's own origin.
export function readsFirst(tab: WebTab, shownUrl: string): boolean {
	const a = parsed(shownUrl);
	const b = parsed(tab.url);
	return tab.pin !== null && a !== null && b !== null && a.protocol === 'https:' && a.origin === b.origin;
}

// ---- what the tab shows ----

export type Connection = { text: string; warning: boolean };

export function connection(tab: WebTab, shownUrl: string): Connection {
	const url = parsed(shownUrl);
	if (url?.protocol === 'http:') return { text: 'Not encrypted', warning: true };
	if (tab.step.kind === 'mismatch') return { text: 'Certificate changed', warning: true };
	if (tab.step.kind === 'untrusted' || tab.step.kind === 'accepting') return { text: 'Not trusted', warning: true };
	if (readsFirst(tab, shownUrl)) return { text: `Pinned certificate, SHA-256 ${pairs(tab.pin!)}`, warning: false };
	if (tab.step.kind === 'loaded') return { text: 'Encrypted', warning: false };
	return { text: 'Not verified', warning: false };
}

export const shownAddress = (tab: WebTab) => (tab.step.kind === 'loaded' ? tab.step.url : tab.url);

export function failedText(reason: string): string {
	if (reason === 'timeout') return 'The page timed out. Check the web interface is running, then reload.';
	if (reason === 'unknown_tab') return 'The page window was closed. Reload to open it here.';
	// The desktop sends a page's own load to the system browser when it went
	// to another origin, whose cookies the tab must not share.
	if (reason === 'system_browser') return 'The page went to another address, which opened in your browser. Reload to open this one here again.';
	return 'The page did not load. Check the web interface is running, then reload.';
}

export const refusedText = (reason: 'scheme' | 'pin') =>
	reason === 'scheme' ? 'Pelko opens only http and https web interfaces.' : 'Not opened: the pinned fingerprint cannot be read.';

// ---- one tab's commands ----

export type Send = (name: string, args: Record<string, unknown>) => Promise<{ ok: true } | { ok: false; code: string }>;

const sameBounds = (a: Bounds, b: Bounds) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

// Runs a tab's commands strictly one after another. Place and show keep
// only the latest wanted value, and a value equal to the one last sent is
// not sent again.
export class CommandQueue {
	private chain: Promise<unknown> = Promise.resolve();
	private wanted: { place?: Bounds; show?: boolean } = {};
	private sent: { place?: Bounds; show?: boolean } = {};
	private flushing = false;

	constructor(
		private readonly tabId: string,
		private readonly send: Send,
		private readonly failed: (code: string) => void
	) {}

	// Any other command, in its turn; its answer.
	run(name: string, args: Record<string, unknown>): Promise<{ ok: true } | { ok: false; code: string }> {
		const turn = this.chain.then(() => this.send(name, { tabId: this.tabId, ...args }));
		this.chain = turn.catch(() => {});
		return turn;
	}

	// After an open (again) nothing was sent to the new view yet.
	forgetSent(bounds: Bounds | null) {
		this.sent = bounds ? { place: bounds, show: true } : {};
	}

	place(bounds: Bounds) {
		this.wanted.place = bounds;
		this.flush();
	}

	show(on: boolean) {
		this.wanted.show = on;
		this.flush();
	}

	private flush() {
		if (this.flushing) return;
		this.flushing = true;
		const step = async () => {
			for (;;) {
				const place = this.wanted.place;
				if (place && !(this.sent.place && sameBounds(this.sent.place, place))) {
					delete this.wanted.place;
					this.sent.place = place;
					const r = await this.send('web_view_place', { tabId: this.tabId, bounds: place });
					if (!r.ok) this.failed(r.code);
					continue;
				}
				delete this.wanted.place;
				const show = this.wanted.show;
				if (show !== undefined && this.sent.show !== show) {
					delete this.wanted.show;
					this.sent.show = show;
					const r = await this.send('web_view_show', { tabId: this.tabId, shown: show });
					if (!r.ok) this.failed(r.code);
					continue;
				}
				delete this.wanted.show;
				break;
			}
			this.flushing = false;
		};
		// In the queue's turn: after whatever is queued now, an open first.
		this.chain = this.chain.then(step).catch(() => {
			this.flushing = false;
		});
	}
}
