import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApiError, Result } from '$lib/hub/errors';
import { liveSocket } from '$lib/hub/socket';
import { acknowledged, FakeSocket, settle } from '$lib/hub/testing/fake-socket';
import type { SessionRecord, SessionTicket } from '$lib/operations/sessions';
import { SessionController, SessionStarter, type SessionHub, type TunnelEvents, type TunnelOpener, type PaneState } from './controller';
import { displayInput } from './display';
import { connectionLost, emptyLive, loadFinished, loadStarted, sessionChanged } from './live';
import { closeLabel, closeTab, moveTab, openTab, setDeviceStatus, setTabInterface, setTabSession, type TabsState } from './tabs';
import { tunnelAddress } from './tunnel';
import { endText, localEndReason, pasteEntryState, policyNotice, progressSteps, startFailureText } from './words';

function three(): TabsState {
	let s: TabsState = { tabs: [], active: null, counter: 0 };
	for (const name of ['a', 'b', 'c']) s = openTab(s, { deviceId: name, deviceName: name, protocol: 'SSH' }).state;
	return s;
}

describe('the tab model', () => {
	it('numbers tabs from 1 and makes the opened one active', () => {
		const s = three();
		expect(s.tabs.map((t) => t.id)).toEqual(['tab-1', 'tab-2', 'tab-3']);
		expect(s.active).toBe('tab-3');
	});

	it('closing the active middle tab of three activates its successor; the last close shows the pages', () => {
		let s: TabsState = { ...three(), active: 'tab-2' };
		s = closeTab(s, 'tab-2').state;
		expect(s.active).toBe('tab-3');
		s = closeTab(s, 'tab-3').state;
		expect(s.active).toBe('tab-1');
		const last = closeTab(s, 'tab-1');
		expect(last.state.active).toBeNull();
		expect(last.closed?.deviceName).toBe('a');
	});

	it.each([
		[0, 2, ['tab-2', 'tab-3', 'tab-1']],
		[2, -5, ['tab-3', 'tab-1', 'tab-2']],
		[1, 99, ['tab-1', 'tab-3', 'tab-2']],
		[1, 1, ['tab-1', 'tab-2', 'tab-3']]
	])('moves from %i to %i with both clamped', (from, to, order) => {
		expect(moveTab(three(), from, to).tabs.map((t) => t.id)).toEqual(order);
	});

	it('keeps a web tab to its interface and status, never a session', () => {
		const web = { id: 'w1', deviceId: 'd1', url: 'https://nas.lan/', label: 'NAS', pinnedFingerprintSha256: null, openIn: 'PELKO_TAB', pinnedAt: null };
		let s = openTab(three(), { deviceId: 'd1', deviceName: 'nas', protocol: 'WEB', web, status: 'UP' }).state;
		const tab = () => s.tabs.find((t) => t.id === 'tab-4')!;
		expect(tab().web).toEqual({ id: 'w1', deviceId: 'd1', url: 'https://nas.lan/', label: 'NAS', pinnedFingerprintSha256: null });
		expect(closeLabel(tab())).toBe('Close nas NAS');
		expect(closeLabel(s.tabs[0]!)).toBe('Close a SSH session');
		s = setTabSession(s, 'tab-4', 'session-1');
		expect(tab().sessionId).toBeNull();
		s = setTabInterface(s, { id: 'w1', deviceId: 'd1', url: 'https://nas.lan:8443/', label: 'NAS', pinnedFingerprintSha256: 'a'.repeat(64) });
		expect(tab().web?.url).toBe('https://nas.lan:8443/');
		s = setDeviceStatus(s, 'd1', 'DOWN');
		expect(tab().status).toBe('DOWN');
	});
});

describe('tunnel addresses', () => {
	it.each([
		['https://hub.example.org', '/terminal', 'a b+c', 'wss://hub.example.org/terminal?token=a%20b%2Bc'],
		['http://127.0.0.1:8443', '/files', 't', 'ws://127.0.0.1:8443/files?token=t'],
		['http://localhost:80', '/relay/v1.x~_-', 't', 'ws://localhost/relay/v1.x~_-?token=t'],
		['http://[::1]:9', '/terminal', 't', 'ws://[::1]:9/terminal?token=t']
	])('%s with %s gives the socket address', (origin, path, token, url) => {
		expect(tunnelAddress(origin, path, token)).toEqual({ ok: true, url });
	});

	it.each([
		['https://hub.example.org', '/a/../terminal'],
		['https://hub.example.org', '/./terminal'],
		['https://hub.example.org', 'terminal'],
		['https://hub.example.org', '/terminal/'],
		['https://hub.example.org', '/terminal?x=1'],
		['https://ann@hub.example.org', '/terminal'],
		['http://hub.example.org', '/terminal'],
		['http://198.51.100.7', '/terminal'],
		['ftp://hub.example.org', '/terminal']
	])('%s with %s is refused', (origin, path) => {
		expect(tunnelAddress(origin, path, 't')).toEqual({
			ok: false,
			error: { code: 'bad-address', message: 'The hub gave a tunnel address that Pelko does not accept.' }
		});
	});
});

