import { describe, expect, it } from 'vitest';
import type { Channel, ChannelSettings } from '$lib/operations/notifications';
import {
	checkChannelForm,
	checkDays,
	defaultPlaceholders,
	editForm,
	failureText,
	newForm,
	placeholderProblem,
	reasonText,
	securityPort,
	shownTarget,
	storedTarget,
	testOutcome,
	type ChannelForm
} from './notifications';

const template = { title: '{device}: {check} is {status}', body: '{check} at {at}' };

const channel = (kind: Channel['kind'], settings: ChannelSettings): Channel => ({
	id: 'c1',
	name: 'Ops',
	kind,
	onByDefault: false,
	settings,
	template: null,
	lastDelivery: null
});
const webhook = channel('WEBHOOK', { __typename: 'WebhookSettings', origin: 'https://hooks.example', method: 'POST', headerNames: ['X-Token'] });
const ntfy = channel('NTFY', { __typename: 'NtfySettings', server: 'https://ntfy.sh', priority: 3, tokenStored: true });
const email = channel('EMAIL', {
	__typename: 'EmailSettings',
	host: 'Mail.Example',
	port: 587,
	security: 'STARTTLS',
	username: null,
	from: 'ops@example.com',
	to: ['a@example.com', 'b@example.com'],
	passwordStored: true
});
const apprise = channel('APPRISE', { __typename: 'AppriseSettings', server: 'https://apprise.example', mode: 'CONFIG_KEY', tags: ['ops'] });

const problemsOf = (f: ChannelForm, stored: Channel | null) => {
	const checked = checkChannelForm(f, stored, defaultPlaceholders);
	return 'problems' in checked ? checked.problems : {};
};
const inputOf = (f: ChannelForm, stored: Channel | null) => {
	const checked = checkChannelForm(f, stored, defaultPlaceholders);
	if (!('input' in checked)) throw new Error(JSON.stringify(checked.problems));
	return checked.input;
};

describe('the expiry days', () => {
	it.each([
		['', 'Enter at least one number of days.'],
		[' , ', 'Enter at least one number of days.'],
		['21, 14.5', 'Use whole days, separated by commas.'],
		['21 -1', 'Use whole days, separated by commas.'],
		['12345', 'Use whole days, separated by commas.'],
		['400', 'Use days from 1 to 365.'],
		['0', 'Use days from 1 to 365.'],
		['30, 20, 10, 5, 2, 1', 'Use at most 5 values.'],
		['14, 21', 'List the largest first, each once.'],
		['21, 21', 'List the largest first, each once.']
	])('refuses %j', (text, problem) => {
		expect(checkDays(text)).toEqual({ problem });
	});

	it('takes days split at spaces and commas, largest first', () => {
		expect(checkDays(' 30,20 10 ,1')).toEqual({ days: [30, 20, 10, 1] });
		expect(checkDays('365')).toEqual({ days: [365] });
	});
});

describe('a delivery in words', () => {
	it.each([
		[{ ok: true, reason: null, code: null }, ''],
		[{ ok: false, reason: null, code: null }, 'The hub gave no reason.'],
		[{ ok: false, reason: 'HTTP_STATUS', code: 503 }, 'Target answered HTTP 503.'],
		[{ ok: false, reason: 'HTTP_STATUS', code: 700 }, 'Target answered an error.'],
		[{ ok: false, reason: 'SMTP_REFUSED', code: 550 }, 'Mail server refused (550).'],
		[{ ok: false, reason: 'SMTP_REFUSED', code: 150 }, 'Mail server refused it.'],
		[{ ok: false, reason: 'TIMED_OUT', code: null }, 'No answer in 8 seconds.'],
		[{ ok: false, reason: 'UNRESOLVED', code: null }, 'Target host name does not resolve.'],
		[{ ok: false, reason: 'TARGET_NOT_PERMITTED', code: null }, 'Target address not permitted.'],
		[{ ok: false, reason: 'SOMETHING_NEW', code: null }, 'Unknown to Pelko.']
	])('%j reads %j', (delivery, text) => {
		expect(reasonText(delivery)).toBe(text);
	});

	it('tells a test outcome', () => {
		const d = { id: 'd', channelId: 'c1', kind: 'TEST', at: '2026-01-01T00:00:00Z' };
		expect(testOutcome({ ...d, ok: true, reason: null, code: null })).toBe('Test delivered.');
		expect(testOutcome({ ...d, ok: false, reason: 'TLS_FAILED', code: null })).toBe('Test failed. TLS certificate not accepted.');
	});
});

