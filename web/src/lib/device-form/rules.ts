// The device form's values, rules, site suggestion and the inputs it sends.
import type { ApiError } from '$lib/hub/errors';
import { fingerprintOpenSsh, fingerprintPairs, sameFingerprint } from '$lib/hub/fingerprint';
import type { ConnectionTestResult, DeviceOs, Site } from '$lib/operations/types';
import type { ThisMachine } from '$lib/devices/this-machine';

export interface FormValues {
	name: string;
	host: string;
	kind: string;
	os: DeviceOs;
	tags: string[];
	siteId: string | null; // null: a new site
	siteName: string;
	siteSubnet: string;
	ssh: { enabled: boolean; port: string; username: string; auth: 'PASSWORD' | 'PRIVATE_KEY' };
	sshPassword: string;
	privateKey: string;
	passphrase: string;
	rdp: {
		enabled: boolean;
		port: string;
		username: string;
		domain: string;
		security: 'ANY' | 'NLA' | 'NLA_EXT' | 'TLS' | 'VMCONNECT' | 'RDP';
		ignoreCertificate: boolean;
		resizeMethod: 'DISPLAY_UPDATE' | 'RECONNECT';
		audioOut: boolean;
		microphone: boolean;
		sharedDrive: boolean;
	};
	rdpPassword: string;
	vnc: { enabled: boolean; port: string; username: string };
	vncPassword: string;
	transfer: { upload: boolean; download: boolean; copy: boolean; paste: boolean };
	macAddress: string;
	metricsSource: 'NONE' | 'SSH' | 'AGENT';
	sessionLimit: string;
}

// Beside VNC while it is on: the hub reports every VNC setting as
// unencrypted, since its VNC has no TLS.
export const vncWarning = 'VNC is not encrypted. Use it only over the VPN; prefer RDP or SSH.';

export const kindSuggestions = ['server', 'router', 'switch', 'workstation', 'laptop', 'printer'];

export function newDevice(sites: Site[]): FormValues {
	return {
		name: '',
		host: '',
		kind: 'server',
		os: 'OTHER',
		tags: [],
		siteId: sites[0]?.id ?? null,
		siteName: '',
		siteSubnet: '',
		ssh: { enabled: false, port: '22', username: '', auth: 'PASSWORD' },
		sshPassword: '',
		privateKey: '',
		passphrase: '',
		rdp: {
			enabled: false,
			port: '3389',
			username: '',
			domain: '',
			security: 'NLA',
			ignoreCertificate: false,
			resizeMethod: 'DISPLAY_UPDATE',
			audioOut: true,
			microphone: false,
			sharedDrive: false
		},
		rdpPassword: '',
		vnc: { enabled: false, port: '5900', username: '' },
		vncPassword: '',
		transfer: { upload: true, download: true, copy: true, paste: true },
		macAddress: '',
		metricsSource: 'NONE',
		sessionLimit: ''
	};
}

// The form filled for the computer this app runs on.
export function thisComputerDevice(sites: Site[], machine: ThisMachine): FormValues {
	const v = newDevice(sites);
	v.name = machine.name;
	v.host = machine.vpnAddress ?? '';
	v.kind = 'workstation';
	v.os = machine.os;
	v.ssh = { enabled: machine.sshListening, port: '22', username: machine.user, auth: 'PASSWORD' };
	if (v.siteId === null) {
		const s = siteSuggestion(v.host);
		v.siteName = s.name;
		v.siteSubnet = s.subnet;
	}
	return v;
}

// What the SSH section says when this computer is added; on a Mac a button
// opens the Sharing settings where Remote Login is.
export function thisComputerSshHint(machine: ThisMachine): { line: string; settings: boolean } {
	const mac = machine.os === 'MACOS';
	if (!machine.sshListening) {
		return mac
			? { line: 'SSH is off: it did not answer on this Mac. Turn on Remote Login.', settings: true }
			: { line: 'SSH is off: it did not answer on this computer. Start its SSH server.', settings: false };
	}
	return { line: mac ? 'Adding this Mac? SSH needs Remote Login on.' : 'Adding this computer? SSH needs its SSH server on.', settings: false };
}

const octet = '(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])';
const ipv4 = new RegExp(`^${octet}(\\.${octet}){3}$`);

export const isIpv4 = (text: string) => ipv4.test(text);

export function isIpv6(text: string): boolean {
	const bare = text.startsWith('[') && text.endsWith(']') ? text.slice(1, -1) : text;
	if (!bare.includes(':') || !/^[0-9a-fA-F:.]+$/.test(bare)) return false;
	try {
		return new URL(`http://[${bare}]/`).hostname !== '';
	} catch {
		return false;
	}
}

