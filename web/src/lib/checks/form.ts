// The check editor's form: the twelve types with their fields and defaults,
// the rules the form applies before anything is sent, the input a new check
// sends, the change an edited one sends, and where the hub's problems show.
import type { CheckDefaults } from '$lib/operations/checks';
import type { FieldProblem } from '$lib/hub/errors';
import type { DeviceCheck } from '$lib/device/checks';

export const checkTypes = [
	['ICMP', 'Ping'],
	['TCP', 'TCP'],
	['TLS', 'TLS'],
	['HTTP', 'HTTP'],
	['DNS', 'DNS'],
	['PUSH', 'Push'],
	['GROUP', 'Group'],
	['DOCKER', 'Docker'],
	['SNMP', 'SNMP'],
	['TAILSCALE_PING', 'Tailscale ping'],
	['SYSTEMD', 'systemd'],
	['DOMAIN_EXPIRY', 'Domain expiry']
] as const;
export type CheckType = (typeof checkTypes)[number][0];
export const typeName = (type: string): string => checkTypes.find(([t]) => t === type)?.[1] ?? type;

// The config as the hub reads it back, per type.
export interface StoredConfig {
	__typename?: string;
	timeoutMs?: number;
	ipVersion?: string;
	port?: number;
	serverName?: string | null;
	url?: string;
	method?: string;
	headers?: { name: string; value: string | null }[];
	body?: string | null;
	maxRedirects?: number;
	acceptedStatus?: { from: number; to: number }[];
	keyword?: string | null;
	jsonQuery?: string | null;
	jsonExpected?: string | null;
	authKind?: string;
	verifyTls?: boolean;
	name?: string;
	recordType?: string;
	resolver?: string | null;
	expected?: string | null;
	pushPath?: string;
	children?: { id: string; name: string }[];
	domain?: string;
	warnDays?: number;
	container?: string;
	unit?: string;
	version?: string;
	oid?: string;
	username?: string | null;
	target?: string | null;
}

export interface Check extends DeviceCheck {
	parent: { id: string } | null;
	intervalSeconds: number;
	retries: number;
	retryIntervalSeconds: number;
	degradedThresholdMs: number;
	invert: boolean;
	certificateDaysLeft: number | null;
	domainDaysLeft: number | null;
	config: StoredConfig | null;
}

export interface Header {
	name: string;
	value: string;
	// A secret header whose value the hub keeps when it is left empty.
	kept: boolean;
}

export interface CheckForm {
	type: CheckType;
	name: string;
	intervalSeconds: string;
	retries: string;
	retryIntervalSeconds: string;
	degradedThresholdMs: string;
	invert: boolean;
	timeoutMs: string;
	ipVersion: string;
	port: string;
	serverName: string;
	url: string;
	method: string;
	headers: Header[];
	body: string;
	maxRedirects: string;
	acceptedStatus: { from: string; to: string }[];
	keyword: string;
	jsonQuery: string;
	jsonExpected: string;
	authKind: 'NONE' | 'BASIC' | 'BEARER';
	username: string;
	password: string;
	token: string;
	verifyTls: boolean;
	lookup: string;
	recordType: string;
	resolver: string;
	expected: string;
	childIds: string[];
	container: string;
	unit: string;
	version: 'V2C' | 'V3';
	oid: string;
	community: string;
	authPassword: string;
	privacyPassword: string;
	target: string;
	domain: string;
	warnDays: string;
}

export type CheckProblems = Partial<Record<string, string>>;

const timeouts: Record<CheckType, number> = {
	ICMP: 2000,
	TCP: 5000,
	TLS: 5000,
	HTTP: 10000,
	DNS: 5000,
	PUSH: 5000,
	GROUP: 5000,
	DOCKER: 10000,
	SNMP: 5000,
	TAILSCALE_PING: 5000,
	SYSTEMD: 10000,
	DOMAIN_EXPIRY: 10000
};
const ports: Partial<Record<CheckType, string>> = { TLS: '443', SNMP: '161' };

