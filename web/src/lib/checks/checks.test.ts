import { describe, expect, it } from 'vitest';
import { checkFormOf, checkProblems, checkTexts, checkTypes, createInput, expiryText, newCheckForm, problemField, responseText, updateInput, withType, type Check, type CheckForm } from './form';
import { chartCaption, responseTimes, timeSpan, withLive, withOlder } from './history';

const http = (change: Partial<CheckForm> = {}): CheckForm => ({ ...newCheckForm('HTTP', null), name: 'Web', url: 'http://198.51.100.6:8080/', ...change });
const header = (name: string, value = 'x') => ({ name, value, kept: false });

const storedHttp: Check = {
	id: 'c1',
	name: 'Web',
	type: 'HTTP',
	paused: false,
	status: 'UP',
	lastHeartbeat: null,
	parent: null,
	intervalSeconds: 60,
	retries: 3,
	retryIntervalSeconds: 20,
	degradedThresholdMs: 1000,
	invert: false,
	certificateDaysLeft: null,
	domainDaysLeft: null,
	config: {
		__typename: 'HttpConfig',
		url: 'http://198.51.100.6:8080/',
		method: 'GET',
		headers: [
			{ name: 'Accept', value: 'text/html' },
			{ name: 'Authorization', value: null }
		],
		body: null,
		maxRedirects: 10,
		acceptedStatus: [{ from: 200, to: 299 }],
		keyword: null,
		jsonQuery: null,
		jsonExpected: null,
		authKind: 'BEARER',
		verifyTls: true,
		timeoutMs: 10000
	}
};

