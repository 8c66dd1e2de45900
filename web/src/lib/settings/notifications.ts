// The Notifications section's rules: the words of kinds and delivery
// outcomes, the target a channel sends to, the channel form with its
// write-only secrets and its checks before anything is sent, the expiry
// days, and the failure texts of the hub's answers.
import type { ApiError } from '$lib/hub/errors';
import type { Channel, ChannelInput, ChannelKind, Delivery, Template } from '$lib/operations/notifications';

export const kindWords: Record<ChannelKind, string> = { WEBHOOK: 'Webhook', NTFY: 'ntfy', EMAIL: 'Email', APPRISE: 'Apprise' };
export const kinds: readonly ChannelKind[] = ['WEBHOOK', 'NTFY', 'EMAIL', 'APPRISE'];

export const deliveryKindWords: Record<string, string> = {
	DOWN: 'Down',
	UP: 'Up',
	STILL_DOWN: 'Still down',
	CERTIFICATE_EXPIRY: 'Certificate expiry',
	DOMAIN_EXPIRY: 'Domain expiry',
	TEST: 'Test'
};

const reasonWords: Record<string, string> = {
	TARGET_NOT_PERMITTED: 'Target address not permitted.',
	BAD_ADDRESS: 'Target address not valid.',
	SECRET_UNREADABLE: 'Secrets unreadable: re-enter.',
	SETUP_FAILED: 'Message could not be built.',
	CONNECTION_FAILED: 'Could not connect to target.',
	TLS_FAILED: 'TLS certificate not accepted.',
	TIMED_OUT: 'No answer in 8 seconds.',
	HTTP_STATUS: 'Target answered an error.',
	NO_STARTTLS: 'Mail server has no STARTTLS.',
	SMTP_REFUSED: 'Mail server refused it.',
	NOT_UNDERSTOOD: 'Target did not understand it.',
	UNRESOLVED: 'Target host name does not resolve.'
};

const whole = (n: unknown, low: number, high: number): n is number => typeof n === 'number' && Number.isInteger(n) && n >= low && n <= high;

// Empty for a delivery that succeeded.
export function reasonText(d: Pick<Delivery, 'ok' | 'reason' | 'code'>): string {
	if (d.ok) return '';
	if (!d.reason) return 'The hub gave no reason.';
	if (d.reason === 'HTTP_STATUS' && whole(d.code, 100, 599)) return `Target answered HTTP ${d.code}.`;
	if (d.reason === 'SMTP_REFUSED' && whole(d.code, 200, 599)) return `Mail server refused (${d.code}).`;
	return reasonWords[d.reason] ?? 'Unknown to Pelko.';
}

export const defaultDays = [21, 14, 7];
export const defaultPlaceholders = ['{device}', '{check}', '{status}', '{previous}', '{message}', '{at}', '{days}'];
export const publicNtfyServer = 'https://ntfy.sh';
export const exampleOrigin = 'https://ntfy.example.com';
export const exampleSmtpHost = 'smtp.example.com';

