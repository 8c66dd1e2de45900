import { describe, expect, it } from 'vitest';
import { fingerprintHex, fingerprintOpenSsh, fingerprintPairs, sameFingerprint } from './fingerprint';

const hex = '11891890e68a82586ec14a81abe55717c6d014f782677203f94fc8210ef01e19';
const ssh = 'SHA256:EYkYkOaKglhuwUqBq+VXF8bQFPeCZ3ID+U/IIQ7wHhk';
// A certificate's, as the hub stores and gives it.
const colons = (hex.match(/../g) ?? []).join(':');

describe('fingerprints', () => {
	it.each([
		[hex, hex],
		[hex.toUpperCase(), hex],
		[ssh, hex],
		[`${ssh}=`, hex],
		[colons, hex],
		[colons.toUpperCase(), hex],
		[`${colons}:`, null],
		[colons.slice(3), null],
		['SHA256:short', null],
		['ab'.repeat(31), null],
		['', null]
	])('%s reads as %s', (value, read) => {
		expect(fingerprintHex(value)).toBe(read);
	});

	it('shows upper-case pairs, and the two forms of one key are the same key', () => {
		expect(fingerprintPairs(ssh)).toBe('11:89:18:90:E6:8A:82:58:6E:C1:4A:81:AB:E5:57:17:C6:D0:14:F7:82:67:72:03:F9:4F:C8:21:0E:F0:1E:19');
		expect(fingerprintPairs('not one')).toBe('not one');
		expect(fingerprintPairs(colons)).toBe(fingerprintPairs(ssh));
		expect(sameFingerprint(ssh, hex)).toBe(true);
		expect(sameFingerprint(colons, hex)).toBe(true);
		expect(sameFingerprint(ssh, 'ab'.repeat(32))).toBe(false);
		expect(sameFingerprint(null, hex)).toBe(false);
	});

	it.each([
		[hex, ssh],
		[hex.toUpperCase(), ssh],
		[ssh, ssh],
		['00'.repeat(32), 'SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'],
		['not one', null]
	])("%s shows in OpenSSH's form as %s", (value, shown) => {
		expect(fingerprintOpenSsh(value)).toBe(shown);
	});
});