describe('the display sent with a start', () => {
	it.each([
		[{ width: 800, height: 600 }, 2, { widthPx: 1600, heightPx: 1200, dpi: 192 }],
		[null, 1, { widthPx: 1024, heightPx: 768, dpi: 96 }],
		[{ width: 0, height: 500 }, Number.NaN, { widthPx: 1024, heightPx: 768, dpi: 96 }],
		[{ width: 9000, height: 0.2 }, 1, { widthPx: 8192, heightPx: 1, dpi: 96 }],
		[{ width: 9000, height: 10 }, 0.1, { widthPx: 900, heightPx: 1, dpi: 48 }],
		[{ width: 5000, height: 5000 }, 6, { widthPx: 8192, heightPx: 8192, dpi: 480 }]
	])('%j at ratio %d', (size, ratio, expected) => {
		expect(displayInput(size, ratio, 'Europe/Helsinki')).toEqual({ ...expected, timezone: 'Europe/Helsinki' });
	});
});

describe('session words', () => {
	it.each([
		[{ read: false, copy: false, paste: false }, 'Copy and paste are off: the hub did not answer.', 'Off: the hub did not answer'],
		[{ read: true, copy: true, paste: true }, null, null],
		[{ read: true, copy: true, paste: false }, 'Paste to the device is off.', 'Off for this device'],
		[{ read: true, copy: false, paste: true }, 'Copy from the device is off.', null],
		[{ read: true, copy: false, paste: false }, 'Copy and paste are off for this device.', 'Off for this device']
	])('policy %j', (policy, notice, paste) => {
		expect(policyNotice(policy)).toBe(notice);
		expect(pasteEntryState(policy)).toBe(paste);
	});

	it.each([
		[{ opened: true, closeCode: 1000, hubReason: 'TIMEOUT' }, 'Timed out: the hub heard nothing from Pelko.'],
		[{ opened: true, closeCode: 1000, hubReason: null }, 'The device closed the session.'],
		[{ opened: true, closeCode: 1005, hubReason: null }, 'The device closed the session.'],
		[{ opened: true, closeCode: 4001, hubReason: null }, "The device's host key changed. Not connected."],
		[{ opened: true, closeCode: 4003, hubReason: null }, "The device's RDP certificate changed. Not connected."],
		[{ opened: true, closeCode: 4002, hubReason: null }, 'Timed out: the hub heard nothing from Pelko.'],
		[{ opened: true, closeCode: 1001, hubReason: null }, 'The hub shut down.'],
		[{ opened: true, closeCode: 1002, hubReason: null }, 'The hub closed the session: the app sent something it does not accept.'],
		[{ opened: true, closeCode: 1011, hubReason: null }, 'The hub lost the connection to the device.'],
		[{ opened: true, closeCode: 1006, hubReason: null, gatewayError: 769 }, 'The device refused the sign-in, or no credential is stored.'],
		[{ opened: true, closeCode: 1006, hubReason: null, gatewayError: 512 }, 'The hub lost the connection to the device.'],
		[{ opened: true, closeCode: 1006, hubReason: null }, 'Connection to the hub lost.'],
		[{ opened: true, closeCode: null, hubReason: 'SOMETHING_NEW' }, 'The session ended for a reason this version does not know.'],
		[{ opened: false, closeCode: 1006, hubReason: null }, 'Could not open the session.'],
		[{ opened: false, closeCode: 4001, hubReason: null }, 'Could not open the session.'],
		[{ opened: false, closeCode: null, hubReason: 'AUTH_FAILED' }, 'Could not open the session. The device refused the sign-in, or no credential is stored.']
	])('end %j', (end, text) => {
		expect(endText(localEndReason(end), end.opened)).toBe(text);
	});

	const hub = (code: ApiError['code']) => ({ kind: 'hub' as const, error: { code, message: 'from the hub' } });
	it.each([
		[hub('CONFLICT'), 'SSH', 'Could not open the session. No accepted host key: run the connection test first.'],
		[hub('CONFLICT'), 'RDP', 'Could not open the session. RDP certificate not accepted yet: run the connection test first.'],
		[hub('CONFLICT'), 'VNC', 'Could not open the session. The hub refused it: check the VNC settings, then run the connection test.'],
		[hub('NOT_FOUND'), 'SSH', 'Could not open the session. The device no longer exists.'],
		[hub('FORBIDDEN'), 'SSH', 'Could not open the session. The hub does not allow it.'],
		[hub('UNAUTHENTICATED'), 'VNC', 'Could not open the session. Sign in to the hub again.'],
		[hub('unreachable'), 'SSH', 'Could not open the session. The hub did not answer.'],
		[hub('INTERNAL'), 'SSH', 'Could not open the session.'],
		[{ kind: 'tunnel' as const, error: { code: 'bad-address' as const, message: 'The hub gave a tunnel address that Pelko does not accept.' } }, 'SSH',
			'Could not open the session. The hub gave a tunnel address that Pelko does not accept.']
	])('start failure %j for %s', (failure, protocol, text) => {
		expect(startFailureText(failure, protocol as 'SSH')).toBe(text);
	});

	it('progress marks the first step not done and the wake line', () => {
		const steps = progressSteps({ ticket: true, tunnelOpened: false, connected: false, stopped: false, wakeSent: true }, 'nas');
		expect(steps).toEqual([
			{ name: 'Request', state: 'done' },
			{ name: 'Waking nas', state: 'in progress' },
			{ name: 'Gateway', state: 'in progress' },
			{ name: 'Device', state: 'waiting' },
			{ name: 'Ready', state: 'waiting' }
		]);
		expect(progressSteps({ ticket: false, tunnelOpened: false, connected: false, stopped: true, wakeSent: false }, 'nas')[0]).toEqual({
			name: 'Request',
			state: 'stopped'
		});
	});
});