export function newCheckForm(type: CheckType, defaults: CheckDefaults | null): CheckForm {
	const d = defaults ?? { intervalSeconds: 60, retries: 3, retryIntervalSeconds: 20, degradedThresholdMs: 1000 };
	return {
		type,
		name: '',
		intervalSeconds: String(type === 'DOMAIN_EXPIRY' ? 43200 : d.intervalSeconds),
		retries: String(type === 'DOMAIN_EXPIRY' ? 0 : d.retries),
		retryIntervalSeconds: String(d.retryIntervalSeconds),
		degradedThresholdMs: String(d.degradedThresholdMs),
		invert: false,
		timeoutMs: String(timeouts[type]),
		ipVersion: 'V4',
		port: ports[type] ?? '',
		serverName: '',
		url: '',
		method: 'GET',
		headers: [],
		body: '',
		maxRedirects: '10',
		acceptedStatus: [{ from: '200', to: '299' }],
		keyword: '',
		jsonQuery: '',
		jsonExpected: '',
		authKind: 'NONE',
		username: '',
		password: '',
		token: '',
		verifyTls: true,
		lookup: '',
		recordType: 'A',
		resolver: '',
		expected: '',
		childIds: [],
		container: '',
		unit: '',
		version: 'V2C',
		oid: '',
		community: '',
		authPassword: '',
		privacyPassword: '',
		target: '',
		domain: '',
		warnDays: '30'
	};
}

// A new form of another type keeps what the two have in common.
export function withType(form: CheckForm, type: CheckType, defaults: CheckDefaults | null): CheckForm {
	const next = newCheckForm(type, defaults);
	const keep = { name: form.name, invert: form.invert, retryIntervalSeconds: form.retryIntervalSeconds, degradedThresholdMs: form.degradedThresholdMs };
	if (type !== 'DOMAIN_EXPIRY' && form.type !== 'DOMAIN_EXPIRY') Object.assign(keep, { intervalSeconds: form.intervalSeconds, retries: form.retries });
	return { ...next, ...keep };
}

const text = (value: string | null | undefined) => value ?? '';
const num = (value: number | null | undefined, fallback = '') => (value === null || value === undefined ? fallback : String(value));

export function checkFormOf(check: Check): CheckForm {
	const type = (checkTypes.some(([t]) => t === check.type) ? check.type : 'ICMP') as CheckType;
	const c = check.config ?? {};
	const form = newCheckForm(type, null);
	return {
		...form,
		name: check.name,
		intervalSeconds: String(check.intervalSeconds),
		retries: String(check.retries),
		retryIntervalSeconds: String(check.retryIntervalSeconds),
		degradedThresholdMs: String(check.degradedThresholdMs),
		invert: check.invert,
		timeoutMs: num(c.timeoutMs, form.timeoutMs),
		ipVersion: c.ipVersion ?? form.ipVersion,
		port: num(c.port, form.port),
		serverName: text(c.serverName),
		url: text(c.url),
		method: c.method ?? form.method,
		headers: (c.headers ?? []).map((h) => ({ name: h.name, value: h.value ?? '', kept: h.value === null })),
		body: text(c.body),
		maxRedirects: num(c.maxRedirects, form.maxRedirects),
		acceptedStatus: c.acceptedStatus?.length ? c.acceptedStatus.map((r) => ({ from: String(r.from), to: String(r.to) })) : form.acceptedStatus,
		keyword: text(c.keyword),
		jsonQuery: text(c.jsonQuery),
		jsonExpected: text(c.jsonExpected),
		authKind: c.authKind === 'BASIC' || c.authKind === 'BEARER' ? c.authKind : 'NONE',
		verifyTls: c.verifyTls ?? true,
		lookup: text(c.name),
		recordType: c.recordType ?? form.recordType,
		resolver: text(c.resolver),
		expected: text(c.expected),
		childIds: (c.children ?? []).map((child) => child.id),
		container: text(c.container),
		unit: text(c.unit),
		version: c.version === 'V3' ? 'V3' : 'V2C',
		oid: text(c.oid),
		username: type === 'SNMP' ? text(c.username) : '',
		target: text(c.target),
		domain: text(c.domain),
		warnDays: num(c.warnDays, form.warnDays)
	};
}

