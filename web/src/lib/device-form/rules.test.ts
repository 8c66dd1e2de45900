import { describe, expect, it } from 'vitest';
import type { ConnectionTestResult } from '$lib/operations/types';
import { creationInput, firstProblem, maskTestError, newDevice, remoteOutcome, seenWords, siteSuggestion, sshOutcome, testRequest, thisComputerDevice, thisComputerSshHint, validate, type FormValues } from './rules';

const sites = [{ id: 's1', name: 'Office', subnet: '10.0.0.0/24' }];
function form(change: (v: FormValues) => void = () => {}, withSites = sites): FormValues {
	const v = newDevice(withSites);
	v.name = 'nas';
	v.host = 'nas.lan';
	change(v);
	return v;
}

describe('device form rules', () => {
	it.each([
		['an empty name', (v: FormValues) => (v.name = '  '), 'name', 'Enter a name.'],
		['an empty host', (v: FormValues) => (v.host = ''), 'host', 'Enter a host name or IP address.'],
		['an octet over 255', (v: FormValues) => (v.host = '10.0.0.256'), 'host', 'Enter a valid host name or IP address.'],
		['a leading zero', (v: FormValues) => (v.host = '10.0.0.01'), 'host', 'Enter a valid host name or IP address.'],
		['an all-digit last label', (v: FormValues) => (v.host = 'host.123'), 'host', 'Enter a valid host name or IP address.'],
		['a label with an outer hyphen', (v: FormValues) => (v.host = '-nas.lan'), 'host', 'Enter a valid host name or IP address.'],
		['mixed MAC separators', (v: FormValues) => (v.macAddress = 'aa:bb-cc:dd:ee:ff'), 'macAddress', 'Enter six pairs of hex digits, such as aa:bb:cc:dd:ee:ff.'],
		['five MAC pairs', (v: FormValues) => (v.macAddress = 'aa:bb:cc:dd:ee'), 'macAddress', 'Enter six pairs of hex digits, such as aa:bb:cc:dd:ee:ff.'],
		['an SSH port of 0', (v: FormValues) => Object.assign(v.ssh, { enabled: true, port: '0', username: 'root' }), 'ssh.port', 'Enter a port from 1 to 65535.'],
		['an SSH port over 65535', (v: FormValues) => Object.assign(v.ssh, { enabled: true, port: '65536', username: 'root' }), 'ssh.port', 'Enter a port from 1 to 65535.'],
		['no SSH user', (v: FormValues) => Object.assign(v.ssh, { enabled: true }), 'ssh.username', 'Enter the SSH user name.'],
		[
			'a key without its marker line',
			(v: FormValues) => {
				Object.assign(v.ssh, { enabled: true, username: 'root', auth: 'PRIVATE_KEY' });
				v.privateKey = 'ssh-ed25519 AAAA… me@host';
			},
			'privateKey',
			'Not a private key: no "-----BEGIN ... PRIVATE KEY-----" line.'
		],
		['no RDP user', (v: FormValues) => Object.assign(v.rdp, { enabled: true }), 'rdp.username', 'Enter the RDP user name.'],
		['a VNC port with letters', (v: FormValues) => Object.assign(v.vnc, { enabled: true, port: '59a0' }), 'vnc.port', 'Enter a port from 1 to 65535.'],
		['a session limit of 0', (v: FormValues) => (v.sessionLimit = '0'), 'sessionLimit', 'Use a whole number from 1 to 100.'],
		['a session limit of 101', (v: FormValues) => (v.sessionLimit = '101'), 'sessionLimit', 'Use a whole number from 1 to 100.'],
		['a subnet not at its first address', (v: FormValues) => Object.assign(v, { siteId: null, siteName: 'Lab', siteSubnet: '10.10.0.1/24' }), 'site.subnet', 'Use the first address of the subnet.'],
		['an IPv4 prefix over 32', (v: FormValues) => Object.assign(v, { siteId: null, siteName: 'Lab', siteSubnet: '10.10.0.0/33' }), 'site.subnet', 'Enter a prefix length up to 32.'],
		['an IPv6 prefix over 128', (v: FormValues) => Object.assign(v, { siteId: null, siteName: 'Lab', siteSubnet: 'fd00::/129' }), 'site.subnet', 'Enter a prefix length up to 128.'],
		['an IPv6 subnet with host bits', (v: FormValues) => Object.assign(v, { siteId: null, siteName: 'Lab', siteSubnet: 'fd00::1/64' }), 'site.subnet', 'Use the first address of the subnet.'],
		['a subnet without a prefix', (v: FormValues) => Object.assign(v, { siteId: null, siteName: 'Lab', siteSubnet: '10.10.0.0' }), 'site.subnet', 'Enter a subnet such as 10.10.0.0/24.'],
		['a new site without a name', (v: FormValues) => Object.assign(v, { siteId: null, siteSubnet: '10.10.0.0/24' }), 'site.name', 'Enter a site name.']
	])('refuses %s', (_, change, field, message) => {
		expect(validate(form(change))).toEqual({ [field]: message });
	});

	it.each([
		['an IPv4 host', (v: FormValues) => (v.host = '198.51.100.7')],
		['an IPv6 host in brackets', (v: FormValues) => (v.host = '[fd00::7]')],
		['an upper-case hyphenated MAC', (v: FormValues) => (v.macAddress = 'AA-BB-CC-DD-EE-0F')],
		['a private key with its marker', (v: FormValues) => {
			Object.assign(v.ssh, { enabled: true, username: 'root', auth: 'PRIVATE_KEY' });
			v.privateKey = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n';
		}],
		['a disabled protocol with a bad port', (v: FormValues) => (v.rdp.port = 'x')],
		['a session limit of 100', (v: FormValues) => (v.sessionLimit = '100')]
	])('accepts %s', (_, change) => {
		expect(validate(form(change))).toEqual({});
	});

	it('focuses the first problem in the form order', () => {
		expect(firstProblem(validate(form((v) => Object.assign(v, { name: '', macAddress: 'x', host: '' }))))).toBe('name');
		expect(firstProblem(validate(form((v) => Object.assign(v, { macAddress: 'x', sessionLimit: '0' }))))).toBe('macAddress');
	});

	it.each([
		['100.100.1.2', { name: 'VPN', subnet: '100.64.0.0/10' }],
		['198.51.100.7', { name: 'Local network', subnet: '198.51.100.0/24' }],
		['100.128.0.1', { name: 'Local network', subnet: '100.128.0.0/24' }],
		['nas.lan', { name: '', subnet: '' }]
	])('suggests a site for %s', (host, suggestion) => {
		expect(siteSuggestion(host)).toEqual(suggestion);
	});
});

