import { describe, expect, it } from 'vitest';
import { connectActions, durationText, endReasonWord, isDeviceId, readScreenAddress, writeScreenAddress, type ConnectDevice } from './screen';

describe('the device screen address', () => {
	it.each([
		['0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0', true],
		['0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0', true],
		['not-a-uuid', false],
		['0f1e2d3c4b5a697887 96a5b4c3d2e1f0', false],
		['0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0x', false]
	])('%s is a device id: %s', (id, ok) => {
		expect(isDeviceId(id)).toBe(ok);
	});

	it.each([
		['', { tab: 'overview', section: null, range: 'HOUR' }, ''],
		['?range=week', { tab: 'overview', section: null, range: 'WEEK' }, '?range=week'],
		['?range=hour', { tab: 'overview', section: null, range: 'HOUR' }, ''],
		['?range=year', { tab: 'overview', section: null, range: 'HOUR' }, ''],
		['?tab=settings&section=dns', { tab: 'settings', section: null, range: 'HOUR' }, '?tab=settings'],
		['?tab=settings&section=rdp', { tab: 'settings', section: 'rdp', range: 'HOUR' }, '?tab=settings&section=rdp'],
		['?tab=logs&range=week', { tab: 'logs', section: null, range: 'HOUR' }, '?tab=logs'],
		['?tab=sessions&section=ssh', { tab: 'sessions', section: null, range: 'HOUR' }, '?tab=sessions'],
		['?tab=files', { tab: 'overview', section: null, range: 'HOUR' }, '']
	])('%s reads as %j and is written %s', (query, address, written) => {
		const read = readScreenAddress(new URLSearchParams(query));
		expect(read).toEqual(address);
		expect(writeScreenAddress(read)).toBe(written);
	});
});

describe('the connect actions', () => {
	const key = { fingerprintSha256: 'ab'.repeat(32) };
	const device = (ssh: [boolean, boolean], rdp: boolean, vnc: boolean): ConnectDevice => ({
		name: 'nas',
		ssh: { enabled: ssh[0], hostKey: ssh[1] ? key : null },
		rdp: { enabled: rdp },
		vnc: { enabled: vnc }
	});
	it.each([
		[device([true, true], false, false), 'SSH to nas', ['Set up RDP']],
		[device([true, false], false, false), 'Test SSH', ['Set up RDP']],
		[device([false, false], false, false), 'Set up SSH', ['Set up RDP']],
		[device([true, false], true, false), 'RDP to nas', ['Test SSH']],
		[device([false, false], false, true), 'VNC to nas', ['Set up SSH', 'Set up RDP']],
		[device([true, true], true, true), 'SSH to nas', ['RDP to nas', 'VNC to nas']]
	])('%j leads with %s', (d, main, more) => {
		const actions = connectActions(d);
		expect(actions.main.label).toBe(main);
		expect(actions.more.map((a) => a.label)).toEqual(more);
	});

	it('the test mode is spoken in full', () => {
		expect(connectActions(device([true, false], false, false)).main.spoken).toBe('Test the SSH connection');
	});
});

describe('the session history', () => {
	const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
	it.each([
		[0, 59, '59 s'],
		[0, 60, '1 min 0 s'],
		[0, 3599, '59 min 59 s'],
		[0, 3600, '1 h 0 min'],
		[0, 7 * 3600 + 125, '7 h 2 min']
	])('from %i to %i s lasts %s', (a, b, text) => {
		expect(durationText(at(a), at(b), 0)).toBe(text);
	});

	it('an open session counts to now', () => {
		expect(durationText(at(0), null, Date.parse(at(90)))).toBe('1 min 30 s');
	});

	it.each([
		['OPERATOR', 'Closed by the operator'],
		['SERVER_CERTIFICATE_MISMATCH', 'Certificate changed'],
		[null, '—']
	])('%s reads %s', (reason, word) => {
		expect(endReasonWord(reason)).toBe(word);
	});
});