describe('the channel targets', () => {
	it('shows and compares each kind by its target', () => {
		expect([webhook, ntfy, email, apprise].map(shownTarget)).toEqual(['https://hooks.example', 'ntfy.sh', 'Mail.Example', 'https://apprise.example']);
		expect(storedTarget(email)).toBe('mail.example:587');
		const v6 = channel('EMAIL', { ...(email.settings as Extract<ChannelSettings, { __typename: 'EmailSettings' }>), host: '2001:db8::1' });
		expect(shownTarget(v6)).toBe('[2001:db8::1]');
	});
});

describe('the channel form', () => {
	it('asks for a name and a webhook URL when adding', () => {
		const f = newForm(template);
		expect(problemsOf(f, null)).toEqual({ name: 'Enter a name.', url: 'Enter the webhook URL.' });
		f.name = ' Ops ';
		f.webhook.url = 'http://hooks.example/t';
		expect(problemsOf(f, null)).toEqual({ url: 'Enter a full https:// address.' });
		f.webhook.url = 'https://hooks.example/t/s3cr3t';
		f.webhook.headers = [{ name: 'X-Token', value: 'v' }, { name: '', value: '' }];
		expect(inputOf(f, null)).toEqual({
			name: 'Ops',
			onByDefault: false,
			settings: { webhook: { url: 'https://hooks.example/t/s3cr3t', method: 'POST', headers: [{ name: 'X-Token', value: 'v' }] } },
			template: null
		});
		f.webhook.headers = [{ name: 'Bad Name', value: 'v' }];
		expect(problemsOf(f, null)).toEqual({ headers: 'Each header needs a name and value.' });
	});

	it('keeps the stored URL and headers when editing a webhook without a URL', () => {
		const f = editForm(webhook, template);
		expect(inputOf(f, webhook).settings).toEqual({ webhook: { url: null, method: 'POST', headers: null } });
		f.webhook.url = 'https://other.example/hook';
		expect(problemsOf(f, webhook)).toEqual({ headers: 'New target: replace the headers.' });
		f.webhook.url = 'https://hooks.example/new-path';
		expect(problemsOf(f, webhook)).toEqual({});
	});

	it('asks for an ntfy topic and token again when the server changes', () => {
		const f = editForm(ntfy, template);
		expect(inputOf(f, ntfy).settings).toEqual({ ntfy: { server: 'https://ntfy.sh', topic: null, token: null, priority: 3 } });
		f.ntfy.server = 'https://ntfy.example';
		expect(problemsOf(f, ntfy)).toEqual({ topic: 'New target: enter this again.', token: 'New target: enter again or remove.' });
		f.ntfy.topic = 'bad topic';
		f.ntfy.removeToken = true;
		expect(problemsOf(f, ntfy)).toEqual({ topic: 'Use 1 to 64 letters, digits, - or _.' });
		f.ntfy.topic = 'alerts';
		expect(inputOf(f, ntfy).settings).toEqual({ ntfy: { server: 'https://ntfy.example', topic: 'alerts', token: '', priority: 3 } });
		f.ntfy.server = 'https://ntfy.example/path';
		expect(problemsOf(f, ntfy)).toEqual({ server: 'Use https:// and a host only.' });
	});

	it('judges e-mail fields, sends an IPv6 host without brackets and accepts a removed password on a new target', () => {
		const f = editForm(email, template);
		expect(f.email.to).toBe('a@example.com, b@example.com');
		// The host compares in lower case: only the letter case changed.
		f.email.host = 'mail.example';
		expect(problemsOf(f, email)).toEqual({});
		f.email.host = '[2001:db8::1]';
		expect(problemsOf(f, email)).toEqual({ password: 'New target: enter again or remove.' });
		f.email.removePassword = true;
		const sent = inputOf(f, email).settings.email as Record<string, unknown>;
		expect(sent).toMatchObject({ host: '2001:db8::1', password: '', port: 587, username: null, to: ['a@example.com', 'b@example.com'] });
		f.email.host = 'bad host';
		f.email.port = '70000';
		f.email.from = 'a@b@c';
		f.email.to = '';
		expect(problemsOf(f, email)).toEqual({
			host: 'Enter a host, like smtp.example.com.',
			port: 'Use a port from 1 to 65535.',
			from: 'Enter an email address.',
			to: 'Enter addresses, comma-separated.'
		});
		expect(securityPort('TLS', '587')).toBe('465');
		expect(securityPort('STARTTLS', '465')).toBe('587');
		expect(securityPort('TLS', '2525')).toBe('2525');
	});

	it('asks for the Apprise member of a new mode and sends the other as null', () => {
		const f = editForm(apprise, template);
		expect(inputOf(f, apprise).settings).toEqual({ apprise: { server: 'https://apprise.example', mode: 'CONFIG_KEY', urls: null, key: null, tags: ['ops'] } });
		f.apprise.mode = 'STATELESS_URLS';
		expect(problemsOf(f, apprise)).toEqual({ urls: 'Enter Apprise URLs, one per line.' });
		f.apprise.urls = 'discord://a/b\n\nmailto://c';
		expect(inputOf(f, apprise).settings).toEqual({ apprise: { server: 'https://apprise.example', mode: 'STATELESS_URLS', urls: ['discord://a/b', 'mailto://c'], key: null, tags: ['ops'] } });
		f.apprise.mode = 'CONFIG_KEY';
		f.apprise.key = 'no spaces allowed';
		expect(problemsOf(f, apprise)).toEqual({ key: 'Use 1-128 letters, digits, - or _.' });
	});

	it('checks an own template for text and the hub placeholders', () => {
		const f = editForm(webhook, template);
		f.ownTemplate = true;
		f.title = ' ';
		f.body = '{host} and {{literal}} and {a} {b} {c} {' + 'x'.repeat(40) + '}';
		expect(problemsOf(f, webhook)).toEqual({ title: 'Enter a title.', body: 'Not a placeholder: {host}, {a}, {b} and others.' });
		expect(placeholderProblem('{' + 'x'.repeat(40) + '}', defaultPlaceholders)).toBe(`Not a placeholder: {${'x'.repeat(30)}….`);
		f.title = '{check}';
		f.body = '{days}';
		expect(inputOf(f, webhook).template).toEqual({ title: '{check}', body: '{days}' });
	});
});