describe('creation input', () => {
	it('sends only what the operator set, in the hub forms', () => {
		const input = creationInput(
			form((v) => {
				v.host = ' [fd00::7] ';
				v.tags = [' a ', '', 'a', 'b'];
				v.macAddress = 'AA-BB-CC-DD-EE-0F';
				v.metricsSource = 'AGENT';
			}),
			's1',
			true
		);
		expect(input).toEqual({ siteId: 's1', name: 'nas', host: 'fd00::7', kind: 'server', os: 'OTHER', tags: ['a', 'b'], macAddress: 'aa:bb:cc:dd:ee:0f', addDefaultCheck: true });
	});

	it.each([
		['a VPN host with SSH', '100.101.102.103', true, true, false],
		['a VPN host with SSH before the hub creates checks', '100.101.102.103', true, false, true],
		['a VPN host without SSH', '100.101.102.103', false, true, true],
		['a local host with SSH', '198.51.100.7', true, true, true]
	])('asks the default check for %s: %s', (_, host, ssh, canCreateChecks, defaultCheck) => {
		const v = form((v) => Object.assign(v, { host, ssh: { enabled: ssh, port: '2222', username: 'me', auth: 'PASSWORD' } }));
		expect(creationInput(v, 's1', canCreateChecks).addDefaultCheck).toBe(defaultCheck);
	});

	it('sends the protocols, switches and limit that differ from the defaults', () => {
		const input = creationInput(
			form((v) => {
				Object.assign(v.rdp, { enabled: true, username: 'ada', port: 'bad' });
				Object.assign(v.vnc, { enabled: true });
				v.transfer.paste = false;
				v.sessionLimit = '3';
				v.metricsSource = 'SSH';
			}),
			's1',
			true
		);
		expect(input).toMatchObject({
			rdp: { enabled: true, port: 3389, username: 'ada', domain: null, security: 'NLA', ignoreCertificate: false, resizeMethod: 'DISPLAY_UPDATE', audioOut: true, microphone: false, sharedDrive: false },
			vnc: { enabled: true, port: 5900, username: null },
			transfer: { upload: true, download: true, copy: true, paste: false },
			sessionLimit: 3,
			metricsSource: 'SSH'
		});
	});
});

