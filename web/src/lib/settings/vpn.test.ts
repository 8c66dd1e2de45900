import { describe, expect, it } from 'vitest';
import type { VpnNode } from '$lib/operations/vpn';
import { brokerReason, clockText, keyText, orderedNodes, pathWord, readText, renewable } from './vpn';

const now = Date.parse('2026-01-10T12:00:00Z');
const hour = 3_600_000;

const node = (over: Partial<VpnNode>): VpnNode => ({
	name: 'n',
	address: '100.64.0.2',
	os: 'linux',
	role: 'CLIENT',
	tags: [],
	routes: [],
	waitingRoutes: [],
	online: true,
	lastSeen: null,
	keyExpiry: null,
	keyState: 'NEVER',
	path: 'UNKNOWN',
	relayRegion: null,
	inPelko: true,
	device: null,
	...over
});

describe('VPN words', () => {
	it('says where a key stands', () => {
		const at = (ms: number) => new Date(now + ms).toISOString();
		expect(keyText(node({ keyState: 'NEVER' }), now)).toBe('Does not expire');
		expect(keyText(node({ keyState: 'VALID' }), now)).toBe('Expiry not known');
		expect(keyText(node({ keyState: 'EXPIRED', keyExpiry: at(-30 * hour) }), now)).toBe('Expired 1 day ago');
		expect(keyText(node({ keyState: 'EXPIRED', keyExpiry: at(-hour) }), now)).toBe('Expired today');
		expect(keyText(node({ keyState: 'EXPIRED', keyExpiry: at(-50 * hour) }), now)).toBe('Expired 2 days ago');
		expect(keyText(node({ keyState: 'EXPIRING', keyExpiry: at(hour) }), now)).toBe('Expires in 1 day');
		expect(keyText(node({ keyState: 'EXPIRING', keyExpiry: at(49 * hour) }), now)).toBe('Expires in 3 days');
		expect(keyText(node({ keyState: 'VALID', keyExpiry: 'soon' }), now, 'en-US')).toBe('Expires on an unknown date');
		expect(keyText(node({ keyState: 'TAGGED_WITH_EXPIRY', keyExpiry: '2026-03-01T00:00:00+00:00' }), now, 'en-US')).toMatch(
			/^Tagged but expires on Mar \d, 2026: renew as a tagged node$/
		);
	});

	it('names paths, broker reasons and read times', () => {
		expect(pathWord('RELAYED', 'fra')).toBe('Relayed (fra)');
		expect(pathWord('RELAYED', null)).toBe('Relayed');
		expect(pathWord('PEER_RELAY', null)).toBe('Peer relay');
		expect(pathWord('UNKNOWN', null)).toBe('Not known');
		expect(brokerReason('READY')).toBeNull();
		expect(brokerReason('NOT_SET')).toBe('Enrolment needs the broker (PELKO_VPN_BROKER).');
		expect(readText(new Date(now - 90_000).toISOString(), now)).toBe('Read 1 minute ago');
		expect(readText(new Date(now - 5_000).toISOString(), now)).toBe('Read 5 seconds ago');
		expect(readText('never', now)).toBe('Read at an unknown time');
		expect(clockText(3599)).toBe('59:59');
		expect(clockText(61)).toBe('1:01');
	});

	it('renews only untagged clients whose key is out of order', () => {
		expect(renewable(node({ keyState: 'EXPIRING' }))).toBe(true);
		expect(renewable(node({ keyState: 'EXPIRED' }))).toBe(true);
		expect(renewable(node({ keyState: 'VALID' }))).toBe(false);
		expect(renewable(node({ keyState: 'EXPIRING', tags: ['tag:agent'] }))).toBe(false);
		expect(renewable(node({ keyState: 'EXPIRING', role: 'ROUTER' }))).toBe(false);
	});

	it('puts the hub first, then what needs the operator', () => {
		const hub = node({ name: 'hub', role: 'HUB' });
		const list = [
			node({ name: 'b-fine' }),
			node({ name: 'a-fine' }),
			node({ name: 'stranger', inPelko: false }),
			node({ name: 'lost', inPelko: false, keyState: 'EXPIRED' }),
			node({ name: 'mine', keyState: 'EXPIRING' })
		];
		expect(orderedNodes(hub, list).map((n) => n.name)).toEqual(['hub', 'lost', 'stranger', 'mine', 'a-fine', 'b-fine']);
	});
});