// A hub that answers starts from a script, and tunnels the test ends.
function rig(options: { start?: () => Result<SessionTicket>; transfer?: () => Promise<Result<{ copy: boolean; paste: boolean }>> } = {}) {
	let s: TabsState = { tabs: [], active: null, counter: 0 };
	const ended: string[] = [];
	let next = 0;
	const starts: ((r: Result<SessionTicket>) => void)[] = [];
	const hub: SessionHub = {
		origin: 'https://hub.example.org',
		startSession: () =>
			options.start
				? Promise.resolve(options.start())
				: new Promise((resolve) => starts.push(resolve)),
		endSession: async (id) => {
			ended.push(id);
			return { ok: true, data: { id, deviceId: 'd', deviceName: 'nas', protocol: 'SSH', startedAt: '', endedAt: '', endReason: null } as SessionRecord };
		},
		readTransfer: options.transfer ?? (async () => ({ ok: true, data: { copy: true, paste: false } }))
	};
	const tabs = {
		get: (id: string) => s.tabs.find((t) => t.id === id),
		setSession: (id: string, sessionId: string | null) => (s = { ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, sessionId } : t)) })
	};
	const opened: { url: string; events: TunnelEvents; closed: boolean }[] = [];
	const open: TunnelOpener = (url, events) => {
		const t = { url, events, closed: false };
		opened.push(t);
		return {
			close: () => (t.closed = true),
			get ended() {
				return false;
			}
		};
	};
	const starter = new SessionStarter(hub, tabs);
	const tab = () => {
		const made = openTab(s, { deviceId: 'd', deviceName: 'nas', protocol: 'SSH' });
		s = made.state;
		return made.id;
	};
	const ticket = (): Result<SessionTicket> => ({
		ok: true,
		data: { sessionId: `s${++next}`, token: 'tok', tunnelPath: '/terminal', expiresAt: '', wakeSent: false }
	});
	return { hub, tabs, starter, open, opened, ended, tab, starts, ticket, state: () => s, close: (id: string) => (s = closeTab(s, id).state) };
}

const display = displayInput(null, 1, 'UTC');
const quiet: TunnelEvents = { opened() {}, connected() {}, ended() {} };