describe('connection tests', () => {
	it.each([
		['SSH without a credential', (v: FormValues) => Object.assign(v.ssh, { enabled: true, username: 'root' }), 'SSH', false, false],
		['SSH with a password', (v: FormValues) => {
			Object.assign(v.ssh, { enabled: true, username: 'root' });
			v.sshPassword = 'pw';
		}, 'SSH', true, true],
		['VNC', (v: FormValues) => Object.assign(v.vnc, { enabled: true }), 'VNC', true, false]
	] as const)('sends %s', (_, change, protocol, remote, typed) => {
		const request = testRequest(form(change), protocol);
		expect([request.remote, request.typedCredential]).toEqual([remote, typed]);
	});

	it('sends typed credentials in the shapes the stored ones take', () => {
		const ssh = testRequest(form((v) => (Object.assign(v.ssh, { enabled: true, username: 'root', auth: 'PRIVATE_KEY' }), (v.privateKey = 'k'))), 'SSH');
		expect(ssh.input.credential).toEqual({ privateKey: { key: 'k' } });
		expect(ssh.input).not.toHaveProperty('password');
		const vnc = testRequest(form((v) => (Object.assign(v.vnc, { enabled: true }), (v.vncPassword = 'pw'))), 'VNC');
		expect(vnc.input.password).toEqual({ password: 'pw' });
	});

	it.each([
		[{ code: 'VALIDATION', message: 'Password "pw" refused.', fields: [{ field: 'password', message: 'pw' }] }, true, { code: 'VALIDATION', message: 'The hub could not run the connection test.', fields: [{ field: 'password', message: 'The hub could not run the connection test.' }] }],
		[{ code: 'INTERNAL', message: 'pw leaked' }, true, { code: 'INTERNAL', message: 'The hub could not run the connection test.' }],
		[{ code: 'unreachable', message: 'The hub did not answer. Check the VPN client.' }, true, { code: 'unreachable', message: 'The hub did not answer. Check the VPN client.' }],
		[{ code: 'INTERNAL', message: 'Boom.' }, false, { code: 'INTERNAL', message: 'Boom.' }]
	] as const)('masks %j when a credential was typed: %s', (error, typed, shown) => {
		expect(maskTestError(error as never, typed)).toEqual(shown);
	});

	const key = { algorithm: 'ssh-ed25519', fingerprintSha256: 'ab'.repeat(32), firstSeenAt: '2026-01-01T00:00:00Z' };
	const result = (extra: Partial<ConnectionTestResult>): ConnectionTestResult => ({ reachable: true, authenticated: null, hostKey: null, hostKeyChanged: false, message: null, ...extra });
	it.each([
		['no answer', result({ reachable: false }), null, false, 'The device did not answer.', undefined],
		['a changed key', result({ hostKey: key, hostKeyChanged: true }), 'cd'.repeat(32), true, 'The host key changed. Do not trust this device until you check it.', undefined],
		['a new key on an unsaved device', result({ hostKey: key }), null, false, 'New host key. Check the fingerprint before you trust it.', 'Save the device, then test again to accept this key.'],
		['a new key on a saved device', result({ hostKey: key }), null, true, 'New host key. Check the fingerprint before you trust it.', 'Accept'],
		['a refused credential', result({ hostKey: key, authenticated: false }), key.fingerprintSha256, true, 'The device refused the credential.', undefined],
		['an accepted key', result({ hostKey: key, authenticated: true }), key.fingerprintSha256, true, 'Connected. Credential accepted.', undefined]
	])('reads an SSH test with %s', (_, r, accepted, saved, line, offer) => {
		const outcome = sshOutcome(r, accepted, saved);
		expect(outcome.line).toBe(line);
		expect(outcome.offer).toBe(offer);
	});

	it('shows the fingerprint as upper-case pairs', () => {
		expect(sshOutcome(result({ hostKey: key }), null, false).hostKey?.fingerprint).toBe(Array(32).fill('AB').join(':'));
	});

	it('says when a new key was first seen as a date a person reads, not the hub\'s timestamp', () => {
		// The hub's own form, with microseconds and an offset; noon keeps the day in every zone.
		const seen = sshOutcome(result({ hostKey: { ...key, firstSeenAt: '2026-12-30T12:06:59.576434+00:00' } }), null, true).hostKey?.firstSeen ?? '';
		expect(seen).not.toMatch(/\d{4}-\d\d-\d\dT|\+00:00/);
		expect(seen).toMatch(/Dec 30, 2026|30 Dec 2026/);
		expect(seenWords('2026-12-30T12:06:59.576434+00:00', 'en-GB')).toMatch(/^30 Dec 2026, \d\d:\d\d$/);
		expect(seenWords('not a time')).toBe('not a time');
	});

	it.each([
		['a changed certificate', result({ certificateChanged: true }), 'The server certificate changed. Do not trust this device until you check it.'],
		['a new certificate', result({ serverCertificate: { fingerprintSha256: 'ab'.repeat(32), subject: 'CN=pc', notAfter: '2027-05-01T00:00:00Z', firstSeenAt: 'x' }, certificateMatched: false }), 'New server certificate. Check the fingerprint before you trust it.'],
		['an answer', result({ certificateMatched: true }), 'The device answered. Pelko signs in when a session starts.']
	])('reads an RDP test with %s', (_, r, line) => {
		expect(remoteOutcome(r, 'RDP', false).line).toBe(line);
	});
});

