import { describe, expect, it } from 'vitest';
import { ageText, timeSince } from './age';
import { callCommand, capabilities } from './capabilities';
import { preferenceAttributes, readNavCollapsed, readPreferences, type Storage } from './preferences';
import { isBareRoute, isCurrent, routeOf } from './route';

const storage = (items: Record<string, string>): Storage => ({
	getItem: (key) => items[key] ?? null,
	setItem: () => {}
});
const broken: Storage = {
	getItem: () => {
		throw new Error('denied');
	},
	setItem: () => {
		throw new Error('denied');
	}
};

describe('preferences', () => {
	it.each([
		['nothing stored', {}, { 'data-theme': 'dark', 'data-palette': 'graphite', 'data-motion': null, 'data-font-ui': 'ibm-plex-sans', 'data-font-mono': 'ibm-plex-mono' }],
		['an unknown theme', { 'pelko.theme': 'neon' }, { 'data-theme': 'dark' }],
		['the light theme', { 'pelko.theme': 'light' }, { 'data-theme': 'light' }],
		['motion left to the system', { 'pelko.motion': 'system' }, { 'data-motion': null }],
		['reduced motion', { 'pelko.motion': 'reduce' }, { 'data-motion': 'reduce' }],
		['the nord palette', { 'pelko.palette': 'nord' }, { 'data-palette': 'nord' }],
		['the dyslexic faces', { 'pelko.typeface.ui': 'opendyslexic', 'pelko.typeface.mono': 'opendyslexic' }, { 'data-font-ui': 'opendyslexic', 'data-font-mono': 'opendyslexic' }]
	])('applies %s', (_, items, attributes) => {
		expect(preferenceAttributes(readPreferences(storage(items)))).toMatchObject(attributes);
	});

	it('gives the defaults when local storage cannot be read', () => {
		expect(readPreferences(broken)).toEqual(readPreferences(storage({})));
		expect(readNavCollapsed(broken)).toBe(false);
	});

	it.each([
		['true', true],
		['false', false],
		['yes', false]
	])('reads the navigation stored as %s', (value, collapsed) => {
		expect(readNavCollapsed(storage({ 'pelko.nav.collapsed': value }))).toBe(collapsed);
	});
});

describe('routes', () => {
	it.each([
		['', '/'],
		['/devices', '/devices'],
		['/devices/a%20b', '/devices/a b'],
		['/devices/100%25', '/devices/100%25'],
		['/devices/%E0%A4%A', '/devices/%E0%A4%A']
	])('reads %j as %j', (path, route) => {
		expect(routeOf(path)).toBe(route);
	});

	it.each([
		['/sign-in', true],
		['/sign-in/x', true],
		['/welcome/join', true],
		['/sign-inside', false],
		['/devices', false]
	])('%s is bare: %s', (path, bare) => {
		expect(isBareRoute(path)).toBe(bare);
	});

	it.each([
		['/devices', '/devices', true],
		['/devices/42', '/devices', true],
		['/devicesx', '/devices', false]
	])('%s marks the link to %s: %s', (path, target, current) => {
		expect(isCurrent(path, target)).toBe(current);
	});
});

describe('time since', () => {
	const m = 60_000;
	it.each([
		[0, 'just now'],
		[59_999, 'just now'],
		[m, '1 minute ago'],
		[59 * m, '59 minutes ago'],
		[60 * m, '1 hour ago'],
		[23 * 60 * m + 59 * m, '23 hours ago'],
		[24 * 60 * m, '1 day ago'],
		[72 * 60 * m, '3 days ago']
	])('%i ms reads %s', (span, text) => {
		expect(timeSince(1_000_000_000, 1_000_000_000 + span)).toBe(text);
	});

	it('has no age before the first contact', () => {
		expect(ageText(null, 5)).toBe('No data yet');
		expect(ageText(0, 2 * 60_000)).toBe('Data from 2 minutes ago');
	});
});

describe('capabilities', () => {
	const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15';
	it('are all off in an ordinary browser, even on a Mac', () => {
		expect(Object.values(capabilities(false, mac)).every((on) => on === false)).toBe(true);
	});
	it.each([
		[mac, true],
		['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', false],
		['Mozilla/5.0 (X11; Linux x86_64)', false]
	])('in the desktop on %s give the Mac-only ones: %s', (agent, on) => {
		const set = capabilities(true, agent);
		expect([set.systemSettings, set.overlayTitleBar]).toEqual([on, on]);
		expect(set.popOut).toBe(false);
		expect(set.keyStore).toBe(true);
	});

	it('answers a command outside the desktop with not-desktop', async () => {
		expect(await callCommand(null, 'access_token_read', { origin: 'x' })).toMatchObject({ ok: false, error: { code: 'not-desktop' } });
	});

	it.each([
		[{ code: 'denied', message: 'no' }, 'denied'],
		[{ code: 'odd', message: 'no' }, 'failed'],
		['a string', 'failed']
	])('reads the command failure %j as %s', async (failure, code) => {
		const bridge = { invoke: async () => Promise.reject(failure) };
		expect(await callCommand(bridge, 'x', {}, ['denied'])).toMatchObject({ ok: false, error: { code } });
	});
});
