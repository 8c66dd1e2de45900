import { describe, expect, it } from 'vitest';
import { VerdictCache } from '$lib/hub/tokens';
import { adviceFor, checkAddress, linkStatusOf, otherUsersPort, plainHttpAdvice, unreachableAdvice, type LinkStatus } from './advice';
import type { Bridge } from './capabilities';
import { desktopGuard } from './guard';
import { listenTo } from './capabilities';

const origin = 'http://127.0.0.1:8443';
const other = { title: "Another program holds the hub's port", advice: otherUsersPort };

describe('the problem texts of an unchecked local hub address', () => {
	const link = (l: Partial<LinkStatus>): LinkStatus => ({ joined: true, state: 'down', port: 8443, ...l });
	it.each([
		['a safe verdict', { safe: true } as const, null, null],
		['another program', { safe: false, listener: 'other' } as const, null, other],
		['nothing listening', { safe: false, listener: 'none' } as const, null, { title: 'Nothing answers at the hub address', advice: "Start this computer's hub, or the link to your hub." }],
		['an unknown answer', { safe: false, listener: 'unknown' } as const, null, { title: "Can't check the hub address", advice: 'Nothing is sent to an unchecked address.' }],
		['the link whose port is taken', { safe: false, listener: 'other' } as const, link({ reason: 'port-taken' }), { title: 'Link to the hub is down', advice: "Another program holds the link's port 8443. Close it." }],
		['a link not carried', { safe: false, listener: 'none' } as const, link({ reason: 'not-carried' }), { title: 'Link to the hub is down', advice: 'This build does not carry the link program.' }],
		['a starting link', { safe: false, listener: 'none' } as const, link({ state: 'starting' }), { title: 'Link to the hub is starting', advice: 'Check again in a moment.' }],
		['a link that is up', { safe: false, listener: 'other' } as const, link({ state: 'up' }), other],
		['a link that is down', { safe: false, listener: 'none' } as const, link({ state: 'down' }), { title: 'Link to the hub is down', advice: "Check this computer's network." }],
		['a link on another port', { safe: false, listener: 'other' } as const, link({ port: 9000, reason: 'port-taken' }), other],
		['a link not joined', { safe: false, listener: 'other' } as const, link({ joined: false, reason: 'port-taken' }), other]
	])('%s', (_, verdict, status, expected) => {
		expect(adviceFor(verdict, origin, status)).toEqual(expected);
	});

	// This computer's hub runs at another port: where nothing answers, its
	// address is named; at its own address, or where another program holds
	// the port, nothing more is said.
	it.each([
		['nothing at another port', { safe: false, listener: 'none' } as const, 'http://127.0.0.1:1', "Start this computer's hub, or the link to your hub. This computer's hub runs at http://127.0.0.1:8443: use that address."],
		['nothing at its own address', { safe: false, listener: 'none' } as const, origin, "Start this computer's hub, or the link to your hub."],
		['another program at another port', { safe: false, listener: 'other' } as const, 'http://127.0.0.1:1', otherUsersPort]
	])('%s, while this computer\'s hub runs', (_, verdict, at, advice) => {
		expect(adviceFor(verdict, at, null, origin)?.advice).toBe(advice);
	});

	it('reads a link status only of its shape', () => {
		expect(linkStatusOf({ joined: true, state: 'up', port: 2, path: 'direct', latencyMs: 3.5 })).not.toBeNull();
		for (const bad of [null, 'up', { joined: 'yes', state: 'up' }, { joined: true, state: 'gone' }, { joined: true, state: 'up', port: 0 }, { joined: true, state: 'up', reason: 'odd' }]) {
			expect(linkStatusOf(bad)).toBeNull();
		}
	});

	it('asks afresh and reads the link only when the verdict is not safe', async () => {
		const calls: string[] = [];
		let word = 'own';
		const bridge: Bridge = {
			invoke: async (name) => {
				calls.push(name);
				if (name === 'hub_listener_check') return word;
				if (name === 'link_status') throw { code: 'caller', message: 'no' };
				return null;
			}
		};
		const cache = new VerdictCache(bridge);
		expect(await checkAddress(bridge, cache, origin)).toBeNull();
		word = 'other';
		// The cached "own" is dropped: the check is asked again.
		expect(await checkAddress(bridge, cache, origin)).toEqual(other);
		expect(calls).toEqual(['hub_listener_check', 'hub_listener_check', 'link_status']);
		expect(await checkAddress(bridge, cache, 'https://hub.example.com')).toBeNull();
		expect(await checkAddress(null, cache, origin)).toBeNull();
		expect(calls).toHaveLength(3);
	});
});

describe('what to do when the hub does not answer', () => {
	it.each([
		['https://localhost:8443', 'http://127.0.0.1:41235', "Check that the hub is running, or use your own hub's address http://127.0.0.1:41235."],
		['http://127.0.0.1:8443', 'http://127.0.0.1:41235', "Check that the hub is running, or use your own hub's address http://127.0.0.1:41235."],
		['http://127.0.0.1:41235', 'http://127.0.0.1:41235', 'Check that the hub is running.'],
		['https://localhost:8443', null, 'Check that the hub is running.'],
		['https://hub.example.lan', 'http://127.0.0.1:41235', 'Check the VPN client.']
	])('at %s with the own hub %s: %s', (origin, own, said) => {
		expect(unreachableAdvice(origin, own)).toBe(said);
	});
});