// The origin of an https address that has nothing after its host (no user
// part, path, query, fragment, white space or backslash); else none.
export function httpsOriginOnly(text: string): string | null {
	if (!/^https:\/\/[^/?#@\s\\]+\/?$/i.test(text)) return null;
	try {
		const url = new URL(text);
		return url.protocol === 'https:' && url.hostname !== '' ? url.origin : null;
	} catch {
		return null;
	}
}

function httpsOrigin(text: string): string | null {
	if (/\s|\\/.test(text)) return null;
	try {
		const url = new URL(text);
		return url.protocol === 'https:' && url.hostname !== '' ? url.origin : null;
	} catch {
		return null;
	}
}

const hostName = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*$/;
const bracketedV6 = /^\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]$/;
const isHost = (text: string) => hostName.test(text) || bracketedV6.test(text);
// The hub keeps an IPv6 host without its brackets; the form shows them.
const bracketed = (host: string) => (host.includes(':') && !host.startsWith('[') ? `[${host}]` : host);
const unbracketed = (host: string) => (host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host);

// What the list shows as the channel's target.
export function shownTarget(c: Channel): string {
	const s = c.settings;
	switch (s.__typename) {
		case 'WebhookSettings':
			return s.origin || 'Not shown';
		case 'NtfySettings': {
			const origin = httpsOriginOnly(s.server);
			return origin ? new URL(origin).host : 'Not shown';
		}
		case 'EmailSettings': {
			const host = bracketed(s.host);
			return isHost(host) ? host : 'Not shown';
		}
		case 'AppriseSettings':
			return httpsOriginOnly(s.server) ?? 'Not shown';
	}
	return 'Not shown';
}

// The target a stored channel's secrets belong to, for telling a change of
// target; none when it cannot be formed.
export function storedTarget(c: Channel): string | null {
	const s = c.settings;
	switch (s.__typename) {
		case 'WebhookSettings':
			return s.origin || null;
		case 'NtfySettings':
		case 'AppriseSettings':
			return httpsOriginOnly(s.server);
		case 'EmailSettings':
			return `${bracketed(s.host).toLowerCase()}:${s.port}`;
	}
	return null;
}

export interface HeaderRow {
	name: string;
	value: string;
}

export interface ChannelForm {
	name: string;
	kind: ChannelKind;
	onByDefault: boolean;
	ownTemplate: boolean;
	title: string;
	body: string;
	webhook: { url: string; method: 'POST' | 'PUT'; replaceHeaders: boolean; headers: HeaderRow[] };
	ntfy: { server: string; topic: string; token: string; removeToken: boolean; priority: number };
	email: { host: string; port: string; security: 'STARTTLS' | 'TLS'; username: string; password: string; removePassword: boolean; from: string; to: string };
	apprise: { server: string; mode: 'STATELESS_URLS' | 'CONFIG_KEY'; urls: string; key: string; tags: string };
}

export function newForm(defaultTemplate: Template): ChannelForm {
	return {
		name: '',
		kind: 'WEBHOOK',
		onByDefault: false,
		ownTemplate: false,
		title: defaultTemplate.title,
		body: defaultTemplate.body,
		webhook: { url: '', method: 'POST', replaceHeaders: true, headers: [] },
		ntfy: { server: publicNtfyServer, topic: '', token: '', removeToken: false, priority: 3 },
		email: { host: '', port: '587', security: 'STARTTLS', username: '', password: '', removePassword: false, from: '', to: '' },
		apprise: { server: '', mode: 'STATELESS_URLS', urls: '', key: '', tags: '' }
	};
}

// Editing starts from the settings read back and empty secrets.
export function editForm(c: Channel, defaultTemplate: Template): ChannelForm {
	const f = newForm(c.template ?? defaultTemplate);
	f.name = c.name;
	f.kind = c.kind;
	f.onByDefault = c.onByDefault;
	f.ownTemplate = c.template !== null;
	f.webhook.replaceHeaders = false;
	const s = c.settings;
	if (s.__typename === 'WebhookSettings') f.webhook.method = s.method;
	if (s.__typename === 'NtfySettings') Object.assign(f.ntfy, { server: s.server, priority: s.priority });
	if (s.__typename === 'EmailSettings')
		Object.assign(f.email, { host: bracketed(s.host), port: String(s.port), security: s.security, username: s.username ?? '', from: s.from, to: s.to.join(', ') });
	if (s.__typename === 'AppriseSettings') Object.assign(f.apprise, { server: s.server, mode: s.mode, tags: s.tags.join(', ') });
	return f;
}

// The stored header names as rows with empty values, for "Replace headers".
export const headerRowsOf = (c: Channel | null): HeaderRow[] =>
	c && c.settings.__typename === 'WebhookSettings' ? c.settings.headerNames.map((name) => ({ name, value: '' })) : [];

// Switching the security also switches the port when it still holds the
// other's default.
export function securityPort(security: 'STARTTLS' | 'TLS', port: string): string {
	if (security === 'TLS' && port === '587') return '465';
	if (security === 'STARTTLS' && port === '465') return '587';
	return port;
}

export type FormField =
	| 'name'
	| 'url'
	| 'headers'
	| 'server'
	| 'topic'
	| 'token'
	| 'host'
	| 'port'
	| 'password'
	| 'from'
	| 'to'
	| 'urls'
	| 'key'
	| 'title'
	| 'body';
export const fieldOrder: readonly FormField[] = ['name', 'url', 'headers', 'server', 'topic', 'token', 'host', 'port', 'password', 'from', 'to', 'urls', 'key', 'title', 'body'];
export type FormProblems = Partial<Record<FormField, string>>;

const httpToken = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;
const mailbox = /^[^\s,@]+@[^\s,@]+$/;
const listOf = (text: string) => text.split(/[\s,]+/).filter((p) => p !== '');
const tagsOf = (text: string) => text.split(',').map((t) => t.trim()).filter((t) => t !== '');

// The words in braces that the hub does not list, as the form names them.
export function placeholderProblem(text: string, placeholders: readonly string[]): string | null {
	const plain = text.replaceAll('{{', '').replaceAll('}}', '');
	const unknown: string[] = [];
	for (const match of plain.matchAll(/\{[^{}]*\}/g)) {
		if (!placeholders.includes(match[0]) && !unknown.includes(match[0])) unknown.push(match[0]);
	}
	if (unknown.length === 0) return null;
	const cut = (w: string) => (w.length > 32 ? `${w.slice(0, 31)}…` : w);
	const named = unknown.slice(0, 3).map(cut).join(', ');
	return `Not a placeholder: ${named}${unknown.length > 3 ? ' and others' : ''}.`;
}

export function templateProblems(title: string, body: string, placeholders: readonly string[]): FormProblems {
	const problems: FormProblems = {};
	const titleProblem = title.trim() === '' ? 'Enter a title.' : placeholderProblem(title, placeholders);
	const bodyProblem = body.trim() === '' ? 'Enter a body.' : placeholderProblem(body, placeholders);
	if (titleProblem) problems.title = titleProblem;
	if (bodyProblem) problems.body = bodyProblem;
	return problems;
}

// The input to send, or every problem; `stored` is the channel being
// edited (none when adding).
export function checkChannelForm(f: ChannelForm, stored: Channel | null, placeholders: readonly string[]): { input: ChannelInput } | { problems: FormProblems } {
	const problems: FormProblems = {};
	const editing = stored !== null;
	const before = stored ? storedTarget(stored) : null;
	const changed = (target: string | null) => editing && (before === null || target !== before);
	const name = f.name.trim();
	if (name === '') problems.name = 'Enter a name.';
	let settings: Record<string, unknown> = {};
	if (f.kind === 'WEBHOOK') {
		const w = f.webhook;
		const url = w.url.trim();
		let target = before;
		if (url === '') {
			if (!editing) problems.url = 'Enter the webhook URL.';
		} else {
			target = httpsOrigin(url);
			if (!target) problems.url = 'Enter a full https:// address.';
		}
		const storedNames = stored?.settings.__typename === 'WebhookSettings' ? stored.settings.headerNames : [];
		let headers: HeaderRow[] | null = null;
		if (!w.replaceHeaders) {
			if (storedNames.length > 0 && url !== '' && changed(target)) problems.headers = 'New target: replace the headers.';
		} else {
			const filled = w.headers.filter((h) => h.name.trim() !== '' || h.value !== '');
			if (filled.some((h) => h.name.trim() === '' || h.value === '' || !httpToken.test(h.name.trim()))) problems.headers = 'Each header needs a name and value.';
			headers = filled.map((h) => ({ name: h.name.trim(), value: h.value }));
		}
		settings = { webhook: { url: url === '' ? null : url, method: w.method, headers } };
	} else if (f.kind === 'NTFY') {
		const n = f.ntfy;
		const target = httpsOriginOnly(n.server.trim());
		if (!target) problems.server = 'Use https:// and a host only.';
		const moved = changed(target);
		if (n.topic === '' && moved) problems.topic = 'New target: enter this again.';
		else if (!(n.topic === '' && editing) && !/^[A-Za-z0-9_-]{1,64}$/.test(n.topic)) problems.topic = 'Use 1 to 64 letters, digits, - or _.';
		const tokenStored = stored?.settings.__typename === 'NtfySettings' && stored.settings.tokenStored;
		if (moved && tokenStored && n.token === '' && !n.removeToken) problems.token = 'New target: enter again or remove.';
		settings = {
			ntfy: { server: n.server.trim(), topic: n.topic === '' ? null : n.topic, token: n.removeToken ? '' : n.token === '' ? null : n.token, priority: n.priority }
		};
	} else if (f.kind === 'EMAIL') {
		const e = f.email;
		const host = e.host.trim();
		if (!isHost(host)) problems.host = `Enter a host, like ${exampleSmtpHost}.`;
		const port = e.port.trim();
		const portOk = /^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535;
		if (!portOk) problems.port = 'Use a port from 1 to 65535.';
		if (!mailbox.test(e.from.trim())) problems.from = 'Enter an email address.';
		const to = listOf(e.to);
		if (to.length === 0 || !to.every((a) => mailbox.test(a))) problems.to = 'Enter addresses, comma-separated.';
		const passwordStored = stored?.settings.__typename === 'EmailSettings' && stored.settings.passwordStored;
		if (changed(`${host.toLowerCase()}:${Number(port)}`) && passwordStored && e.password === '' && !e.removePassword) problems.password = 'New target: enter again or remove.';
		const username = e.username.trim();
		settings = {
			email: {
				host: unbracketed(host),
				port: portOk ? Number(port) : null,
				security: e.security,
				username: username === '' ? null : username,
				password: e.removePassword ? '' : e.password === '' ? null : e.password,
				from: e.from.trim(),
				to
			}
		};
	} else {
		const a = f.apprise;
		const target = httpsOriginOnly(a.server.trim());
		if (!target) problems.server = 'Use https:// and a host only.';
		const storedMode = stored?.settings.__typename === 'AppriseSettings' ? stored.settings.mode : null;
		const lines = a.urls.split('\n').map((l) => l.trim()).filter((l) => l !== '');
		const typed = a.mode === 'STATELESS_URLS' ? lines.length > 0 : a.key !== '';
		const judge = !editing || storedMode !== a.mode || changed(target) || typed;
		let urls: string[] | null = null;
		let key: string | null = null;
		if (a.mode === 'STATELESS_URLS') {
			if (judge && (lines.length === 0 || !lines.every((l) => /^[A-Za-z][A-Za-z0-9+.-]*:\/\/\S+$/.test(l)))) problems.urls = 'Enter Apprise URLs, one per line.';
			urls = lines.length > 0 ? lines : null;
		} else {
			if (judge && !/^[A-Za-z0-9_-]{1,128}$/.test(a.key)) problems.key = 'Use 1-128 letters, digits, - or _.';
			key = a.key === '' ? null : a.key;
		}
		settings = { apprise: { server: a.server.trim(), mode: a.mode, urls, key, tags: tagsOf(a.tags) } };
	}
	if (f.ownTemplate) Object.assign(problems, templateProblems(f.title, f.body, placeholders));
	if (Object.keys(problems).length > 0) return { problems };
	return { input: { name, onByDefault: f.onByDefault, settings, template: f.ownTemplate ? { title: f.title, body: f.body } : null } };
}

// The expiry days as typed, or the problem.
export function checkDays(text: string): { days: number[] } | { problem: string } {
	const parts = text.split(/[\s,]+/).filter((p) => p !== '');
	if (parts.length === 0) return { problem: 'Enter at least one number of days.' };
	if (parts.some((p) => !/^\d{1,4}$/.test(p))) return { problem: 'Use whole days, separated by commas.' };
	const days = parts.map(Number);
	if (days.some((d) => d < 1 || d > 365)) return { problem: `Use days from ${1} to ${365}.` };
	if (days.length > 5) return { problem: `Use at most ${5} values.` };
	if (days.some((d, i) => i > 0 && d >= days[i - 1]!)) return { problem: 'List the largest first, each once.' };
	return { days };
}

export const daysHint = `Days left before a certificate or domain notice: up to 5, from 1 to 365, largest first. Default ${defaultDays.join(', ')}.`;

const fieldNames: Record<string, string> = {
	name: 'Name',
	url: 'URL',
	headers: 'Headers',
	server: 'Server',
	topic: 'Topic',
	token: 'Access token',
	priority: 'Priority',
	host: 'SMTP host',
	port: 'Port',
	username: 'User name',
	password: 'Password',
	from: 'From',
	to: 'To',
	urls: 'Apprise URLs',
	key: 'Configuration key',
	tags: 'Tags',
	title: 'Template title',
	body: 'Template body',
	certificateDays: 'Certificate expiry days'
};

export type Action = 'save' | 'delete' | 'test' | 'settings';
const otherFailure: Record<Action, string> = {
	save: 'Channel not saved. Retry.',
	delete: 'Channel not deleted. Retry.',
	test: 'Test not sent. Retry.',
	settings: 'Settings not saved. Retry.'
};

export function failureText(error: ApiError, action: Action): string {
	switch (error.code) {
		case 'VALIDATION': {
			const names: string[] = [];
			for (const f of error.fields ?? []) {
				const last = f.field.split('.').pop() ?? '';
				const named = fieldNames[last];
				if (named && !names.includes(named)) names.push(named);
			}
			return names.length > 0 ? `The hub refused: ${names.join(', ')}.` : 'The hub refused what was entered.';
		}
		case 'CONFLICT':
			return action === 'save' ? 'Name in use. Choose another.' : otherFailure[action];
		case 'NOT_FOUND':
			return 'This channel no longer exists.';
		case 'FORBIDDEN':
			return 'Not allowed for this sign-in.';
		case 'unreachable':
		case 'malformed':
			return error.message;
		default:
			return otherFailure[action];
	}
}

// "Test delivered.", or "Test failed." and the reason when there is one.
export const testOutcome = (d: Delivery) => (d.ok ? 'Test delivered.' : `Test failed.${reasonText(d) ? ` ${reasonText(d)}` : ''}`);

// After a deletion: the "Delete" button of the channel now in the same
// place, else the one before, else none ("Add channel").
export function focusAfterDelete(list: readonly Channel[], index: number): string | null {
	return list[index]?.id ?? list[index - 1]?.id ?? null;
}