export function isDnsName(text: string): boolean {
	if (text.length === 0 || text.length > 253) return false;
	const labels = text.replace(/\.$/, '').split('.');
	if (!labels.every((l) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(l))) return false;
	return !/^[0-9]+$/.test(labels[labels.length - 1]!);
}

export const unbracketed = (host: string) => (host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host);

export const validPort = (text: string) => /^[0-9]{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;

const pemMarker = /^-----BEGIN ([A-Z0-9 ]* )?PRIVATE KEY-----$/m;

function ipv4Number(text: string): number {
	return text.split('.').reduce((n, o) => n * 256 + Number(o), 0);
}

export function inVpnRange(host: string): boolean {
	return isIpv4(host) && ipv4Number(host) >>> 22 === ipv4Number('100.64.0.0') >>> 22;
}

// The new site the form proposes for a host.
export function siteSuggestion(host: string): { name: string; subnet: string } {
	const h = host.trim();
	if (inVpnRange(h)) return { name: 'VPN', subnet: '100.64.0.0/10' };
	if (isIpv4(h)) return { name: 'Local network', subnet: `${h.split('.').slice(0, 3).join('.')}.0/24` };
	return { name: '', subnet: '' };
}

function subnetProblem(text: string): string | undefined {
	const match = /^([^/]+)\/([0-9]{1,3})$/.exec(text.trim());
	if (!match) return 'Enter a subnet such as 10.10.0.0/24.';
	const [, address, prefixText] = match as unknown as [string, string, string];
	const prefix = Number(prefixText);
	if (isIpv4(address)) {
		if (prefix > 32) return 'Enter a prefix length up to 32.';
		const n = ipv4Number(address);
		const host = prefix === 0 ? n : n & (2 ** (32 - prefix) - 1);
		return prefix < 32 && host !== 0 ? 'Use the first address of the subnet.' : undefined;
	}
	if (isIpv6(address)) {
		if (prefix > 128) return 'Enter a prefix length up to 128.';
		const expanded = expandIpv6(address);
		if (!expanded) return 'Enter a subnet such as 10.10.0.0/24.';
		const bits = expanded.map((g) => g.toString(2).padStart(16, '0')).join('');
		return bits.slice(prefix).includes('1') ? 'Use the first address of the subnet.' : undefined;
	}
	return 'Enter a subnet such as 10.10.0.0/24.';
}

function expandIpv6(address: string): number[] | null {
	let host: string;
	try {
		host = new URL(`http://[${address}]/`).hostname.slice(1, -1);
	} catch {
		return null;
	}
	const [head, tail] = host.includes('::') ? host.split('::') : [host, undefined];
	const part = (s: string | undefined) => (s ? s.split(':').map((g) => parseInt(g, 16)) : []);
	const a = part(head);
	const b = part(tail);
	return [...a, ...Array(8 - a.length - b.length).fill(0), ...b];
}

export type Problems = Record<string, string>;

// The fields in the order the first problem gets the focus.
export const focusOrder = ['name', 'host', 'site.name', 'site.subnet', 'siteId', 'macAddress', 'ssh.port', 'ssh.username', 'privateKey', 'rdp.port', 'rdp.username', 'vnc.port', 'sessionLimit'];

export function validate(v: FormValues, { creating = true, skipName = false } = {}): Problems {
	const p: Problems = {};
	if (!skipName && v.name.trim() === '') p.name = 'Enter a name.';
	const host = v.host.trim();
	if (host === '') p.host = 'Enter a host name or IP address.';
	else if (!isIpv4(host) && !isIpv6(host) && !isDnsName(host)) p.host = 'Enter a valid host name or IP address.';
	if (v.siteId === null) {
		if (v.siteName.trim() === '') p['site.name'] = 'Enter a site name.';
		const subnet = subnetProblem(v.siteSubnet);
		if (subnet) p['site.subnet'] = subnet;
	}
	if (v.macAddress.trim() !== '' && !/^[0-9a-fA-F]{2}([:-])[0-9a-fA-F]{2}(\1[0-9a-fA-F]{2}){4}$/.test(v.macAddress.trim())) {
		p.macAddress = 'Enter six pairs of hex digits, such as aa:bb:cc:dd:ee:ff.';
	}
	if (v.ssh.enabled) {
		if (!validPort(v.ssh.port)) p['ssh.port'] = 'Enter a port from 1 to 65535.';
		if (v.ssh.username.trim() === '') p['ssh.username'] = 'Enter the SSH user name.';
		if (v.ssh.auth === 'PRIVATE_KEY' && v.privateKey.trim() !== '' && !pemMarker.test(v.privateKey)) {
			p.privateKey = 'Not a private key: no "-----BEGIN ... PRIVATE KEY-----" line.';
		}
	}
	if (v.rdp.enabled) {
		if (!validPort(v.rdp.port)) p['rdp.port'] = 'Enter a port from 1 to 65535.';
		if (v.rdp.username.trim() === '') p['rdp.username'] = 'Enter the RDP user name.';
	}
	if (v.vnc.enabled && !validPort(v.vnc.port)) p['vnc.port'] = 'Enter a port from 1 to 65535.';
	const limit = v.sessionLimit.trim();
	if (limit !== '' && (!/^[0-9]{1,4}$/.test(limit) || Number(limit) > 100 || (creating && Number(limit) === 0))) {
		p.sessionLimit = 'Use a whole number from 1 to 100.';
	}
	return p;
}

export const firstProblem = (p: Problems) => focusOrder.find((f) => f in p) ?? null;

const defaults = { ssh: 22, rdp: 3389, vnc: 5900 };
const portOf = (text: string, protocol: keyof typeof defaults) => (validPort(text) ? Number(text) : defaults[protocol]);

export const normalMac = (mac: string) => mac.trim().toLowerCase().replace(/-/g, ':');

// Whether the hub's default check gives way to an SSH port check: for a VPN
// host with SSH, once the hub can create checks.
export const sshPortCheck = (v: FormValues, canCreateChecks: boolean) =>
	canCreateChecks && v.ssh.enabled && inVpnRange(unbracketed(v.host.trim()));

function rdpInput(v: FormValues) {
	return {
		enabled: true,
		port: portOf(v.rdp.port, 'rdp'),
		username: v.rdp.username.trim(),
		domain: v.rdp.domain.trim() === '' ? null : v.rdp.domain.trim(),
		security: v.rdp.security,
		ignoreCertificate: v.rdp.ignoreCertificate,
		resizeMethod: v.rdp.resizeMethod,
		audioOut: v.rdp.audioOut,
		microphone: v.rdp.microphone,
		sharedDrive: v.rdp.sharedDrive
	};
}
const vncInput = (v: FormValues) => ({ enabled: true, port: portOf(v.vnc.port, 'vnc'), username: v.vnc.username.trim() === '' ? null : v.vnc.username.trim() });
const sshInput = (v: FormValues) => ({ enabled: true, port: portOf(v.ssh.port, 'ssh'), username: v.ssh.username.trim(), auth: v.ssh.auth });

export function creationInput(v: FormValues, siteId: string, canCreateChecks: boolean): Record<string, unknown> {
	const input: Record<string, unknown> = {
		siteId,
		name: v.name.trim(),
		host: unbracketed(v.host.trim()),
		kind: v.kind.trim(),
		os: v.os,
		tags: [...new Set(v.tags.map((t) => t.trim()).filter((t) => t !== ''))]
	};
	if (v.ssh.enabled) input.ssh = sshInput(v);
	if (v.rdp.enabled) input.rdp = rdpInput(v);
	if (v.vnc.enabled) input.vnc = vncInput(v);
	if (v.macAddress.trim() !== '') input.macAddress = normalMac(v.macAddress);
	if (v.metricsSource !== 'NONE' && v.metricsSource !== 'AGENT') input.metricsSource = v.metricsSource;
	const t = v.transfer;
	if (!(t.upload && t.download && t.copy && t.paste)) input.transfer = { ...t };
	if (v.sessionLimit.trim() !== '') input.sessionLimit = Number(v.sessionLimit.trim());
	input.addDefaultCheck = !sshPortCheck(v, canCreateChecks);
	return input;
}

export const sshPortCheckInput = (deviceId: string, v: FormValues) => ({
	deviceId,
	type: 'TCP',
	name: 'SSH port',
	config: { tcp: { port: portOf(v.ssh.port, 'ssh'), timeoutMs: 5000 } }
});

export type Protocol = 'SSH' | 'RDP' | 'VNC';

export interface TestRequest {
	input: Record<string, unknown>;
	remote: boolean;
	typedCredential: boolean;
}

// A test of a device not yet saved: the host and that protocol's settings,
// with a credential when one is typed (SSH's as `credential`, a remote
// desktop's as `password`, in the shapes the stored credentials take).
export function testRequest(v: FormValues, protocol: Protocol): TestRequest {
	const input: Record<string, unknown> = { host: unbracketed(v.host.trim()) };
	let typedCredential = false;
	let password = false;
	if (protocol === 'SSH') {
		input.ssh = sshInput(v);
		if (v.ssh.auth === 'PASSWORD' && v.sshPassword !== '') {
			input.credential = { password: v.sshPassword };
			typedCredential = password = true;
		} else if (v.ssh.auth === 'PRIVATE_KEY' && v.privateKey.trim() !== '') {
			input.credential = { privateKey: { key: v.privateKey, ...(v.passphrase !== '' ? { passphrase: v.passphrase } : {}) } };
			typedCredential = true;
		}
	} else {
		input.protocol = protocol;
		if (protocol === 'RDP') input.rdp = rdpInput(v);
		else input.vnc = vncInput(v);
		const typed = protocol === 'RDP' ? v.rdpPassword : v.vncPassword;
		if (typed !== '') {
			input.password = { password: typed };
			typedCredential = password = true;
		}
	}
	const remote = protocol !== 'SSH' || password;
	return { input, remote, typedCredential };
}

// No answer to a test with a typed credential may echo it back.
export function maskTestError(error: ApiError, typedCredential: boolean): ApiError {
	if (!typedCredential || error.code === 'unreachable' || error.code === 'malformed') return error;
	const message = 'The hub could not run the connection test.';
	return error.fields ? { ...error, message, fields: error.fields.map((f) => ({ ...f, message })) } : { ...error, message };
}

export interface TestOutcome {
	tone: 'success' | 'warning' | 'error';
	line: string;
	// `firstSeen`: when the hub first saw the key, in words.
	hostKey?: { algorithm: string; fingerprint: string; openSsh: string | null; firstSeen: string };
	certificate?: { fingerprint: string; subject: string; validUntil: string };
	offer?: string;
}

// "AB:CD:…" from the fingerprint as the hub gives it.
export const fingerprintText = fingerprintPairs;

// A time the hub gives as the local date and time, as the other screens
// show theirs; text that is no time stays as it came.
export function seenWords(at: string, locale?: string): string {
	const time = Date.parse(at);
	return Number.isNaN(time) ? at : new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(time);
}

// `accepted` is the fingerprint the hub has accepted for the device, if any.
export function sshOutcome(result: ConnectionTestResult, accepted: string | null, saved: boolean): TestOutcome {
	if (!result.reachable) return { tone: 'error', line: result.message?.trim() || 'The device did not answer.' };
	if (result.hostKeyChanged) return { tone: 'error', line: 'The host key changed. Do not trust this device until you check it.' };
	if (result.hostKey && !sameFingerprint(result.hostKey.fingerprintSha256, accepted)) {
		return {
			tone: 'warning',
			line: 'New host key. Check the fingerprint before you trust it.',
			hostKey: {
				algorithm: result.hostKey.algorithm,
				fingerprint: fingerprintText(result.hostKey.fingerprintSha256),
				openSsh: fingerprintOpenSsh(result.hostKey.fingerprintSha256),
				firstSeen: seenWords(result.hostKey.firstSeenAt)
			},
			offer: saved ? 'Accept' : 'Save the device, then test again to accept this key.'
		};
	}
	if (result.authenticated === false) return { tone: 'error', line: 'The device refused the credential.' };
	return { tone: 'success', line: result.message?.trim() || 'Connected. Credential accepted.' };
}

export function remoteOutcome(result: ConnectionTestResult, protocol: 'RDP' | 'VNC', saved: boolean): TestOutcome {
	if (!result.reachable) return { tone: 'error', line: result.message?.trim() || 'The device did not answer.' };
	if (protocol === 'RDP' && result.certificateChanged) {
		return { tone: 'error', line: 'The server certificate changed. Do not trust this device until you check it.' };
	}
	if (protocol === 'RDP' && result.serverCertificate && result.certificateMatched === false) {
		const c = result.serverCertificate;
		return {
			tone: 'warning',
			line: 'New server certificate. Check the fingerprint before you trust it.',
			certificate: { fingerprint: fingerprintText(c.fingerprintSha256), subject: c.subject, validUntil: c.notAfter.slice(0, 10) },
			offer: saved ? 'Accept certificate' : 'Save, then test again to accept this certificate.'
		};
	}
	return { tone: 'success', line: result.message?.trim() || 'The device answered. Pelko signs in when a session starts.' };
}

export const credentialNotStored = 'The hub did not store the password.';