describe('the check form rules', () => {
	it.each([
		['a domain expiry check every 600 s', { ...newCheckForm('DOMAIN_EXPIRY', null), name: 'Domain', domain: 'example.com', intervalSeconds: '600' }, 'intervalSeconds', checkTexts.hourly],
		['an interval of 9 s', http({ intervalSeconds: '9' }), 'intervalSeconds', checkTexts.interval],
		['eleven digits', http({ intervalSeconds: '00000000060' }), 'intervalSeconds', checkTexts.interval],
		['11 retries', http({ retries: '11' }), 'retries', checkTexts.retries],
		['a blank name', http({ name: '  ' }), 'name', checkTexts.name],
		['a name of 201 characters', http({ name: 'x'.repeat(201) }), 'name', checkTexts.nameLong],
		['a timeout of 99 ms', http({ timeoutMs: '99' }), 'timeoutMs', checkTexts.timeout],
		['a header Host', http({ headers: [header('Host')] }), 'headers.0.name', checkTexts.headerDestination],
		['a header X-Forwarded-Host in any case', http({ headers: [header('x-FORWARDED-host')] }), 'headers.0.name', checkTexts.headerDestination],
		['21 headers', http({ headers: Array.from({ length: 21 }, (_, i) => header(`X-${i}`)) }), 'headers', checkTexts.headers],
		['a header value with a line break', http({ headers: [header('X-A', 'a\r\nInjected: 1')] }), 'headers.0.value', checkTexts.headerValue],
		['a status range to 600', http({ acceptedStatus: [{ from: '200', to: '600' }] }), 'acceptedStatus.0', checkTexts.status],
		['a status range backwards', http({ acceptedStatus: [{ from: '300', to: '200' }] }), 'acceptedStatus.0', checkTexts.status],
		['a JSON pointer without "/"', http({ jsonQuery: 'status' }), 'jsonQuery', checkTexts.pointer],
		['an expected JSON value without a pointer', http({ jsonExpected: '"ok"' }), 'jsonQuery', checkTexts.pointerNeeded],
		['a user name in the URL', http({ url: 'http://ann:secret@198.51.100.6/' }), 'url', checkTexts.urlCredentials],
		['an ftp URL', http({ url: 'ftp://198.51.100.6/' }), 'url', checkTexts.url],
		['a basic user name with ":"', http({ authKind: 'BASIC', username: 'a:b', password: 'p' }), 'username', checkTexts.username],
		['a TCP check without a port', { ...newCheckForm('TCP', null), name: 'ssh' }, 'port', checkTexts.noPort],
		['a TLS server name that is no host name', { ...newCheckForm('TLS', null), name: 'tls', serverName: 'not a name' }, 'serverName', checkTexts.hostName],
		['a DNS check without a name', { ...newCheckForm('DNS', null), name: 'dns' }, 'lookup', checkTexts.lookup],
		['a DNS resolver that is no address', { ...newCheckForm('DNS', null), name: 'dns', lookup: 'example.com', resolver: 'dns.local' }, 'resolver', checkTexts.resolver],
		['a container starting with "-"', { ...newCheckForm('DOCKER', null), name: 'db', container: '-db' }, 'container', checkTexts.container],
		['a unit starting with "-"', { ...newCheckForm('SYSTEMD', null), name: 'u', unit: '-x.service' }, 'unit', checkTexts.unit],
		['an OID with letters', { ...newCheckForm('SNMP', null), name: 's', oid: '1.3.six', community: 'public' }, 'oid', checkTexts.oid],
		['a domain that is an address', { ...newCheckForm('DOMAIN_EXPIRY', null), name: 'd', domain: '198.51.100.6' }, 'domain', checkTexts.domain],
		['a domain without a dot', { ...newCheckForm('DOMAIN_EXPIRY', null), name: 'd', domain: 'localhost' }, 'domain', checkTexts.domain],
		['366 warning days', { ...newCheckForm('DOMAIN_EXPIRY', null), name: 'd', domain: 'example.com', warnDays: '366' }, 'warnDays', checkTexts.warnDays],
		['a Tailscale target with a space', { ...newCheckForm('TAILSCALE_PING', null), name: 't', target: 'a b' }, 'target', checkTexts.target]
	])('refuses %s', (_, form, field, message) => {
		expect(checkProblems(form)[field]).toBe(message);
	});

	it.each([
		['an HTTP check with a header and a range', http({ headers: [header('X-Api', 'v')], acceptedStatus: [{ from: '200', to: '399' }], jsonQuery: '/ok', jsonExpected: 'true' })],
		['a ping', { ...newCheckForm('ICMP', null), name: 'Ping' }],
		['a push check', { ...newCheckForm('PUSH', null), name: 'Cron' }],
		['a DNS check of a service record at an IPv6 resolver', { ...newCheckForm('DNS', null), name: 'dns', lookup: '_sip._tcp.example.com', recordType: 'SRV', resolver: '2001:db8::53' }],
		['a systemd template unit', { ...newCheckForm('SYSTEMD', null), name: 'u', unit: 'getty@tty1.service' }],
		['a Tailscale ping of the device host', { ...newCheckForm('TAILSCALE_PING', null), name: 't' }]
	])('takes %s', (_, form) => {
		expect(checkProblems(form)).toEqual({});
	});

	// Domain expiry runs at most hourly; every other type from every 10 s.
	it.each([
		...(['3599', '3600', '3601'] as const).map((s) => ['DOMAIN_EXPIRY', s, s === '3599' ? checkTexts.hourly : undefined] as const),
		...checkTypes.filter(([t]) => t !== 'DOMAIN_EXPIRY').map(([t]) => [t, '10', undefined] as const)
	])('judges an interval for %s of %s s', (type, intervalSeconds, message) => {
		expect(checkProblems({ ...newCheckForm(type, null), intervalSeconds }).intervalSeconds).toBe(message);
	});

	it('sends a domain expiry check with retries 0 and no retry interval', () => {
		const input = createInput({ ...newCheckForm('DOMAIN_EXPIRY', null), name: 'Domain', domain: 'example.com' }, 'd1');
		expect(input).toMatchObject({ deviceId: 'd1', name: 'Domain', intervalSeconds: 43200, retries: 0, config: { domainExpiry: { domain: 'example.com', warnDays: 30, timeoutMs: 10000 } } });
		expect(input).not.toHaveProperty('retryIntervalSeconds');
	});

	it('asks for SNMP secrets only when the version is new to the check', () => {
		const stored: Check = { ...storedHttp, type: 'SNMP', config: { port: 161, version: 'V2C', oid: '1.3.6.1.2.1.1.3.0', expected: null, username: null, timeoutMs: 5000 } };
		const kept = checkFormOf(stored);
		expect(checkProblems(kept, stored)).toEqual({});
		expect(checkProblems({ ...kept, version: 'V3' }, stored)).toEqual({ username: checkTexts.snmpUser, authPassword: checkTexts.authPassword, privacyPassword: checkTexts.privacyPassword });
		expect(checkProblems(kept, null).community).toBe(checkTexts.community);
	});

	it('keeps a stored secret header and token when they are left empty', () => {
		const form = checkFormOf(storedHttp);
		expect(form.headers).toEqual([header('Accept', 'text/html'), { name: 'Authorization', value: '', kept: true }]);
		expect(checkProblems(form, storedHttp)).toEqual({});
		expect(checkProblems({ ...form, headers: [...form.headers, header('X-New', '')] }, storedHttp)['headers.2.value']).toBe(checkTexts.headerNeedsValue);
	});

	it('keeps what two types share when the type changes', () => {
		const next = withType(http({ name: 'Mine', intervalSeconds: '30', invert: true }), 'TCP', null);
		expect(next).toMatchObject({ type: 'TCP', name: 'Mine', intervalSeconds: '30', invert: true, timeoutMs: '5000', port: '' });
		expect(withType(next, 'DOMAIN_EXPIRY', null)).toMatchObject({ intervalSeconds: '43200', retries: '0' });
	});
});