describe('starting a session', () => {
	it('a start that succeeds after its tab was closed ends the new session at the hub', async () => {
		const r = rig();
		const id = r.tab();
		const started = r.starter.start(id, 'SSH', display, r.open, quiet);
		await Promise.resolve();
		r.close(id);
		r.starter.forget(id);
		r.starts[0]!(r.ticket());
		const result = await started;
		expect(result.ok).toBe(false);
		expect(r.ended).toEqual(['s1']);
		expect(r.opened).toHaveLength(0);
	});

	it('a reconnect ends the session the tab holds first, and the tab takes the new one', async () => {
		const r = rig({ start: () => r.ticket() });
		const id = r.tab();
		r.tabs.setSession(id, 'old');
		const result = await r.starter.start(id, 'SSH', display, r.open, quiet);
		expect(r.ended).toEqual(['old']);
		expect(result.ok && result.sessionId).toBe('s1');
		expect(r.tabs.get(id)?.sessionId).toBe('s1');
		expect(r.opened[0]!.url).toBe('wss://hub.example.org/terminal?token=tok');
	});

	it('a tunnel address the client refuses ends the new session and keeps the wake mark', async () => {
		const r = rig({ start: () => ({ ok: true, data: { sessionId: 's9', token: 't', tunnelPath: '/../x', expiresAt: '', wakeSent: true } }) });
		const id = r.tab();
		const result = await r.starter.start(id, 'SSH', display, r.open, quiet);
		expect(result).toMatchObject({ ok: false, ticket: true, wakeSent: true, error: { kind: 'tunnel', error: { code: 'bad-address' } } });
		expect(r.ended).toEqual(['s9']);
		expect(r.tabs.get(id)?.sessionId).toBeNull();
	});

	it('a transfer read that throws leaves copy and paste off and unread', async () => {
		const r = rig({ start: () => r.ticket(), transfer: () => Promise.reject(new Error('boom')) });
		const result = await r.starter.start(r.tab(), 'SSH', display, r.open, quiet);
		expect(result.ok && result.policy).toEqual({ read: false, copy: false, paste: false });
	});
});

describe('the session controller', () => {
	async function connected() {
		const r = rig({ start: () => r.ticket() });
		const id = r.tab();
		const states: PaneState[] = [];
		const pane = new SessionController({ tabId: id, protocol: 'SSH', starter: r.starter, hub: r.hub, open: r.open, onchange: (s) => states.push(s) });
		await pane.connect(display);
		r.opened[0]!.events.connected();
		return { r, id, pane, states };
	}

	it('an opened tunnel closed with 1000 reads "The device closed the session." and frees the tab', async () => {
		const { r, id, pane } = await connected();
		expect(pane.state.stage).toBe('open');
		expect(r.tabs.get(id)?.sessionId).toBe('s1');
		r.opened[0]!.events.ended({ opened: true, closeCode: 1000, hubReason: null });
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(pane.state).toMatchObject({ stage: 'ended', text: 'The device closed the session.', reason: 'REMOTE_CLOSED', closeCode: 1000 });
		expect(r.tabs.get(id)?.sessionId).toBeNull();
		expect(r.ended).toEqual(['s1']);
	});

	it("the hub's end reason replaces the one worked out here", async () => {
		const { r, pane } = await connected();
		r.hub.endSession = async (id) => ({ ok: true, data: { id, deviceId: 'd', deviceName: 'nas', protocol: 'SSH', startedAt: '', endedAt: '', endReason: 'OPERATOR' } });
		r.opened[0]!.events.ended({ opened: true, closeCode: 1000, hubReason: null });
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(pane.state.text).toBe('You ended the session.');
	});

	it("a tunnel that never opened does not read as the operator's end, which only this side's call made", async () => {
		const { r, pane } = await connected();
		r.hub.endSession = async (id) => ({ ok: true, data: { id, deviceId: 'd', deviceName: 'nas', protocol: 'SSH', startedAt: '', endedAt: '', endReason: 'OPERATOR' } });
		r.opened[0]!.events.ended({ opened: false, closeCode: 1006, hubReason: null });
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(pane.state.text).toBe('Could not open the session.');
	});

	it('a refused start ends with its text and never opens a tunnel', async () => {
		const r = rig({ start: () => ({ ok: false, error: { code: 'CONFLICT', message: 'No accepted host key.' } }) });
		const pane = new SessionController({ tabId: r.tab(), protocol: 'SSH', starter: r.starter, hub: r.hub, open: r.open, onchange: () => {} });
		await pane.connect(display);
		expect(pane.state).toMatchObject({ stage: 'ended', text: 'Could not open the session. No accepted host key: run the connection test first.' });
		expect(r.opened).toHaveLength(0);
	});

	it('a second connect while one starts is refused', async () => {
		const r = rig();
		const pane = new SessionController({ tabId: r.tab(), protocol: 'SSH', starter: r.starter, hub: r.hub, open: r.open, onchange: () => {} });
		const first = pane.connect(display);
		await pane.connect(display);
		await Promise.resolve();
		expect(r.starts).toHaveLength(1);
		r.starts[0]!(r.ticket());
		await first;
		expect(pane.state.stage).toBe('open');
	});
});

