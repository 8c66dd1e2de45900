import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failed, ok, type Result } from '$lib/hub/errors';
import type { CommandResult } from '$lib/shell/capabilities';
import type { ConnectionTestResult } from '$lib/operations/types';
import { ScreenSharing, retestMs, sharingTexts, sharingUser, type SharingDevice, type SharingState } from './screen-sharing';
import type { ThisMachine } from './this-machine';

// Lets the run's awaited answers through without moving the clock.
const flush = async () => {
	for (let i = 0; i < 20; i++) await Promise.resolve();
};

const here: ThisMachine = { name: 'workbench', user: 'alice', os: 'MACOS', vpnAddress: '100.64.0.9', sshListening: true };
const mac: SharingDevice = { os: 'MACOS', host: '100.64.0.9', vnc: null };
const answer = (reachable: boolean): Result<ConnectionTestResult> =>
	ok({ reachable, authenticated: null, hostKey: null, hostKeyChanged: false, message: null });

// A run whose test answers come from a queue the test fills; each test
// call waits for its answer.
function rig({
	canOpenSettings = true,
	machine = here as ThisMachine | null,
	settings = { ok: true, value: null } as CommandResult<unknown>,
	updated = ok('updated') as Result<string>
} = {}) {
	const states: SharingState[] = [];
	const tests: ((r: Result<ConnectionTestResult>) => void)[] = [];
	const updates: object[] = [];
	const done: string[] = [];
	let opened = 0;
	const sharing = new ScreenSharing<string>({
		facts: async () => machine,
		test: () => new Promise((resolve) => tests.push(resolve)),
		canOpenSettings,
		openSettings: async () => {
			opened++;
			return settings;
		},
		update: async (input) => {
			updates.push(input);
			return updated;
		},
		show: (s) => states.push(s),
		done: (d) => done.push(d)
	});
	const last = () => states[states.length - 1];
	return { sharing, states, tests, updates, done, last, opened: () => opened };
}

