import { describe, expect, it } from 'vitest';
import { qrModules } from '$lib/components/qr';
import { expiryWords, inviteFailure, inviteName, linkShown, listState, minutesAndSeconds, pathWords, secondsLeft } from './link-devices';

describe('devices on the link', () => {
	it('leaves the section out only for a hub without a link', () => {
		const cases = [
			{ answer: null, state: 'loading', shown: false },
			{ answer: { ok: true as const, data: [] }, state: 'listed', shown: true },
			{ answer: { ok: false as const, error: { code: 'UNAVAILABLE' as const, message: 'no link' } }, state: 'hidden', shown: false },
			{ answer: { ok: false as const, error: { code: 'INTERNAL' as const, message: 'x' } }, state: 'failed', shown: true },
			{ answer: { ok: false as const, error: { code: 'unreachable' as const, message: 'x' } }, state: 'failed', shown: true }
		];
		for (const c of cases) {
			expect(listState(c.answer)).toBe(c.state);
			expect(linkShown(listState(c.answer))).toBe(c.shown);
		}
	});

	it('words the path and the expiry', () => {
		expect(pathWords({ path: 'DIRECT', relay: null })).toBe('Direct');
		expect(pathWords({ path: 'RELAYED', relay: null })).toBe('Relayed');
		expect(pathWords({ path: 'RELAYED', relay: 'fra' })).toBe('Relayed through fra');
		expect(pathWords({ path: 'NONE', relay: 'fra' })).toBe('Not yet connected');
		expect(expiryWords(null)).toBe('No expiry');
		expect(expiryWords('2027-05-30T14:05:00+00:00', 'en-GB')).toMatch(/30 May 2027.*\d{2}:\d{2}/);
	});

	it('checks the trimmed name and maps the failures', () => {
		expect(inviteName('  desk  ')).toBe('desk');
		expect(inviteName('   ')).toBeNull();
		expect(inviteName('😀'.repeat(64))).toBe('😀'.repeat(64));
		expect(inviteName('n'.repeat(65))).toBeNull();
		expect(inviteFailure({ code: 'VALIDATION', message: '' })).toBe('Use 1 to 64 visible characters for the name.');
		expect(inviteFailure({ code: 'UNAUTHENTICATED', message: '' })).toBe('Sign in again to invite a device.');
		expect(inviteFailure({ code: 'unreachable', message: '' })).toBe('The hub did not answer. Retry.');
		const off = 'This hub has no device link (PELKO_LINK_CONTROL is not set).';
		expect(inviteFailure({ code: 'UNAVAILABLE', message: off })).toBe(off);
		expect(inviteFailure({ code: 'UNAVAILABLE', message: '' })).toBe("Can't make an invite. Retry.");
		expect(inviteFailure({ code: 'INTERNAL', message: 'x' })).toBe("Can't make an invite. Retry.");
	});

	it('counts the seconds left up and never below zero', () => {
		const at = Date.parse('2026-12-28T10:15:00Z');
		expect(secondsLeft('2026-12-28T10:15:00Z', at - 900_000)).toBe(900);
		expect(secondsLeft('2026-12-28T10:15:00Z', at - 1)).toBe(1);
		expect(secondsLeft('2026-12-28T10:15:00Z', at + 5_000)).toBe(0);
		expect(minutesAndSeconds(900)).toBe('15:00');
		expect(minutesAndSeconds(5)).toBe('0:05');
	});

	it('draws a QR code with its quiet zone, and nothing for a text too long', () => {
		// Version 5 at level M holds 84 bytes (37 modules), version 6 106 (41).
		const drawn = qrModules('x'.repeat(84));
		expect(drawn!.side).toBe(37 + 8);
		expect(qrModules('x'.repeat(85))!.side).toBe(41 + 8);
		expect(drawn!.path.startsWith('M4 4h1v1h-1z')).toBe(true); // the finder's corner
		expect(qrModules('x'.repeat(3000))).toBeNull();
	});
});