describe('a hub on this computer that answers plain HTTP where https was read', () => {
	const plain = { title: 'The hub at 127.0.0.1:8443 answers over plain HTTP.', advice: 'Use http://127.0.0.1:8443.' };
	const plainCheck = (origin: string) => ({ name: 'hub_plain_http_check', args: { origin } });
	const listenerCheck = (origin: string) => ({ name: 'hub_listener_check', args: { origin } });
	// Another name of this computer is asked about at 127.0.0.1, the one
	// address a hub of its own is reached at; the http address is advised
	// only where the listener is not another user's, whose hub it would be
	// refused as at once.
	it.each([
		['https://127.0.0.1:8443', true, 'own', plain, [plainCheck('https://127.0.0.1:8443'), listenerCheck('http://127.0.0.1:8443')]],
		['https://127.0.0.1', true, 'own', { title: 'The hub at 127.0.0.1 answers over plain HTTP.', advice: 'Use http://127.0.0.1:443.' }, [plainCheck('https://127.0.0.1'), listenerCheck('http://127.0.0.1:443')]],
		['https://127.0.0.1:8443', false, 'own', null, [plainCheck('https://127.0.0.1:8443')]],
		['https://127.0.0.1:8443', { code: 'failed' }, 'own', null, [plainCheck('https://127.0.0.1:8443')]],
		['https://localhost:8443', true, 'own', { title: 'The hub at localhost:8443 answers over plain HTTP.', advice: 'Use http://127.0.0.1:8443.' }, [plainCheck('https://127.0.0.1:8443'), listenerCheck('http://127.0.0.1:8443')]],
		['https://[::1]:9443', true, 'own', { title: 'The hub at [::1]:9443 answers over plain HTTP.', advice: 'Use http://127.0.0.1:9443.' }, [plainCheck('https://127.0.0.1:9443'), listenerCheck('http://127.0.0.1:9443')]],
		['https://localhost:8443', false, 'own', null, [plainCheck('https://127.0.0.1:8443')]],
		['http://127.0.0.1:8443', true, 'own', null, []],
		['https://hub.example.com:8443', true, 'own', null, []],
		['https://127.0.0.1:9650', true, 'other', { title: 'The hub at 127.0.0.1:9650 answers over plain HTTP.', advice: otherUsersPort }, [plainCheck('https://127.0.0.1:9650'), listenerCheck('http://127.0.0.1:9650')]],
		['https://localhost:9650', true, 'other', { title: 'The hub at localhost:9650 answers over plain HTTP.', advice: otherUsersPort }, [plainCheck('https://127.0.0.1:9650'), listenerCheck('http://127.0.0.1:9650')]],
		['https://127.0.0.1:9650', true, { code: 'failed' }, { title: 'The hub at 127.0.0.1:9650 answers over plain HTTP.', advice: 'Use http://127.0.0.1:9650.' }, [plainCheck('https://127.0.0.1:9650'), listenerCheck('http://127.0.0.1:9650')]]
	])('%s answered %j, its listener %j, advises %j', async (origin, answer, listener, expected, asked) => {
		const calls: unknown[] = [];
		const bridge: Bridge = {
			invoke: async (name, args) => {
				calls.push({ name, args });
				const given = name === 'hub_listener_check' ? listener : answer;
				return typeof given === 'object' ? Promise.reject(given) : given;
			}
		};
		expect(await plainHttpAdvice(bridge, origin)).toEqual(expected);
		expect(calls).toEqual(asked);
	});
});

describe('the desktop start-up guard', () => {
	it.each([
		['a token', async () => 'tok', false, null],
		['no token and no saved hub', async () => null, false, '/welcome'],
		['an empty token and no saved hub', async () => '', false, '/welcome'],
		['no token and a saved hub', async () => null, true, '/sign-in'],
		['a refused read', async () => Promise.reject(new Error('refused')), false, '/sign-in']
	])('%s', async (_, read, saved, target) => {
		expect(await desktopGuard(read, saved)).toBe(target);
	});
});

describe('shell events', () => {
	it('stops listening, also when the listener is only set up afterwards', async () => {
		const handlers = new Map<number, (m: { event: string; payload: unknown }) => void>();
		const gone: number[] = [];
		let release: () => void = () => {};
		const bridge: Bridge = {
			invoke: async () => null,
			listen: (_event, fn) =>
				new Promise((resolve) => {
					handlers.set(7, fn);
					release = () => resolve(7);
				}),
			unlisten: async (id) => void gone.push(id)
		};
		const heard: unknown[] = [];
		const stop = listenTo(bridge, 'stay-awake', (p) => heard.push(p));
		handlers.get(7)!({ event: 'stay-awake', payload: 1 });
		stop();
		handlers.get(7)!({ event: 'stay-awake', payload: 2 });
		release();
		await new Promise((r) => setTimeout(r, 0));
		expect(heard).toEqual([1]);
		expect(gone).toEqual([7]);
	});
});