describe('the failure texts', () => {
	it('names the refused fields once each and tells the other codes', () => {
		const refused = { code: 'VALIDATION' as const, message: 'Some input is not valid.', fields: [
			{ field: 'name', message: 'Another channel has this name.' },
			{ field: 'settings.email.password', message: 'x' },
			{ field: 'template.title', message: 'x' },
			{ field: 'password', message: 'x' }
		] };
		expect(failureText(refused, 'save')).toBe('The hub refused: Name, Password, Template title.');
		expect(failureText({ code: 'VALIDATION', message: '', fields: [{ field: 'input', message: '' }] }, 'save')).toBe('The hub refused what was entered.');
		expect(failureText({ code: 'VALIDATION', message: '', fields: [{ field: 'certificateDays', message: '' }] }, 'settings')).toBe('The hub refused: Certificate expiry days.');
		expect(failureText({ code: 'CONFLICT', message: '' }, 'save')).toBe('Name in use. Choose another.');
		expect(failureText({ code: 'CONFLICT', message: '' }, 'delete')).toBe('Channel not deleted. Retry.');
		expect(failureText({ code: 'NOT_FOUND', message: '' }, 'test')).toBe('This channel no longer exists.');
		expect(failureText({ code: 'FORBIDDEN', message: '' }, 'settings')).toBe('Not allowed for this sign-in.');
		expect(failureText({ code: 'unreachable', message: 'The hub did not answer.' }, 'test')).toBe('The hub did not answer.');
		expect(failureText({ code: 'INTERNAL', message: '' }, 'test')).toBe('Test not sent. Retry.');
		expect(failureText({ code: 'INTERNAL', message: '' }, 'settings')).toBe('Settings not saved. Retry.');
	});
});