describe('an edited check', () => {
	it('sends only what changed', () => {
		const form = checkFormOf(storedHttp);
		expect(updateInput(form, storedHttp)).toEqual({});
		expect(updateInput({ ...form, name: 'Web page' }, storedHttp)).toEqual({ name: 'Web page' });
		expect(updateInput({ ...form, retries: '5', invert: true }, storedHttp)).toEqual({ retries: 5, invert: true });
	});

	it('sends the whole config once anything in it changed, or a secret was typed', () => {
		const form = checkFormOf(storedHttp);
		const moved = updateInput({ ...form, url: 'http://198.51.100.6:8080/health' }, storedHttp);
		expect(Object.keys(moved)).toEqual(['config']);
		expect(moved.config).toMatchObject({ http: { url: 'http://198.51.100.6:8080/health', headers: [{ name: 'Accept', value: 'text/html' }, { name: 'Authorization', value: '' }], auth: { bearerToken: '' } } });
		expect(updateInput({ ...form, token: 'new' }, storedHttp)).toHaveProperty('config.http.auth', { bearerToken: 'new' });
	});

	it.each([
		['DNS', { field: 'name', message: 'Enter a valid DNS name.' }, 'lookup'],
		['HTTP', { field: 'auth', message: 'Enter the password or token.' }, 'password'],
		['HTTP', { field: 'auth', message: 'The user name cannot contain ":".' }, 'username'],
		['HTTP', { field: 'headers', message: 'Enter the value of this header.' }, 'headers'],
		['HTTP', { field: 'config', message: 'The destination changed.' }, 'top'],
		['TCP', { field: 'name', message: 'A check of that name exists.' }, 'name'],
		['TCP', { field: 'parentId', message: 'No such group.' }, 'top']
	] as const)('shows a %s problem at %j on %s', (type, problem, field) => {
		expect(problemField(type, problem)).toBe(field);
	});
});

describe('the checks list texts', () => {
	it.each([
		[{ certificateDaysLeft: 12, domainDaysLeft: null }, 'Certificate: 12'],
		[{ certificateDaysLeft: null, domainDaysLeft: 40 }, 'Domain: 40'],
		[{ certificateDaysLeft: null, domainDaysLeft: -3 }, 'Domain: expired 3 ago'],
		[{ certificateDaysLeft: null, domainDaysLeft: null }, null]
	])('gives %j as %j', (days, text) => {
		expect(expiryText(days)).toBe(text);
	});
});

describe('the heartbeat history', () => {
	const beat = (minute: number, ms: number | null = 5) => ({ at: `2026-12-27T20:${String(minute).padStart(2, '0')}:00Z`, status: 'UP' as const, responseTimeMs: ms, message: '' });

	it('puts a live heartbeat on top only when it is newer than the newest shown', () => {
		const shown = [beat(10), beat(9)];
		expect(withLive(shown, beat(11)).map((h) => h.at)).toEqual([beat(11).at, beat(10).at, beat(9).at]);
		expect(withLive(shown, beat(10))).toBe(shown);
		expect(withLive(shown, beat(8))).toBe(shown);
		expect(withLive([], beat(8))).toHaveLength(1);
	});

	it('spans the chart over its heartbeats, a lone one with a minute each side', () => {
		expect(timeSpan([1000])).toEqual([940, 1060]);
		expect(timeSpan([1000, 1010])).toEqual([945, 1065]);
		expect(timeSpan([1000, 1600, 1300])).toEqual([1000, 1600]);
	});

	it('keeps the reason a live heartbeat carries', () => {
		const down = { at: '2026-12-28T12:00:00Z', status: 'DOWN' as const, responseTimeMs: null, message: 'the connection failed: connection refused' };
		expect(withLive([], down)[0]!.message).toBe('the connection failed: connection refused');
	});

	it.each([
		[null, '—'],
		[0, '<1 ms'],
		[1, '1 ms'],
		[250, '250 ms']
	])('writes a response time of %j as %s', (ms, text) => {
		expect(responseText(ms)).toBe(text);
	});

	it('appends an older page without repeating a heartbeat', () => {
		expect(withOlder([beat(10), beat(9)], [beat(9), beat(8)]).map((h) => h.at)).toEqual([beat(10).at, beat(9).at, beat(8).at]);
	});

	it('charts the last 100 heartbeats oldest first, a missing response time as a gap', () => {
		const shown = Array.from({ length: 59 }, (_, i) => beat(59 - i, i === 1 ? null : i));
		const { count, timed, data } = responseTimes([...shown, ...shown.map((h) => ({ ...h, at: h.at.replace('T20', 'T19') }))]);
		expect([count, timed]).toEqual([100, 98]);
		expect(data[0][0]).toBeLessThan(data[0][99]!);
		expect(data[1][98]).toBeNull();
		expect(chartCaption(1)).toBe('Response time of the last 1 heartbeats');
	});
});