export const checkTexts = {
	name: 'Enter a name.',
	nameLong: 'A name is at most 200 characters.',
	interval: 'Enter an interval in seconds from 10 to 86400.',
	retries: 'Enter the retries from 0 to 10.',
	retryInterval: 'Enter a retry interval in seconds from 5 to 3600.',
	threshold: 'Enter a threshold in ms from 1 to 600000.',
	hourly: 'Domain expiry runs at most hourly: enter 3600 seconds or more.',
	timeout: 'Enter a timeout from 100 to 60000 ms.',
	noPort: 'Enter a port.',
	port: 'Enter a port from 1 to 65535.',
	hostName: 'Enter a valid host name.',
	noUrl: 'Enter a URL.',
	url: 'Enter an http or https URL with a host.',
	urlLong: 'A URL is at most 2048 bytes.',
	urlCredentials: 'No user name or password in the URL; use Authentication.',
	headers: 'A check sends at most 20 headers.',
	headerName: 'Enter a header name of letters, digits and !#$%&\'*+-.^_`|~, at most 128 bytes.',
	headerValue: 'A header value cannot contain line breaks.',
	headerNeedsValue: 'Enter the value of this header.',
	headerDestination: 'The URL sets the destination; this header is not allowed.',
	body: 'A body is at most 65536 bytes.',
	redirects: 'Enter the redirects from 0 to 10.',
	statusCount: 'Enter 1 to 20 status ranges.',
	status: 'Enter status codes from 100 to 599, the first not above the last.',
	keyword: 'A keyword is at most 1024 bytes.',
	pointer: 'A JSON pointer starts with "/".',
	pointerLong: 'A JSON pointer is at most 512 bytes.',
	pointerNeeded: 'Enter the JSON pointer to compare.',
	expectedLong: 'The expected value is at most 1024 bytes.',
	username: 'A user name has no ":" and is at most 256 bytes.',
	noUsername: 'Enter a user name.',
	password: 'Enter the password.',
	token: 'Enter the token.',
	secretLong: 'A secret is at most 256 bytes.',
	lookup: 'Enter the name to look up.',
	dnsName: 'Enter a valid DNS name.',
	resolver: 'Enter the resolver as an IP address, or leave it empty.',
	children: 'A group takes at most 100 checks.',
	container: 'Enter a container name of letters, digits, "_", "." and "-", starting with a letter or digit.',
	unit: 'Enter a unit name of letters, digits and ":", "_", ".", "@", "\\" and "-", not starting with "-".',
	oid: 'Enter the OID as dotted numbers, such as 1.3.6.1.2.1.1.3.0.',
	community: 'Enter the community.',
	snmpUser: 'Enter the user name.',
	authPassword: 'Enter the authentication password.',
	privacyPassword: 'Enter the privacy password.',
	target: 'Enter a host name or IP address, or leave it empty.',
	domain: 'Enter a domain name with a dot, such as example.com.',
	warnDays: 'Enter the warning days from 1 to 365.',
	noOthers: 'No other checks on this device.'
} as const;

const bytes = (value: string) => new TextEncoder().encode(value).length;
// Whole numbers of 1 to 10 digits inside the bounds.
const whole = (value: string, low: number, high: number) => /^[0-9]{1,10}$/.test(value.trim()) && Number(value) >= low && Number(value) <= high;

const ipv4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
export function isIp(value: string): boolean {
	if (ipv4.test(value)) return true;
	if (!value.includes(':') || !/^[0-9a-fA-F:.]+$/.test(value)) return false;
	try {
		return new URL(`http://[${value}]/`).hostname !== '';
	} catch {
		return false;
	}
}
const label = /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
export function isHostName(value: string): boolean {
	const name = value.endsWith('.') ? value.slice(0, -1) : value;
	return name.length > 0 && name.length <= 253 && name.split('.').every((part) => label.test(part));
}
// DNS names may hold underscores (service records) and a leading wildcard.
function isDnsName(value: string): boolean {
	const name = value.endsWith('.') ? value.slice(0, -1) : value;
	return name.length > 0 && name.length <= 253 && name.split('.').every((part, i) => (i === 0 && part === '*') || /^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$/.test(part));
}
const token = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]{1,128}$/;
const destinationHeaders = new Set(['host', 'forwarded', 'x-forwarded-host', 'x-forwarded-server', 'x-host']);
const secretHeaders = new Set(['authorization', 'cookie', 'proxy-authorization']);

