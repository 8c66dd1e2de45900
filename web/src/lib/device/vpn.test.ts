import { describe, expect, it } from 'vitest';
import { keyText, nodeOfDevice, pathText, type VpnNode, type VpnPicture } from './vpn';

const node = (name: string, deviceId: string | null, more: Partial<VpnNode> = {}): VpnNode => ({
	name,
	address: '100.64.0.7',
	os: 'linux',
	keyExpiry: null,
	keyState: 'VALID',
	path: 'DIRECT',
	relayRegion: null,
	device: deviceId ? { id: deviceId, name } : null,
	...more
});
const id = '0f9b2c1e-5d4a-4c3b-8a29-1e2d3c4b5a69';

describe('the VPN card', () => {
	it("finds this device's node wherever the picture holds it, in any letter case", () => {
		const picture = (at: 'hub' | 'router' | 'waiting' | 'nodes'): VpnPicture => ({
			hub: at === 'hub' ? node('hub', id.toUpperCase()) : node('hub', null),
			sites: [{ router: at === 'router' ? node('router', id) : null, waitingRouter: at === 'waiting' ? node('waiting', id) : null }],
			nodes: [node('other', '5e1f6a2b-0000-4000-8000-000000000001'), ...(at === 'nodes' ? [node('mine', id)] : [])]
		});
		expect((['hub', 'router', 'waiting', 'nodes'] as const).map((at) => nodeOfDevice(picture(at), id)?.name)).toEqual(['hub', 'router', 'waiting', 'mine']);
		expect(nodeOfDevice({ hub: null, sites: [], nodes: [node('other', null)] }, id)).toBeNull();
		expect(nodeOfDevice(null, id)).toBeNull();
	});

	it.each([
		['DIRECT', null, 'Direct'],
		['PEER_RELAY', null, 'Peer relay'],
		['RELAYED', null, 'Relayed'],
		['RELAYED', 'fra', 'Relayed (fra)'],
		['UNKNOWN', 'fra', 'Not known'],
		['SOMETHING_NEW', null, 'Not known']
	])('names the path %s with region %s %j', (path, relayRegion, text) => {
		expect(pathText({ path, relayRegion })).toBe(text);
	});

	const now = Date.parse('2026-03-10T12:00:00Z');
	const date = (at: Date) => at.toISOString().slice(0, 10);
	it.each([
		['NEVER', '2026-01-01T00:00:00Z', 'Does not expire'],
		['VALID', null, 'Expiry not known'],
		['EXPIRING', 'soon', 'Expiry not known'],
		['VALID', '2026-06-01T00:00:00Z', 'Expires on 2026-06-01'],
		['EXPIRING', '2026-03-10T13:00:00Z', 'Expires in 1 day'],
		['EXPIRING', '2026-03-12T12:00:00Z', 'Expires in 2 days'],
		['EXPIRING', '2026-03-12T12:00:01Z', 'Expires in 3 days'],
		['EXPIRED', '2026-03-09T12:00:01Z', 'Expired today'],
		['EXPIRED', '2026-03-09T12:00:00Z', 'Expired 1 day ago'],
		['EXPIRED', '2026-03-07T11:00:00Z', 'Expired 3 days ago'],
		['TAGGED_WITH_EXPIRY', '2026-04-01T00:00:00Z', 'Tagged but expires on 2026-04-01: renew as a tagged node']
	])('says of a key %s expiring %s %j', (keyState, keyExpiry, text) => {
		expect(keyText({ keyState, keyExpiry }, now, date)).toBe(text);
	});
});
