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
		['http://127.0.0.2:8443', 'Use the hub\'s own address http://127.0.0.1:8443.'],
		['http://localhost', 'Use the hub\'s own address http://127.0.0.1.']
	])('refuses %j with the hub\'s own address', (text, message) => {
		expect(parseHubAddress(text)).toEqual({ ok: false, problem: 'not-https', message });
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