function httpProblems(f: CheckForm, p: CheckProblems) {
	const url = f.url.trim();
	if (url === '') p.url = checkTexts.noUrl;
	else if (bytes(url) > 2048) p.url = checkTexts.urlLong;
	else {
		let parsed: URL | null = null;
		try {
			parsed = new URL(url);
		} catch {
			parsed = null;
		}
		if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') || parsed.hostname === '') p.url = checkTexts.url;
		else if (parsed.username !== '' || parsed.password !== '') p.url = checkTexts.urlCredentials;
	}
	if (f.headers.length > 20) p.headers = checkTexts.headers;
	f.headers.forEach((h, i) => {
		const name = h.name.trim();
		if (!token.test(name)) p[`headers.${i}.name`] = checkTexts.headerName;
		else if (destinationHeaders.has(name.toLowerCase())) p[`headers.${i}.name`] = checkTexts.headerDestination;
		if (/[\r\n]/.test(h.value)) p[`headers.${i}.value`] = checkTexts.headerValue;
		else if (h.value === '' && !(h.kept && secretHeaders.has(name.toLowerCase()))) p[`headers.${i}.value`] = checkTexts.headerNeedsValue;
	});
	if (bytes(f.body) > 65536) p.body = checkTexts.body;
	if (!whole(f.maxRedirects, 0, 10)) p.maxRedirects = checkTexts.redirects;
	if (f.acceptedStatus.length < 1 || f.acceptedStatus.length > 20) p.acceptedStatus = checkTexts.statusCount;
	f.acceptedStatus.forEach((r, i) => {
		if (!whole(r.from, 100, 599) || !whole(r.to, 100, 599) || Number(r.from) > Number(r.to)) p[`acceptedStatus.${i}`] = checkTexts.status;
	});
	if (bytes(f.keyword) > 1024) p.keyword = checkTexts.keyword;
	const pointer = f.jsonQuery.trim();
	if (pointer !== '' && !pointer.startsWith('/')) p.jsonQuery = checkTexts.pointer;
	else if (bytes(pointer) > 512) p.jsonQuery = checkTexts.pointerLong;
	else if (pointer === '' && f.jsonExpected.trim() !== '') p.jsonQuery = checkTexts.pointerNeeded;
	if (bytes(f.jsonExpected) > 1024) p.jsonExpected = checkTexts.expectedLong;
}

// Every problem of the form by field; `stored` is the check being edited,
// whose secrets are kept when left empty.
export function checkProblems(f: CheckForm, stored: Check | null = null): CheckProblems {
	const p: CheckProblems = {};
	const name = f.name.trim();
	if (name === '') p.name = checkTexts.name;
	else if ([...name].length > 200) p.name = checkTexts.nameLong;
	if (!whole(f.intervalSeconds, 10, 86400)) p.intervalSeconds = checkTexts.interval;
	else if (f.type === 'DOMAIN_EXPIRY' && Number(f.intervalSeconds) < 3600) p.intervalSeconds = checkTexts.hourly;
	if (f.type !== 'DOMAIN_EXPIRY') {
		if (!whole(f.retries, 0, 10)) p.retries = checkTexts.retries;
		if (!whole(f.retryIntervalSeconds, 5, 3600)) p.retryIntervalSeconds = checkTexts.retryInterval;
	}
	if (!whole(f.degradedThresholdMs, 1, 600000)) p.degradedThresholdMs = checkTexts.threshold;
	const timed = f.type !== 'PUSH' && f.type !== 'GROUP' && f.type !== 'DNS';
	if (timed && !whole(f.timeoutMs, 100, 60000)) p.timeoutMs = checkTexts.timeout;
	const port = () => {
		if (f.port.trim() === '') p.port = checkTexts.noPort;
		else if (!whole(f.port, 1, 65535)) p.port = checkTexts.port;
	};
	const storedConfig = stored?.type === f.type ? stored.config : null;
	switch (f.type) {
		case 'TCP':
			port();
			break;
		case 'TLS':
			port();
			if (f.serverName.trim() !== '' && !isHostName(f.serverName.trim())) p.serverName = checkTexts.hostName;
			break;
		case 'HTTP': {
			httpProblems(f, p);
			const storedAuth = storedConfig?.authKind ?? 'NONE';
			if (f.authKind === 'BASIC') {
				// The hub never gives the stored user name back; it is asked for
				// with a new password or a new kind of sign-in.
				if (f.username === '' && (storedAuth !== 'BASIC' || f.password !== '')) p.username = checkTexts.noUsername;
				else if (f.username.includes(':') || bytes(f.username) > 256) p.username = checkTexts.username;
				if (f.password === '' && storedAuth !== 'BASIC') p.password = checkTexts.password;
			}
			if (f.authKind === 'BEARER' && f.token === '' && storedAuth !== 'BEARER') p.token = checkTexts.token;
			break;
		}
		case 'DNS':
			if (f.lookup.trim() === '') p.lookup = checkTexts.lookup;
			else if (!isDnsName(f.lookup.trim())) p.lookup = checkTexts.dnsName;
			if (f.resolver.trim() !== '' && !isIp(f.resolver.trim())) p.resolver = checkTexts.resolver;
			if (bytes(f.expected) > 1024) p.expected = checkTexts.expectedLong;
			break;
		case 'GROUP':
			if (f.childIds.length > 100) p.childIds = checkTexts.children;
			break;
		case 'DOCKER':
			if (!/^[A-Za-z0-9][A-Za-z0-9_.-]*$/.test(f.container) || bytes(f.container) > 255) p.container = checkTexts.container;
			break;
		case 'SYSTEMD':
			if (!/^[A-Za-z0-9:_.@\\][A-Za-z0-9:_.@\\-]*$/.test(f.unit) || bytes(f.unit) > 255) p.unit = checkTexts.unit;
			break;
		case 'SNMP': {
			port();
			if (!/^\.?[0-9]+(\.[0-9]+)+$/.test(f.oid.trim())) p.oid = checkTexts.oid;
			if (bytes(f.expected) > 1024) p.expected = checkTexts.expectedLong;
			// The secrets are asked for only where the stored ones do not fit.
			const fresh = storedConfig?.version !== f.version;
			const secret = (field: 'community' | 'username' | 'authPassword' | 'privacyPassword', missing: string) => {
				if (bytes(f[field]) > 256) p[field] = checkTexts.secretLong;
				else if (fresh && f[field] === '') p[field] = missing;
			};
			if (f.version === 'V2C') secret('community', checkTexts.community);
			else {
				secret('username', checkTexts.snmpUser);
				secret('authPassword', checkTexts.authPassword);
				secret('privacyPassword', checkTexts.privacyPassword);
			}
			break;
		}
		case 'TAILSCALE_PING':
			if (f.target.trim() !== '' && !isHostName(f.target.trim()) && !isIp(f.target.trim())) p.target = checkTexts.target;
			break;
		case 'DOMAIN_EXPIRY': {
			const domain = f.domain.trim().replace(/\.$/, '');
			if (!domain.includes('.') || domain.length > 253 || isIp(domain) || !isHostName(domain)) p.domain = checkTexts.domain;
			if (!whole(f.warnDays, 1, 365)) p.warnDays = checkTexts.warnDays;
			break;
		}
		default:
			break;
	}
	return p;
}

