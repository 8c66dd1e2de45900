import { describe, expect, it } from 'vitest';
import type { Bridge } from '$lib/shell/capabilities';
import { parseHubAddress, type HubAddress } from './address';
import {
	AccessTokenError,
	checkListener,
	defaultHubOrigin,
	forgetAddress,
	gatedTokenGetter,
	isAddressSaved,
	keepMark,
	keptMark,
	ListenerRefused,
	readSavedAddress,
	readToken,
	saveAddress,
	VerdictCache,
	writeToken
} from './tokens';
import { bridgeOf, desktopMarker, servedCapabilities } from '$lib/shell/bridge';
import { statusStore } from './status';
import { capabilities } from '$lib/shell/capabilities';

const address = (text: string): HubAddress => {
	const parsed = parseHubAddress(text);
	if (!parsed.ok) throw new Error(text);
	return parsed.address;
};

function memory(): Storage {
	const items = new Map<string, string>();
	return {
		getItem: (k) => items.get(k) ?? null,
		setItem: (k, v) => void items.set(k, v),
		removeItem: (k) => void items.delete(k),
		clear: () => items.clear(),
		key: () => null,
		length: 0
	};
}

// A bridge that records its calls and answers from a table.
function recorder(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
	const calls: [string, Record<string, unknown>][] = [];
	const bridge: Bridge = {
		invoke: async (name, args) => {
			calls.push([name, args as Record<string, unknown>]);
			const answer = answers[name];
			if (!answer) throw 'Command not allowed by ACL';
			return answer(args as Record<string, unknown>);
		}
	};
	return { bridge, calls };
}

describe('the saved hub address', () => {
	it('falls back to the default, saves origins only and forgets only its own', () => {
		const storage = memory();
		expect(readSavedAddress(storage).origin).toBe(defaultHubOrigin);
		expect(isAddressSaved(storage)).toBe(false);
		expect(saveAddress(storage, 'http://127.0.0.1:8443').ok).toBe(true);
		expect(readSavedAddress(storage).origin).toBe('http://127.0.0.1:8443');
		expect(saveAddress(storage, 'http://localhost:8443').ok).toBe(false);
		forgetAddress(storage, 'https://other.example');
		expect(isAddressSaved(storage)).toBe(true);
		forgetAddress(storage, 'http://127.0.0.1:8443');
		expect(isAddressSaved(storage)).toBe(false);
		storage.setItem('pelko.hubAddress', 'not a hub/with/path');
		expect(readSavedAddress(storage).origin).toBe(defaultHubOrigin);
		expect(readSavedAddress(undefined).origin).toBe(defaultHubOrigin);
	});
});

describe('token access', () => {
	it('reads, writes and maps the key store codes', async () => {
		const { bridge, calls } = recorder({
			access_token_read: () => 'tok',
			access_token_write: () => null,
			builder_token_read: () => {
				throw { code: 'caller', message: 'only the main window may use the builder token' };
			}
		});
		const hub = address('https://hub.example');
		expect(await readToken(bridge, hub)).toBe('tok');
		await writeToken(bridge, hub, 'secret');
		expect(calls[1]).toEqual(['access_token_write', { origin: 'https://hub.example', token: 'secret' }]);
		await expect(readToken(bridge, hub, 'builder')).rejects.toMatchObject({ problem: 'caller', message: 'Only the main window may use the builder token.' });
		expect(await readToken(null, hub)).toBeNull();
		await expect(writeToken(null, hub, 't')).rejects.toMatchObject({ problem: 'not-desktop' });
		const odd = recorder({ access_token_read: () => 42, access_token_clear: () => null });
		await expect(readToken(odd.bridge, hub)).rejects.toBeInstanceOf(AccessTokenError);
		const unknown = recorder({ access_token_read: () => Promise.reject({ code: 'weird' }) });
		await expect(readToken(unknown.bridge, hub)).rejects.toMatchObject({ problem: 'failed' });
	});
});