describe('the live sessions list', () => {
	const session = (id: string, startedAt: string, endedAt: string | null = null): SessionRecord => ({
		id,
		deviceId: 'd',
		deviceName: id,
		protocol: 'SSH',
		operatorName: 'alice',
		startedAt,
		endedAt,
		endReason: null,
		clientAddr: '127.0.0.1'
	});

	it('keeps newest first, and an end removes the session', () => {
		let l = emptyLive();
		l = sessionChanged(l, session('a', '2026-01-01T10:00:00Z'));
		l = sessionChanged(l, session('b', '2026-01-01T11:00:00Z'));
		expect(l.sessions.map((s) => s.id)).toEqual(['b', 'a']);
		l = sessionChanged(l, session('b', '2026-01-01T11:00:00Z', '2026-01-01T12:00:00Z'));
		expect(l.sessions.map((s) => s.id)).toEqual(['a']);
	});

	it('changes heard during a load apply on top of it: stopped sessions stay removed', () => {
		let l = loadStarted(emptyLive());
		l = sessionChanged(l, session('c', '2026-01-01T12:00:00Z'));
		l = sessionChanged(l, session('a', '2026-01-01T10:00:00Z', '2026-01-01T10:30:00Z'));
		l = loadFinished(l, [session('a', '2026-01-01T10:00:00Z'), session('b', '2026-01-01T11:00:00Z')]);
		expect(l.sessions.map((s) => s.id)).toEqual(['c', 'b']);
		expect(l.loading).toBe(false);
	});

	// From the hub's close through the live socket to the list: a read under
	// way when the connection goes answers after it.
	describe('when its connection is lost', () => {
		beforeEach(() => {
			vi.useFakeTimers();
			FakeSocket.made = [];
		});
		afterEach(() => vi.useRealTimers());

		it.each([
			[1001, 'the hub stopped: no session is live, and the read from before the stop is dropped', []],
			[1006, 'only live updates stopped: the sessions stay as heard', ['b', 'a']],
			[1011, 'only live updates stopped: the sessions stay as heard', ['b', 'a']]
		])('closed with %i, %s', async (code, _shown, ids) => {
			const live = liveSocket({ url: 'wss://hub.example.org/graphql', token: async () => 'tok', timeLimitMs: 10_000, signal: () => {}, webSocket: FakeSocket });
			let list = sessionChanged(emptyLive(), session('a', '2026-01-01T10:00:00Z'));
			let lost = 0;
			live.subscribe('subscription { sessionChanged { session { id } } }', {}, {
				next: () => {},
				error: () => {},
				complete: () => {},
				lost: (stopping) => {
					lost++;
					list = connectionLost(list, stopping);
				}
			});
			const ws = await acknowledged();
			list = loadStarted(list);
			ws.hubCloses(code);
			await settle();
			list = loadFinished(list, [session('a', '2026-01-01T10:00:00Z'), session('b', '2026-01-01T11:00:00Z')]);
			expect(lost).toBe(1);
			expect(list.sessions.map((s) => s.id)).toEqual(ids);
			expect(list.loading).toBe(false);
			live.close();
		});
	});
});

describe('tab dragging and focus', async () => {
	const { dropSlot, focusAfterClose, releaseVelocity } = await import('./drag');
	it('a quick flick carries the tab past the nearest slot', () => {
		const centres = [50, 150, 250, 350];
		expect(dropSlot(centres, 160, 0)).toBe(1);
		expect(dropSlot(centres, 160, 1)).toBe(3);
		expect(dropSlot(centres, 160, -2)).toBe(0);
	});
	it('speed is measured over the last 100 ms only', () => {
		expect(releaseVelocity([{ at: 0, x: 0 }, { at: 500, x: 0 }, { at: 550, x: 50 }, { at: 600, x: 100 }])).toBe(1);
		expect(releaseVelocity([{ at: 0, x: 0 }])).toBe(0);
	});
	it.each([
		[['tab-1', 'tab-3'], 'tab-3', 1, 'tab-3'],
		[['tab-1', 'tab-3'], null, 1, 'tab-3'],
		[['tab-1'], null, 1, 'tab-1'],
		[[], null, 0, null]
	])('after closing index %#, focus goes to the right tab', (ids, active, index, focus) => {
		expect(focusAfterClose(ids, active, index)).toBe(focus);
	});
});