const optional = (value: string) => (value.trim() === '' ? null : value.trim());

// The type's configuration as the hub takes it.
export function configInput(f: CheckForm): Record<string, unknown> {
	const timeoutMs = Number(f.timeoutMs);
	switch (f.type) {
		case 'ICMP':
			return { icmp: { timeoutMs, ipVersion: f.ipVersion } };
		case 'TCP':
			return { tcp: { port: Number(f.port), timeoutMs } };
		case 'TLS':
			return { tls: { port: Number(f.port), serverName: optional(f.serverName), timeoutMs } };
		case 'HTTP':
			return {
				http: {
					url: f.url.trim(),
					method: f.method,
					headers: f.headers.map((h) => ({ name: h.name.trim(), value: h.value })),
					body: f.body === '' ? null : f.body,
					maxRedirects: Number(f.maxRedirects),
					acceptedStatus: f.acceptedStatus.map((r) => ({ from: Number(r.from), to: Number(r.to) })),
					keyword: f.keyword === '' ? null : f.keyword,
					jsonQuery: optional(f.jsonQuery),
					jsonExpected: optional(f.jsonExpected),
					auth: f.authKind === 'BASIC' ? { basic: { username: f.username, password: f.password } } : f.authKind === 'BEARER' ? { bearerToken: f.token } : null,
					verifyTls: f.verifyTls,
					timeoutMs
				}
			};
		case 'DNS':
			return { dns: { name: f.lookup.trim(), recordType: f.recordType, resolver: optional(f.resolver), expected: f.expected === '' ? null : f.expected } };
		case 'PUSH':
			return { push: true };
		case 'GROUP':
			return { group: { childIds: [...f.childIds] } };
		case 'DOCKER':
			return { docker: { container: f.container, timeoutMs } };
		case 'SYSTEMD':
			return { systemd: { unit: f.unit, timeoutMs } };
		case 'SNMP':
			return {
				snmp: {
					port: Number(f.port),
					version: f.version,
					oid: f.oid.trim(),
					expected: f.expected === '' ? null : f.expected,
					...(f.version === 'V2C'
						? { community: f.community === '' ? null : f.community }
						: { username: f.username === '' ? null : f.username, authPassword: f.authPassword === '' ? null : f.authPassword, privacyPassword: f.privacyPassword === '' ? null : f.privacyPassword }),
					timeoutMs
				}
			};
		case 'TAILSCALE_PING':
			return { tailscalePing: { target: optional(f.target), timeoutMs } };
		case 'DOMAIN_EXPIRY':
			return { domainExpiry: { domain: f.domain.trim(), warnDays: Number(f.warnDays), timeoutMs } };
	}
}