describe('the listener gate', () => {
	it('maps the check and its failures', async () => {
		const table: [unknown, unknown][] = [
			['own', { ok: true, listener: 'own' }],
			['none', { ok: true, listener: 'none' }],
			['elsewhere', { ok: false, problem: 'failed' }]
		];
		for (const [answer, expected] of table) {
			const { bridge } = recorder({ hub_listener_check: () => answer });
			expect(await checkListener(bridge, 'http://127.0.0.1:1')).toEqual(expected);
		}
		const refused = recorder({ hub_listener_check: () => Promise.reject({ code: 'bad-origin', message: 'm' }) });
		expect(await checkListener(refused.bridge, 'http://127.0.0.1:1')).toEqual({ ok: false, problem: 'bad-origin' });
		expect(await checkListener(null, 'http://127.0.0.1:1')).toEqual({ ok: false, problem: 'unavailable' });
	});

	it('asks once in five seconds, again for the socket, and refuses a port that is not ours', async () => {
		let word = 'own';
		const { bridge, calls } = recorder({ hub_listener_check: () => word, access_token_read: () => 'tok' });
		let now = 1_000;
		const cache = new VerdictCache(bridge, () => now);
		const hub = address('http://127.0.0.1:8443');
		const requests = gatedTokenGetter(bridge, hub, cache);
		const socket = gatedTokenGetter(bridge, hub, cache, { fresh: true });
		const checks = () => calls.filter(([name]) => name === 'hub_listener_check').length;

		expect(await Promise.all([requests(), requests()])).toEqual(['tok', 'tok']);
		expect(checks()).toBe(1);
		now += 4_999;
		await requests();
		expect(checks()).toBe(1);
		await socket();
		expect(checks()).toBe(2);
		word = 'other';
		now += 5_000;
		await expect(requests()).rejects.toBeInstanceOf(ListenerRefused);
		expect(calls.filter(([name]) => name === 'access_token_read').length).toBe(4);

		// An https hub is never checked.
		const remote = gatedTokenGetter(bridge, address('https://hub.example'), cache);
		expect(await remote()).toBe('tok');
		expect(checks()).toBe(3);
	});

	it('asks on every read while the hub client is not connected, so a hub started again is found at once', async () => {
		let word = 'none';
		const { bridge, calls } = recorder({ hub_listener_check: () => word, access_token_read: () => 'tok' });
		const now = 1_000;
		const cache = new VerdictCache(bridge, () => now);
		const hub = address('http://127.0.0.1:8443');
		const status = statusStore(() => now);
		const stop = cache.holdWhileConnected(hub.origin, status);
		const requests = gatedTokenGetter(bridge, hub, cache);
		const checks = () => calls.filter(([name]) => name === 'hub_listener_check').length;

		// The hub went away once; nothing signals after that.
		status.signal('failed');
		await expect(requests()).rejects.toBeInstanceOf(ListenerRefused);
		word = 'own';
		expect(await requests()).toBe('tok');
		expect(checks()).toBe(2);
		// Reads at the same time share the pending check.
		await Promise.all([requests(), requests()]);
		expect(checks()).toBe(3);

		// Connected again, the last verdict is kept for its five seconds.
		status.signal('answered');
		await requests();
		await requests();
		expect(checks()).toBe(3);

		stop();
		status.signal('failed');
		await requests();
		expect(checks()).toBe(3);
	});
});

describe('the desktop marker', () => {
	it('turns on only what the shell serves', () => {
		const invoke = async () => null;
		const marker = desktopMarker({ __PELKO_DESKTOP__: { version: '0.1.0', capabilities: ['keyStore', 'popOut'], invoke } });
		expect(marker).not.toBeNull();
		expect(bridgeOf(marker)).not.toBeNull();
		const served = servedCapabilities(capabilities(true, 'Linux'), marker);
		expect(served.keyStore).toBe(true);
		expect(served.popOut).toBe(false);
		expect(served.localHub).toBe(false);
		expect(desktopMarker({})).toBeNull();
		expect(desktopMarker({ __PELKO_DESKTOP__: { capabilities: [] } })).toBeNull();
	});
});

describe("the hub's device mark beside the token", () => {
	it('is kept and read under its own entry, and a key store that fails costs the sign-in nothing', async () => {
		const kept = new Map<string, string>();
		const { bridge, calls } = recorder({
			mark_token_write: (args) => void kept.set(String(args.origin), String(args.token)),
			mark_token_read: (args) => kept.get(String(args.origin)) ?? null
		});
		const hub = address('https://hub.example.lan');
		expect(await keptMark(bridge, hub)).toBeUndefined();
		await keepMark(bridge, hub, '');
		expect(calls.filter(([name]) => name === 'mark_token_write')).toHaveLength(0);
		await keepMark(bridge, hub, 'the-mark');
		expect(await keptMark(bridge, hub)).toBe('the-mark');
		expect(calls.map(([name]) => name)).toEqual(['mark_token_read', 'mark_token_write', 'mark_token_read']);
		const { bridge: failing } = recorder({});
		await expect(keepMark(failing, hub, 'the-mark')).resolves.toBeUndefined();
		expect(await keptMark(failing, hub)).toBeUndefined();
		expect(await keptMark(null, hub)).toBeUndefined();
	});
});