describe('screen sharing', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	it('waits on this Mac, opens the settings and tests again every 3 s until port 5900 answers', async () => {
		const r = rig();
		void r.sharing.start(mac);
		await flush();
		expect(r.tests).toHaveLength(1);
		expect(r.last()).toEqual({ step: 'testing' });
		r.tests[0]!(answer(false));
		await flush();
		expect(r.last()).toEqual({ step: 'waiting', settings: null });
		expect(r.opened()).toBe(1);
		await vi.advanceTimersByTimeAsync(retestMs - 1);
		expect(r.tests).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(r.tests).toHaveLength(2);
		r.tests[1]!(answer(false));
		await vi.advanceTimersByTimeAsync(retestMs);
		expect(r.tests).toHaveLength(3);
		expect(r.opened()).toBe(1);
		r.tests[2]!(answer(true));
		await flush();
		expect(r.done).toEqual(['updated']);
		expect(r.updates).toEqual([{ vnc: { enabled: true, port: 5900, username: 'alice' } }]);
		expect(r.states.map((s) => s.step)).toEqual(['testing', 'waiting', 'waiting', 'starting', 'idle']);
	});

	// A run on this Mac that found the port closed and sent its first retest.
	async function retesting(options: Parameters<typeof rig>[0] = {}) {
		const r = rig(options);
		void r.sharing.start(mac);
		await flush();
		expect(r.tests).toHaveLength(1);
		r.tests[0]!(answer(false));
		await vi.advanceTimersByTimeAsync(retestMs);
		expect(r.tests).toHaveLength(2);
		return r;
	}

	it('a cancel drops a late answer and stops the retests', async () => {
		const r = await retesting();
		r.sharing.cancel();
		r.tests[1]!(answer(true));
		await vi.advanceTimersByTimeAsync(5 * retestMs);
		expect(r.tests).toHaveLength(2);
		expect(r.updates).toEqual([]);
		expect(r.last()).toEqual({ step: 'idle' });
	});

	// Every way a run that waits on this Mac ends: no test is sent after it,
	// however long the screen stays, and what it showed stays.
	it.each([
		['a retest the hub refuses', {}, async (r: ReturnType<typeof rig>) => r.tests[1]!(failed({ code: 'INTERNAL', message: 'Boom.' })), { step: 'failed', message: 'Boom.' }],
		[
			'a retest that reaches the port, and the hub refusing VNC',
			{ updated: failed({ code: 'VALIDATION', message: 'Refused.' }) as Result<string> },
			async (r: ReturnType<typeof rig>) => r.tests[1]!(answer(true)),
			{ step: 'failed', message: 'Refused.' }
		],
		['Cancel between two retests', {}, async (r: ReturnType<typeof rig>) => (r.tests[1]!(answer(false)), await flush(), r.sharing.cancel()), { step: 'idle' }],
		['the screen going between two retests', {}, async (r: ReturnType<typeof rig>) => (r.tests[1]!(answer(false)), await flush(), r.sharing.dispose()), { step: 'waiting', settings: null }]
	] as const)('ends its 3 s retests with %s', async (_, options, end, shown) => {
		const r = await retesting(options);
		await end(r);
		await flush();
		const sent = r.tests.length;
		expect(r.last()).toEqual(shown);
		await vi.advanceTimersByTimeAsync(10 * retestMs);
		expect(r.tests).toHaveLength(sent);
		expect(r.last()).toEqual(shown);
		expect(r.opened()).toBe(1);
	});

	it('ignores a second press while a run is under way', async () => {
		const r = rig();
		void r.sharing.start(mac);
		void r.sharing.start(mac);
		await flush();
		expect(r.tests).toHaveLength(1);
		void r.sharing.start(mac);
		await vi.advanceTimersByTimeAsync(0);
		expect(r.tests).toHaveLength(1);
		expect(r.states).toEqual([{ step: 'testing' }]);
	});

	// A failed run leaves the button free: the next press, without Close,
	// tests the port again and can turn sharing on.
	it.each([
		['another device', { ...mac, host: '100.64.0.10' }, true],
		['this computer where the settings cannot be opened (Linux)', mac, false],
		['a Linux device', { os: 'LINUX', host: 'nas.lan', vnc: null }, false]
	])('fails at once on %s that does not answer, and tests again on the next press', async (_, device, canOpenSettings) => {
		const r = rig({ canOpenSettings });
		void r.sharing.start(device);
		await flush();
		expect(r.tests).toHaveLength(1);
		r.tests[0]!(answer(false));
		await flush();
		expect(r.last()).toEqual({ step: 'failed', message: sharingTexts.noAnswer });
		await vi.advanceTimersByTimeAsync(retestMs);
		expect(r.tests).toHaveLength(1);
		expect(r.opened()).toBe(0);
		void r.sharing.start(device);
		await flush();
		expect(r.tests).toHaveLength(2);
		expect(r.last()).toEqual({ step: 'testing' });
		r.tests[1]!(answer(true));
		await flush();
		expect(r.done).toEqual(['updated']);
		expect(r.states.map((s) => s.step)).toEqual(['testing', 'failed', 'testing', 'starting', 'idle']);
	});

	it.each([
		['unavailable', sharingTexts.settingsUnavailable],
		['failed', sharingTexts.settingsFailed]
	])('settings that answer %s keep waiting with their sentence', async (code, sentence) => {
		const r = rig({ settings: { ok: false, error: { code, message: '' } } });
		void r.sharing.start(mac);
		await flush();
		expect(r.tests).toHaveLength(1);
		r.tests[0]!(answer(false));
		await flush();
		expect(r.last()).toEqual({ step: 'waiting', settings: sentence });
	});

	it('shows a failed test with its message', async () => {
		const r = rig();
		void r.sharing.start(mac);
		await flush();
		expect(r.tests).toHaveLength(1);
		r.tests[0]!(failed({ code: 'FORBIDDEN', message: 'Not allowed.' }));
		await flush();
		expect(r.last()).toEqual({ step: 'failed', message: 'Not allowed.' });
	});

	it.each([
		['this computer takes its user', mac, here, 'alice'],
		['this computer without a user keeps the VNC user', { ...mac, vnc: { enabled: false, username: 'kept' } }, { ...here, user: ' ' }, 'kept'],
		['another device keeps its VNC user', { ...mac, host: 'nas.lan', vnc: { enabled: false, username: 'kept' } }, here, 'kept'],
		['another device without one has none', { ...mac, host: 'nas.lan' }, here, null],
		['without facts (a browser) the device is not this computer', mac, null, null]
	])('user name: %s', (_, device, machine, user) => {
		expect(sharingUser(device, machine)).toBe(user);
	});
});