export function createInput(f: CheckForm, deviceId: string): Record<string, unknown> {
	const expiry = f.type === 'DOMAIN_EXPIRY';
	return {
		deviceId,
		name: f.name.trim(),
		config: configInput(f),
		intervalSeconds: Number(f.intervalSeconds),
		retries: expiry ? 0 : Number(f.retries),
		...(expiry ? {} : { retryIntervalSeconds: Number(f.retryIntervalSeconds) }),
		degradedThresholdMs: Number(f.degradedThresholdMs),
		invert: f.invert
	};
}

// Only what differs from the stored check; the config goes whole, and only
// when something in it changed or a secret was typed.
export function updateInput(f: CheckForm, stored: Check): Record<string, unknown> {
	const before = checkFormOf(stored);
	const out: Record<string, unknown> = {};
	if (f.name.trim() !== stored.name) out.name = f.name.trim();
	if (Number(f.intervalSeconds) !== stored.intervalSeconds) out.intervalSeconds = Number(f.intervalSeconds);
	if (f.type !== 'DOMAIN_EXPIRY') {
		if (Number(f.retries) !== stored.retries) out.retries = Number(f.retries);
		if (Number(f.retryIntervalSeconds) !== stored.retryIntervalSeconds) out.retryIntervalSeconds = Number(f.retryIntervalSeconds);
	}
	if (Number(f.degradedThresholdMs) !== stored.degradedThresholdMs) out.degradedThresholdMs = Number(f.degradedThresholdMs);
	if (f.invert !== stored.invert) out.invert = f.invert;
	const config = configInput(f);
	if (JSON.stringify(config) !== JSON.stringify(configInput(before))) out.config = config;
	return out;
}

// Where a hub problem shows: a field of the form, or the top.
export function problemField(type: CheckType, problem: FieldProblem): string {
	const field = problem.field.replace(/^input\./, '').replace(/^config\.[a-zA-Z]+\./, '');
	if (type === 'DNS' && field === 'name') return 'lookup';
	if (type === 'HTTP' && (field === 'auth' || field === 'authKind')) {
		if (/user name|username/i.test(problem.message)) return 'username';
		return problem.message.toLowerCase().includes('token') && !problem.message.toLowerCase().includes('password') ? 'token' : 'password';
	}
	const shown: Record<CheckType, string[]> = {
		ICMP: ['timeoutMs', 'ipVersion'],
		TCP: ['port', 'timeoutMs'],
		TLS: ['port', 'serverName', 'timeoutMs'],
		HTTP: ['url', 'method', 'headers', 'body', 'maxRedirects', 'acceptedStatus', 'keyword', 'jsonQuery', 'jsonExpected', 'verifyTls', 'timeoutMs'],
		DNS: ['recordType', 'resolver', 'expected'],
		PUSH: [],
		GROUP: ['childIds'],
		DOCKER: ['container', 'timeoutMs'],
		SYSTEMD: ['unit', 'timeoutMs'],
		SNMP: ['port', 'version', 'oid', 'expected', 'community', 'username', 'authPassword', 'privacyPassword', 'timeoutMs'],
		TAILSCALE_PING: ['target', 'timeoutMs'],
		DOMAIN_EXPIRY: ['domain', 'warnDays', 'timeoutMs']
	};
	const common = ['name', 'intervalSeconds', 'retries', 'retryIntervalSeconds', 'degradedThresholdMs'];
	return common.includes(field) || shown[type].includes(field) ? field : 'top';
}

// "Certificate: 12", "Domain: 40", "Domain: expired 3 ago".
export function expiryText(check: Pick<Check, 'certificateDaysLeft' | 'domainDaysLeft'>): string | null {
	if (check.certificateDaysLeft !== null && check.certificateDaysLeft !== undefined) return `Certificate: ${check.certificateDaysLeft}`;
	if (check.domainDaysLeft !== null && check.domainDaysLeft !== undefined)
		return check.domainDaysLeft < 0 ? `Domain: expired ${-check.domainDaysLeft} ago` : `Domain: ${check.domainDaysLeft}`;
	return null;
}

// The hub counts whole milliseconds: 0 is an answer within the first one.
export const responseText = (ms: number | null | undefined) => (ms === null || ms === undefined ? '—' : ms === 0 ? '<1 ms' : `${ms} ms`);
