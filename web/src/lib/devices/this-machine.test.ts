import { beforeEach, describe, expect, it } from 'vitest';
import { failed, ok, type Result } from '$lib/hub/errors';
import { dontAskKey, entryOffer, isThisComputer, machineOf, newPageLife, type EntryParts } from './this-machine';

const facts = (vpnAddress: unknown) => ({ name: 'workbench', user: 'alice', os: 'LINUX', vpnAddress, sshListening: true });

describe('this computer', () => {
	it.each([
		['100.64.0.0', true],
		['100.127.255.255', true],
		['100.100.7.1', true],
		['100.63.255.255', false],
		['100.128.0.0', false],
		['10.64.0.1', false],
		['100.064.0.1', false],
		['fd7a:115c:a1e0::1', false],
		[' 100.64.0.1', false],
		[null, false]
	])('counts %s as a VPN address: %s', (address, counts) => {
		expect(machineOf(facts(address))?.vpnAddress ?? null).toBe(counts ? address : null);
	});

	it('without a VPN address SSH does not count as listening', () => {
		expect(machineOf(facts('192.0.2.1'))?.sshListening).toBe(false);
	});

	it.each([
		['another system', { ...facts('100.64.0.1'), os: 'WINDOWS' }],
		['no user', { ...facts('100.64.0.1'), user: undefined }],
		['not an object', 'workbench']
	])('refuses an answer with %s', (_, value) => {
		expect(machineOf(value)).toBeNull();
	});

	it.each([
		['its VPN address', '100.64.0.1', true],
		['the address with blanks around it', ' 100.64.0.1 ', true],
		['another address', '100.64.0.2', false],
		['an IPv6 literal in brackets, which no VPN address is', '[fd7a::1]', false]
	])('a device host of %s is this computer: %s', (_, host, here) => {
		expect(isThisComputer(host, machineOf(facts('100.64.0.1')))).toBe(here);
	});

	it('an IPv6 host loses its brackets before it is compared', () => {
		const machine = { name: '', user: '', os: 'LINUX' as const, vpnAddress: 'fd7a::1', sshListening: false };
		expect(isThisComputer('[fd7a::1]', machine)).toBe(true);
	});
});

describe('the offer on entry', () => {
	beforeEach(() => newPageLife());

	function parts(hosts: Result<string[]>, stored: Record<string, string> = {}) {
		const asked: string[] = [];
		const p: EntryParts = {
			bridge: {
				invoke: async (name: string) => {
					asked.push(name);
					return facts('100.64.0.1');
				}
			},
			thisMachine: true,
			loginServer: async () => ok('https://vpn.example'),
			storage: { getItem: (k) => stored[k] ?? null, setItem: (k, v) => (stored[k] = v) },
			listHosts: async () => {
				asked.push('DeviceHosts');
				return hosts;
			}
		};
		return { p, asked };
	}

	it('offers this computer once per page life while no device has its address', async () => {
		const { p, asked } = parts(ok(['nas.lan', '100.64.0.2']));
		expect((await entryOffer(p))?.vpnAddress).toBe('100.64.0.1');
		expect(await entryOffer(p)).toBeNull();
		expect(asked).toEqual(['this_machine_read', 'DeviceHosts']);
	});

	it.each([
		['a device has its address', ok(['100.64.0.1'])],
		['the hosts cannot all be listed', failed<string[]>({ code: 'malformed', message: 'The hub did not list every device.' })]
	])('makes no offer when %s', async (_, hosts) => {
		expect(await entryOffer(parts(hosts).p)).toBeNull();
	});

	it('asks nothing once told not to ask on this computer', async () => {
		const { p, asked } = parts(ok([]), { [dontAskKey]: 'true' });
		expect(await entryOffer(p)).toBeNull();
		expect(asked).toEqual([]);
	});
});
