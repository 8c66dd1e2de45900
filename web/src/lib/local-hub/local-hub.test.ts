import { describe, expect, it } from 'vitest';
import { VerdictCache } from '$lib/hub/tokens';
import type { Bridge } from '$lib/shell/capabilities';
import { accountFormProblems, classify, groupedKey, linkLine, localHub, nextStep, readyOrigin, statusOf, statusSentence, stepLine, type LocalHubStatus, type Step, type StepEvent } from './local-hub';
import { LocalHubState } from './state.svelte';

const linux = 'Mozilla/5.0 (X11; Linux x86_64)';
const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)';
const at = (s: Partial<LocalHubStatus>): LocalHubStatus => ({ installed: true, running: true, ...s });

describe('the local hub status', () => {
	it.each([
		[{ installed: false, running: false }, linux, 'Not installed.'],
		[at({}), linux, 'Starting. The first start can take a few minutes.'],
		[at({ state: 'starting' }), linux, 'Starting. The first start can take a few minutes.'],
		[at({ state: 'ready' }), linux, 'Ready.'],
		[at({ state: 'ready', recovered: true }), linux, 'Ready. Recovered after an unclean stop; nothing was lost.'],
		[at({ state: 'blocked' }), linux, 'Blocked.'],
		[at({ state: 'blocked', reason: 'key-missing' }), linux, 'Blocked: the hub key vault.key is missing. Put your copy back in ~/.local/share/pelko/hub, then start the hub.'],
		[at({ state: 'blocked', reason: 'key-missing' }), mac, 'Blocked: the hub key vault.key is missing. Put your copy back in ~/Library/Application Support/app.pelko.desktop/hub, then start the hub.'],
		[at({ state: 'blocked', reason: 'database-version' }), linux, 'Blocked: the database is from another PostgreSQL version.'],
		[at({ state: 'blocked', reason: 'database-in-use' }), linux, 'Blocked: another program runs the hub database. Stop it, then start the hub.'],
		[at({ state: 'stopping' }), linux, 'Stopping.'],
		[at({ state: 'stopped' }), linux, 'Stopped. Starts at the next sign-in to this computer.'],
		[at({ state: 'failed', cause: 'postgres' }), linux, 'Failed: postgres ended. Restarting in 10 seconds.'],
		[at({ state: 'failed' }), linux, 'Failed: a program ended. Restarting in 10 seconds.']
	])('%j reads its sentence', (status, agent, sentence) => {
		expect(statusSentence(status, agent)).toBe(sentence);
	});

	it('waits on everything but ready, blocked and failed, and words the link', () => {
		expect(['starting', 'ready', 'blocked', 'stopping', 'stopped', 'failed', undefined].map((state) => classify(at({ state: state as LocalHubStatus['state'] })))).toEqual([
			'waiting',
			'ready',
			'blocked',
			'waiting',
			'waiting',
			'failed',
			'waiting'
		]);
		expect(linkLine(at({ link: { state: 'up', since: 'now' } }))).toBe('Link up: devices can join.');
		expect(linkLine(at({ link: { state: 'down', since: 'now' } }))).toBe('Link down, retrying. This computer still reaches the hub.');
		expect(linkLine(at({}))).toBeNull();
	});

	it('takes an answer only of its shape', () => {
		expect(statusOf({ installed: true, running: true, state: 'ready', hub: '127.0.0.1:8443', link: { state: 'up', since: 'x' } })).toBeDefined();
		for (const bad of [null, [], { installed: 'true', running: true }, { installed: true }, { installed: true, running: true, state: 'odd' }, { installed: true, running: true, reason: 'x' }, { installed: true, running: true, link: { state: 'up' } }]) {
			expect(statusOf(bad)).toBeUndefined();
		}
	});

	it('gives the origin of a ready hub only', () => {
		expect(readyOrigin(at({ state: 'ready', hub: '127.0.0.1:8443' }))).toBe('http://127.0.0.1:8443');
		expect(readyOrigin(at({ state: 'starting', hub: '127.0.0.1:8443' }))).toBeNull();
		expect(readyOrigin(at({ state: 'ready', hub: '' }))).toBeNull();
		expect(readyOrigin({ installed: false, running: false, state: 'ready', hub: '127.0.0.1:1' })).toBeNull();
	});
});

describe('the local hub commands', () => {
	it('maps failures by code, odd shapes to failed, and sends nothing outside the desktop', async () => {
		const answers: Record<string, () => unknown> = {
			local_hub_carried: () => 'yes',
			local_hub_install: () => {
				throw { code: 'busy', message: 'another change' };
			},
			local_hub_start: () => {
				throw { code: 'weird' };
			},
			local_hub_totp_new: () => ({ secret: 'ABCD', uri: 'http://not-otp' }),
			local_hub_account: () => null,
			local_hub_key_save: () => false
		};
		const bridge: Bridge = { invoke: async (name) => answers[name]!() };
		const hub = localHub(bridge);
		expect(await hub.carried()).toMatchObject({ ok: false, code: 'failed' });
		expect(await hub.install()).toEqual({ ok: false, code: 'busy', message: 'Another hub change is running. Wait for it.' });
		expect(await hub.start()).toMatchObject({ ok: false, code: 'failed', message: 'The hub programs did not finish. See the application log.' });
		expect(await hub.totpNew('alice')).toMatchObject({ ok: false, code: 'failed' });
		expect(await hub.account()).toEqual({ ok: true, value: null });
		expect(await hub.keySave()).toEqual({ ok: true, value: false });
		expect(await localHub(null).status()).toEqual({ ok: false, code: 'unavailable', message: 'This computer cannot run the hub from the app.' });
	});
});

