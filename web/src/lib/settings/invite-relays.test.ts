import { describe, expect, it } from 'vitest';
import { inviteRelays, isLoopbackRelayHost, servesThisComputerOnly } from './invite-relays';
import { inviteWords } from './link-devices';
import { code, inviteWith, made } from '$lib/testing/invites';

describe('where an invite works', () => {
	it.each([
		['the invite pelko-link made', made, [{ at: '127.0.0.1:39633', loopback: true }], true],
		['with white space around it', `  ${made}\n`, [{ at: '127.0.0.1:39633', loopback: true }], true],
		['a relay by host name', inviteWith([[{ h: 'relay.example.org', d: 8444 }]]), [{ at: 'relay.example.org:8444', loopback: false }], false],
		['a relay on the default port', inviteWith([[{ h: 'relay.example.org' }]]), [{ at: 'relay.example.org:443', loopback: false }], false],
		['a relay on a test host', inviteWith([[{ h: '198.51.100.6', d: 7000 }]]), [{ at: '198.51.100.6:7000', loopback: false }], false],
		['localhost', inviteWith([[{ h: 'LocalHost', d: 8444 }]]), [{ at: 'LocalHost:8444', loopback: true }], true],
		['IPv6 loopback', inviteWith([[{ h: '::1', d: 8444 }]]), [{ at: '[::1]:8444', loopback: true }], true],
		['IPv6 loopback by its IPv4 address', inviteWith([[{ '6': '::ffff:127.0.0.1', d: 9 }]]), [{ at: '[::ffff:127.0.0.1]:9', loopback: true }], true],
		['a node with its IPv4 address alone', inviteWith([[{ '4': '127.8.9.1', d: 9 }]]), [{ at: '127.8.9.1:9', loopback: true }], true],
		[
			'one of two relays elsewhere',
			inviteWith([[{ h: '127.0.0.1', d: 8444 }], [{ h: 'relay.example.org', d: 443 }]]),
			[
				{ at: '127.0.0.1:8444', loopback: true },
				{ at: 'relay.example.org:443', loopback: false }
			],
			false
		],
		[
			'a region of several nodes by the one a device tries',
			inviteWith([[{ h: '127.0.0.1', d: 8444 }, { h: 'relay.example.org', d: 443 }]]),
			[{ at: '127.0.0.1:8444', loopback: true }],
			true
		],
		['a region whose first node has no address', inviteWith([[{ d: 9 }, { h: 'relay.example.org' }, { h: '::1' }]]), [{ at: 'relay.example.org:443', loopback: false }], false],
		['no relay at all', inviteWith([]), [], false]
	])('reads %s', (_, invite, relays, local) => {
		expect(inviteRelays(invite)).toEqual(relays);
		expect(servesThisComputerOnly(inviteRelays(invite))).toBe(local);
	});

	it.each([
		['not an invite', 'hello'],
		['upper-case prefix', made.replace('pelko-invite', 'PELKO-INVITE')],
		['a short code', made.replace(code, code.slice(1))],
		['an address that is not one', `pelko-invite.1.${code}.tcAAAA`],
		['an address cut short', made.slice(0, -6)],
		['no address start', made.replace('.tc', '.xx')]
	])('reads nothing from %s', (_, invite) => {
		expect(inviteRelays(invite)).toBeNull();
		expect(servesThisComputerOnly(inviteRelays(invite))).toBe(false);
	});

	it.each([
		['127.0.0.1', true],
		['127.255.0.9', true],
		['128.0.0.1', false],
		['127.0.0.256', false],
		['::1', true],
		['0:0:0:0:0:0:0:1', true],
		['::2', false],
		['fe80::1', false],
		['::FFFF:127.0.0.1', true],
		['::0.0.0.1', false],
		['::1]/x[', false],
		['sub.localhost', true],
		['localhost.example.org', false],
		['relay.example.org', false]
	])('takes %s as loopback: %s', (host, loopback) => {
		expect(isLoopbackRelayHost(host)).toBe(loopback);
	});
});

describe('what a made invite says of where to use it', () => {
	const everywhere = { join: 'On laptop2, open Pelko, choose "Join a hub", then scan or paste this. Works once.', local: null };
	const elsewhere = "For laptop2 on another computer, give the hub a relay it reaches, then make another invite: ";
	const launcherWith = (command: string) =>
		`${elsewhere}on the hub's computer, run ${command}, with an address of that computer's that the device reaches and a free port for HOST:PORT; the hub then runs the relay there.`;
	const launcher = launcherWith('~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT');
	const makeRunWith = (command: string) =>
		`${elsewhere}on the hub's computer, start make run again as ${command}, with a pelko-link-relay that other computers reach at HOST:PORT.`;
	it.each([
		[
			'an invite on a loopback relay',
			made,
			{
				join: 'This invite serves this computer only: its relay, 127.0.0.1:39633, is on loopback. Here, open Pelko, choose "Join a hub", then paste this. Works once.',
				local: launcher
			}
		],
		[
			'two loopback relays',
			inviteWith([[{ h: '127.0.0.1', d: 8444 }], [{ h: '::1', d: 8445 }]]),
			{
				join: 'This invite serves this computer only: its relays, 127.0.0.1:8444, [::1]:8445, are on loopback. Here, open Pelko, choose "Join a hub", then paste this. Works once.',
				local: launcher
			}
		],
		['an invite on a relay of its own name', inviteWith([[{ h: 'relay.example.org', d: 443 }]]), everywhere],
		['one loopback relay of two', inviteWith([[{ h: '127.0.0.1', d: 8444 }], [{ h: 'relay.example.org' }]]), everywhere],
		['a text it cannot read', 'pelko-invite.1.x', everywhere]
	])('for %s', (_, invite, words) => {
		expect(inviteWords('laptop2', invite, 'LOCAL_HUB')).toEqual(words);
	});

	// Each way of starting the hub gives its link a relay its own way.
	it.each([
		['LOCAL_HUB' as const, null, launcher],
		['MAKE_RUN' as const, null, makeRunWith('PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run')],
		[null, null, `${elsewhere}see "The device link" in the README.`],
		// The command the hub names, with its own launcher's path and its port.
		[
			'LOCAL_HUB' as const,
			"'/home/ann b/.local/share/pelko/hub/programs/pelko-local-hub' install --relay HOST:PORT",
			launcherWith("'/home/ann b/.local/share/pelko/hub/programs/pelko-local-hub' install --relay HOST:PORT")
		],
		[
			'MAKE_RUN' as const,
			'PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=13550',
			makeRunWith('PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=13550')
		]
	])('for a hub started by %s with the command %s, names its way', (startedBy, command, local) => {
		expect(inviteWords('laptop2', made, startedBy, command).local).toBe(local);
		expect(inviteWords('laptop2', inviteWith([[{ h: 'relay.example.org' }]]), startedBy, command).local).toBeNull();
	});
});
