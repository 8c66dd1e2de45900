import { describe, expect, it } from 'vitest';
import { addressMessages, parseHubAddress, parsePageOrigin } from './address';

describe('hub address parse', () => {
	it.each([
		['hub.example.org', 'https://hub.example.org', 'wss://hub.example.org/graphql'],
		['  hub.example.org:8443  ', 'https://hub.example.org:8443', 'wss://hub.example.org:8443/graphql'],
		['https://hub.example.org/', 'https://hub.example.org', 'wss://hub.example.org/graphql'],
		['http://127.0.0.1:8443', 'http://127.0.0.1:8443', 'ws://127.0.0.1:8443/graphql'],
		['HTTPS://Hub.Example.org', 'https://hub.example.org', 'wss://hub.example.org/graphql']
	])('reads %j as %s', (text, origin, socket) => {
		const parsed = parseHubAddress(text);
		expect(parsed).toEqual({ ok: true, address: { origin, http: `${origin}/graphql`, socket } });
	});

	it.each([
		['', 'not-a-url'],
		['   ', 'not-a-url'],
		['https://', 'not-a-url'],
		['http://hub.example.org', 'not-https'],
		['ftp://hub.example.org', 'not-https'],
		['https://me:secret@hub.example.org', 'has-credentials'],
		['https://me@hub.example.org', 'has-credentials'],
		['https://hub.example.org/graphql', 'has-path'],
		['https://hub.example.org/?x=1', 'has-path'],
		['https://hub.example.org?', 'has-path'],
		['https://hub.example.org#top', 'has-path'],
		['hub.example.org/#', 'has-path']
	] as const)('refuses %j as %s', (text, problem) => {
		expect(parseHubAddress(text)).toEqual({ ok: false, problem, message: addressMessages[problem] });
	});

	// This computer under another name, over http: the hub's own address is
	// named instead of asking for https.
	it.each([
		['http://localhost:8443', 'Use the hub\'s own address http://127.0.0.1:8443.'],
		['http://LOCALHOST:8443/', 'Use the hub\'s own address http://127.0.0.1:8443.'],
		['http://[::1]:9000', 'Use the hub\'s own address http://127.0.0.1:9000.'],
		['http://127.0.0.2:8443', 'Use the hub\'s own address http://127.0.0.1:8443.']
	])('refuses %j with the hub\'s own address', (text, message) => {
		expect(parseHubAddress(text)).toEqual({ ok: false, problem: 'not-https', message });
	});

	// Each wrong address is told what to type instead; one that parses is
	// saved as its origin.
	const port = 'Add the hub\'s port, for example http://127.0.0.1:8443.';
	it.each([
		// Another name of this computer, with and without scheme and port.
		['localhost:8443', { saved: 'https://localhost:8443' }],
		['127.0.0.1:8443', { saved: 'https://127.0.0.1:8443' }],
		['http://localhost:8443', { told: 'Use the hub\'s own address http://127.0.0.1:8443.' }],
		['http://[::1]:9000', { told: 'Use the hub\'s own address http://127.0.0.1:9000.' }],
		['http://localhost', { told: port }],
		['http://127.0.0.1', { told: port }],
		['http://127.0.0.1/', { told: port }],
		['127.0.0.1', { told: port }],
		['localhost', { told: port }],
		['https://127.0.0.1', { saved: 'https://127.0.0.1' }],
		// A port out of range, or 0.
		['http://127.0.0.1:99999', { told: 'Use a port from 1 to 65535, for example http://127.0.0.1:8443.' }],
		['http://127.0.0.1:0', { told: 'Use a port from 1 to 65535, for example http://127.0.0.1:8443.' }],
		['hub.example.org:70000', { told: 'Use a port from 1 to 65535, for example hub.example.org:8443.' }],
		// Typed without a scheme it would be read as https: a hub on this
		// computer's example has its http:// and its own address.
		['127.0.0.1:99999', { told: 'Use a port from 1 to 65535, for example http://127.0.0.1:8443.' }],
		['localhost:0', { told: 'Use a port from 1 to 65535, for example http://127.0.0.1:8443.' }],
		['[::1]:70000', { told: 'Use a port from 1 to 65535, for example http://127.0.0.1:8443.' }],
		['https://[::1]:65536', { told: 'Use a port from 1 to 65535, for example https://[::1]:8443.' }],
		['http://127.0.0.1:65535', { saved: 'http://127.0.0.1:65535' }],
		// Where a hub listens, not where it is reached.
		['http://0.0.0.0:8443', { told: '0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub\'s own address http://127.0.0.1:8443.' }],
		['0.0.0.0:9443', { told: '0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub\'s own address http://127.0.0.1:9443.' }],
		['http://[::]:8443', { told: '[::] is where a hub listens, not an address to reach it at. Use the hub\'s own address http://127.0.0.1:8443.' }],
		['https://0.0.0.0', { told: '0.0.0.0 is where a hub listens, not an address to reach it at. Type a host name, for example hub.example.com.' }],
		// The earlier rows.
		['http://hub.example.org', { told: addressMessages['not-https'] }],
		['https://me@hub.example.org', { told: addressMessages['has-credentials'] }],
		['https://hub.example.org/graphql', { told: addressMessages['has-path'] }],
		['', { told: addressMessages['not-a-url'] }],
		['https://', { told: addressMessages['not-a-url'] }],
		['hub.example.org:8443', { saved: 'https://hub.example.org:8443' }]
	] as const)('tells %j what to type instead', (text, expected) => {
		const parsed = parseHubAddress(text);
		if ('saved' in expected) expect(parsed.ok && parsed.address.origin).toBe(expected.saved);
		else expect(parsed.ok ? parsed.address.origin : parsed.message).toBe(expected.told);
	});

	// Where the desktop knows the port of the user's own hub, the examples
	// of this computer name it; an example for another host does not.
	it.each([
		['http://127.0.0.1', "Add the hub's port, for example http://127.0.0.1:9650."],
		['localhost', "Add the hub's port, for example http://127.0.0.1:9650."],
		['http://127.0.0.1:99999', 'Use a port from 1 to 65535, for example http://127.0.0.1:9650.'],
		['127.0.0.1:99999', 'Use a port from 1 to 65535, for example http://127.0.0.1:9650.'],
		['https://[::1]:65536', 'Use a port from 1 to 65535, for example https://[::1]:9650.'],
		['hub.example.org:70000', 'Use a port from 1 to 65535, for example hub.example.org:8443.'],
		['http://0.0.0.0', "0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:9650."],
		// The port beside 0.0.0.0 is where some hub listens; the own hub is
		// the one this computer has.
		['http://0.0.0.0:9443', "0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:9650."],
		['http://0.0.0.0:8443', "0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:9650."],
		['0.0.0.0:8443', "0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:9650."],
		['http://[::]:8443', "[::] is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:9650."],
		['https://0.0.0.0:9650', '0.0.0.0 is where a hub listens, not an address to reach it at. Type a host name, for example hub.example.com.'],
		['http://localhost:7000', "Use the hub's own address http://127.0.0.1:7000."]
	])('tells %j an example at the own hub\'s port', (text, told) => {
		const parsed = parseHubAddress(text, '9650');
		expect(parsed.ok ? parsed.address.origin : parsed.message).toBe(told);
	});

	it('names an example host when the text is no address', () => {
		expect(addressMessages['not-a-url']).toMatch(/^Type a host name, for example \S+\.$/);
	});
});

describe('page origin parse', () => {
	it.each([
		['https://hub.example.org', 'wss://hub.example.org/graphql'],
		['http://127.0.0.1:8443', 'ws://127.0.0.1:8443/graphql'],
		['http://localhost:8443', 'ws://localhost:8443/graphql'],
		['http://[::1]:8443', 'ws://[::1]:8443/graphql']
	])('serves the page from %s', (origin, socket) => {
		expect(parsePageOrigin(origin)?.socket).toBe(socket);
	});

	it.each(['http://hub.example.org', 'http://10.0.0.5:8443', 'file:///tmp/index.html', 'null'])(
		'refuses %s',
		(origin) => {
			expect(parsePageOrigin(origin)).toBeNull();
		}
	);
});