describe('the account form', () => {
	it.each([
		['alice', 'twelve chars', 'twelve chars', {}],
		['a', 'twelve chars', 'twelve chars', {}],
		['a'.repeat(64), 'twelve chars', 'twelve chars', {}],
		['a'.repeat(65), 'twelve chars', 'twelve chars', { name: true }],
		['', 'twelve chars', 'twelve chars', { name: true }],
		['.alice', 'twelve chars', 'twelve chars', { name: true }],
		['al ice', 'twelve chars', 'twelve chars', { name: true }],
		[' alice', 'twelve chars', 'twelve chars', { name: true }],
		['al.i_c-e9', 'eleven char', 'eleven char', { password: true }],
		['alice', 'twelve chars', 'twelve charz', { repeat: true }],
		['', 'short', 'other', { name: true, password: true }]
	])('%j %j %j', (name, password, repeat, expected) => {
		const found = accountFormProblems(name, password, repeat);
		expect({ name: !!found.name || undefined, password: !!found.password || undefined, repeat: !!found.repeat || undefined }).toEqual({
			name: undefined,
			password: undefined,
			repeat: undefined,
			...expected
		});
	});

	it('groups a key in fours', () => {
		expect(groupedKey('JBSWY3DPEHPK3PXP')).toBe('JBSW Y3DP EHPK 3PXP');
		expect(groupedKey('ABCDEF')).toBe('ABCD EF');
	});
});

describe('the steps of creating a hub', () => {
	it.each([
		['install', 'installed', 'account'],
		['install', 'installed-with-account', 'existing'],
		['account', 'account-chosen', 'authenticator'],
		['authenticator', 'back', 'account'],
		['authenticator', 'account-made', 'connect'],
		['connect', 'signed-in', 'key'],
		['existing', 'signed-in', 'key'],
		['key', 'key-done', 'invite'],
		['install', 'signed-in', 'install'],
		['invite', 'key-done', 'invite']
	] as [Step, StepEvent, Step][])('%s on %s goes to %s', (from, event, to) => {
		expect(nextStep(from, event)).toBe(to);
	});

	it('counts a hub with an account from place 1 to place 4', () => {
		expect(stepLine('install')).toBe('Step 1 of 6');
		expect(stepLine(nextStep('install', 'installed-with-account'))).toBe('Step 4 of 6');
	});
});

describe("the settings' local hub state", () => {
	function scripted(statuses: LocalHubStatus[], start: unknown = null) {
		const calls: string[] = [];
		const bridge: Bridge = {
			invoke: async (name) => {
				calls.push(name);
				if (name === 'local_hub_status') return statuses.length > 1 ? statuses.shift() : statuses[0];
				if (name === 'hub_listener_check') return 'own';
				if (name === 'local_hub_start' && start !== null) throw start;
				return null;
			}
		};
		return { bridge, calls };
	}

	it('polls a started hub until it is ready, forgetting the verdicts around the change', async () => {
		const ready = at({ state: 'ready', hub: '127.0.0.1:8443' });
		const { bridge, calls } = scripted([at({ state: 'stopped', running: false }), at({ state: 'starting' }), at({ state: 'failed' }), ready]);
		const verdicts = new VerdictCache(bridge);
		const dropped: string[] = [];
		verdicts.drop = (origin) => void dropped.push(origin);
		const state = new LocalHubState(localHub(bridge), verdicts, async () => {});
		await state.open();
		expect(state.origin).toBeNull();
		const first = state.change('start');
		// A second press while busy does nothing.
		await state.change('start');
		await first;
		expect(calls.filter((c) => c === 'local_hub_start')).toHaveLength(1);
		expect(state.status).toEqual(ready);
		expect(state.busy).toBe(false);
		expect(dropped).toEqual(['http://127.0.0.1:8443']);
	});

	it('keeps a blocked reason without a problem, and a failed start reads nothing more', async () => {
		const { bridge } = scripted([at({ state: 'stopped' }), at({ state: 'blocked', reason: 'database-in-use' })]);
		const state = new LocalHubState(localHub(bridge), null, async () => {});
		await state.open();
		await state.change('start');
		expect(state.status?.reason).toBe('database-in-use');
		expect(state.problem).toBeNull();

		const refused = scripted([at({ state: 'stopped' })], { code: 'not-carried' });
		const other = new LocalHubState(localHub(refused.bridge), null, async () => {});
		await other.open();
		await other.change('start');
		expect(other.problem).toBe('This build does not carry the hub programs.');
		expect(refused.calls.filter((c) => c === 'local_hub_status')).toHaveLength(1);
	});
});