describe('this computer in the form', () => {
	const machine = { name: 'workbench', user: 'alice', os: 'LINUX' as const, vpnAddress: '100.64.7.7', sshListening: true };

	it('fills its name, VPN address, kind, system and SSH, and a VPN site when there is none', () => {
		const v = thisComputerDevice([], machine);
		expect([v.name, v.host, v.kind, v.os, v.ssh, v.siteName, v.siteSubnet]).toEqual([
			'workbench',
			'100.64.7.7',
			'workstation',
			'LINUX',
			{ enabled: true, port: '22', username: 'alice', auth: 'PASSWORD' },
			'VPN',
			'100.64.0.0/10'
		]);
		expect(thisComputerDevice(sites, { ...machine, sshListening: false }).ssh.enabled).toBe(false);
	});

	it.each([
		['MACOS', false, 'SSH is off: it did not answer on this Mac. Turn on Remote Login.', true],
		['MACOS', true, 'Adding this Mac? SSH needs Remote Login on.', false],
		['LINUX', false, 'SSH is off: it did not answer on this computer. Start its SSH server.', false],
		['LINUX', true, 'Adding this computer? SSH needs its SSH server on.', false]
	] as const)('on %s with SSH listening %s says so', (os, sshListening, line, settings) => {
		expect(thisComputerSshHint({ ...machine, os, sshListening })).toEqual({ line, settings });
	});
});
