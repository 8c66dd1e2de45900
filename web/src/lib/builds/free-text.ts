// The hub's redaction of free text, for build log lines: key files, the
// agent's tokens, credentials in addresses, the secret of chat webhook
// addresses, authorization schemes, secret-named pairs and JSON web tokens
// become the marker, rule for rule as the hub finds them, so that a line
// leaves the builder as the hub would keep it; everything else is copied
// unchanged.

import { asciiLower, isNameChar, isWhiteSpace, redacted } from './log-text';
import { secrecy } from './secret-names';

const isAsciiAlnum = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9]$/.test(c);
const isTokenChar = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9+\-./=_]$/.test(c);

// Credentials look like this; ordinary lower-case words do not.
function tokenShaped(run: string): boolean {
	if (run === '') return false;
	if (/^[0-9+/=_]/.test(run)) return true;
	return /[0-9+/=_A-Z]/.test(run.slice(1));
}

export const credentialRun = (run: string): boolean => run.length >= 8 && [...run].every(isTokenChar) && tokenShaped(run);

function wholeTextSecret(text: string): boolean {
	if (text.includes('-----BEGIN') && text.includes('PRIVATE KEY')) return true;
	if (text.includes('PuTTY-User-Key-File-')) return true;
	const lower = asciiLower(text);
	return lower.includes('otpauth://') || lower.includes('authorization:');
}

// The metrics agent's token and enrolment code are named by their prefix
// wherever they stand, not only after a scheme word or a secret name.
function agentSecrets(text: string): string {
	const shortest = 22;
	let out = '';
	let copied = 0;
	for (let i = 0; i < text.length; ) {
		const found = [text.indexOf('pelko_agent_', i), text.indexOf('pelko_enrol_', i)].filter((a) => a >= 0);
		if (found.length === 0) break;
		const at = Math.min(...found);
		let end = at + 12;
		while (end < text.length && /^[A-Za-z0-9_-]$/.test(text.charAt(end))) end++;
		if ((at > 0 && isAsciiAlnum(text[at - 1])) || end - (at + 12) < shortest) {
			i = at + 1;
			continue;
		}
		out += text.slice(copied, at) + redacted;
		copied = end;
		i = end;
	}
	return out + text.slice(copied);
}

// Where the user part of an address that runs on from `from` ends: its
// last "@" before the host. A password may hold "#", "?" and "/" unencoded,
// so they do not end it; after an "@" a "/" or "?" begins the path or the
// query instead. Where the authority ended at what looked like a port, a
// "/" or "?" or a quote ends the look too: a path's "@" (an npm scope) or
// a query's follows a real port.
function userPartEnd(text: string, from: number, afterPort: boolean, found: number | undefined): number | undefined {
	for (let j = from; j < text.length; j++) {
		const c = text.charAt(j);
		if (isWhiteSpace(c) || text.startsWith('://', j)) break;
		if (c === '@') found = j;
		else if ((found !== undefined || afterPort) && (c === '/' || c === '?')) break;
		else if (afterPort && '"\'<>`'.includes(c)) break;
	}
	return found;
}

// Passwords, and user names that are tokens, in the authority of addresses.
function addressCredentials(text: string): string {
	let out = '';
	let pos = 0;
	for (;;) {
		const schemeEnd = text.indexOf('://', pos);
		if (schemeEnd < 0) return out + text.slice(pos);
		const a = schemeEnd + 3;
		out += text.slice(pos, a);
		pos = a;
		let end = a;
		while (end < text.length && !'#/?'.includes(text.charAt(end)) && !isWhiteSpace(text[end])) end++;
		const authority = text.slice(a, end);
		const at = authority.lastIndexOf('@');
		if (at >= 0) {
			const user = authority.slice(0, at);
			const colon = user.indexOf(':');
			if (colon >= 0) {
				out += user.slice(0, colon + 1) + redacted;
				pos = userPartEnd(text, end, false, a + at)!;
			} else if (credentialRun(user)) {
				out += redacted;
				pos = a + at;
			}
			continue;
		}
		let from = 0;
		if (authority.startsWith('[')) {
			const close = authority.indexOf(']');
			if (close < 0) continue;
			from = close + 1;
		}
		const colon = authority.indexOf(':', from);
		if (colon < 0) continue;
		const port = /^[0-9]+$/.test(authority.slice(colon + 1));
		// The password may hold a "/", "?" or "#", and begin with digits
		// that read as a port: look on for the "@".
		const found = userPartEnd(text, end, port, undefined);
		if (found !== undefined) {
			out += authority.slice(0, colon + 1) + redacted;
			pos = found;
		}
	}
}

// The chat services whose webhook addresses carry their secret in the
// path: from where the path names the hook on, the address is the secret.
const hooks: readonly { host: string; path: string }[] = [
	{ host: 'hooks.slack.com', path: '/services/' },
	{ host: 'hooks.slack.com', path: '/workflows/' },
	{ host: 'hooks.slack.com', path: '/triggers/' },
	{ host: 'discord.com', path: '/webhooks/' },
	{ host: 'discordapp.com', path: '/webhooks/' },
	{ host: 'webhook.office.com', path: '/webhookb2/' },
	{ host: 'api.telegram.org', path: '/bot' },
	{ host: 'webexapis.com', path: '/webhooks/incoming/' },
	{ host: 'open.feishu.cn', path: '/hook/' },
	{ host: 'open.larksuite.com', path: '/hook/' }
];
// Self-hosted chat servers (Mattermost, Rocket.Chat) take hooks under
// /hooks/ on any host: there the segment after it must look like a key.
const anyHostHooks = '/hooks/';
const shortestHookKey = 17;

const pathStop = (c: string | undefined): boolean => isWhiteSpace(c) || (c !== undefined && '"\'<>`?#()[]{},;|\\'.includes(c));

function hostIs(host: string, name: string): boolean {
	const lower = asciiLower(host);
	return lower === name || (lower.length > name.length && lower.endsWith(name) && lower[lower.length - name.length - 1] === '.');
}

// Where the secret of a webhook address begins in its path, or none.
function hookSecret(host: string, path: string): number | undefined {
	for (const hook of hooks) {
		if (!hostIs(host, hook.host)) continue;
		const at = path.indexOf(hook.path);
		if (at >= 0) return at + hook.path.length;
	}
	const at = path.indexOf(anyHostHooks);
	if (at < 0) return undefined;
	const from = at + anyHostHooks.length;
	const slash = path.indexOf('/', from);
	const key = path.slice(from, slash < 0 ? undefined : slash);
	return key.length >= shortestHookKey && credentialRun(key) ? from : undefined;
}

// The secret part of the webhook addresses of the common chat services.
function webHooks(text: string): string {
	let out = '';
	let copied = 0;
	for (let scheme = text.indexOf('://'); scheme >= 0; scheme = text.indexOf('://', scheme + 3)) {
		const a = scheme + 3;
		let hostEnd = a;
		while (hostEnd < text.length && text[hostEnd] !== '/' && !pathStop(text[hostEnd])) hostEnd++;
		let host = text.slice(a, hostEnd);
		host = host.slice(host.lastIndexOf('@') + 1);
		const colon = host.indexOf(':');
		if (colon >= 0) host = host.slice(0, colon);
		let pathEnd = hostEnd;
		while (pathEnd < text.length && !pathStop(text[pathEnd]) && !text.startsWith('://', pathEnd)) pathEnd++;
		const path = text.slice(hostEnd, pathEnd);
		const secret = hookSecret(host, path);
		if (secret === undefined || secret === path.length || hostEnd + secret < copied) continue;
		out += text.slice(copied, hostEnd + secret) + redacted;
		copied = pathEnd;
	}
	return out + text.slice(copied);
}

function authorizationWords(text: string): string {
	const lower = asciiLower(text);
	let out = '';
	let copied = 0;
	for (let i = 0; i < text.length; ) {
		if (i > 0 && isAsciiAlnum(lower[i - 1])) {
			i++;
			continue;
		}
		const word = ['bearer', 'basic', 'token'].find((w) => lower.startsWith(w, i));
		if (word === undefined) {
			i++;
			continue;
		}
		let j = i + word.length;
		const gap = j;
		while (j < text.length && '\t\n\f\r :'.includes(text.charAt(j))) j++;
		if (j === gap) {
			i++;
			continue;
		}
		if (text[j] === '"' || text[j] === "'") j++;
		const start = j;
		while (j < text.length && isTokenChar(text[j])) j++;
		const run = text.slice(start, j);
		if (run.length >= 8 && tokenShaped(run)) {
			out += text.slice(copied, start) + redacted;
			copied = j;
			i = j;
		} else {
			i++;
		}
	}
	return out + text.slice(copied);
}

const endsValue = (c: string | undefined): boolean => isWhiteSpace(c) || (c !== undefined && '"\'&,;}'.includes(c));
const isGap = (c: string | undefined): boolean => c === '\t' || c === '\n' || c === '\r' || c === ' ';

// The value of every pair whose name is about secrets (password=..., a
// "token": "..." of JSON, AWS_SECRET_ACCESS_KEY=...), whatever the value
// looks like: a quoted value keeps its quotes, and an empty value, true,
// false, and a value that opens structured data or an earlier marker stay.
function secretPairs(text: string): string {
	let out = '';
	let copied = 0;
	const separator = /[:=]/g;
	for (let i = 0; i < text.length; ) {
		separator.lastIndex = i;
		const found = separator.exec(text);
		if (found === null) break;
		const at = found.index;
		i = at + 1;
		let k = at;
		while (k > 0 && (text[k - 1] === ' ' || text[k - 1] === '\t')) k--;
		if (k > 0 && (text[k - 1] === '"' || text[k - 1] === "'")) k--;
		let nameStart = k;
		while (nameStart > 0 && isNameChar(text[nameStart - 1])) nameStart--;
		if (nameStart === k || secrecy(text.slice(nameStart, k)) === 'plain') continue;
		let v = at + 1;
		while (v < text.length && isGap(text[v])) v++;
		if (v >= text.length) continue;
		let u = v;
		if (text[v] === '"' || text[v] === "'") {
			const close = text.indexOf(text.charAt(v), v + 1);
			if (close >= 0) {
				if (close > v + 1) {
					out += text.slice(copied, v + 1) + redacted;
					copied = close;
					i = close;
				}
				continue;
			}
			u = v + 1;
		}
		if (u >= text.length || text[u] === '{' || text[u] === '[') continue;
		let e = u;
		while (e < text.length && !endsValue(text[e])) e++;
		// Padding alone is no value: a base64 run whose last letters spell
		// a secret's name ("...DPw==") is not a pair.
		const value = text.slice(u, e);
		if (value === '' || /^(true|false|=+)$/i.test(value)) continue;
		out += text.slice(copied, u) + redacted;
		copied = e;
		i = e;
	}
	return out + text.slice(copied);
}

// Runs of three dot-separated base64url parts that open as a JSON object.
function webTokens(text: string): string {
	let out = '';
	let copied = 0;
	for (let i = 0; i < text.length; ) {
		const at = text.indexOf('eyJ', i);
		if (at < 0) break;
		if (at > 0 && isAsciiAlnum(text[at - 1])) {
			i = at + 1;
			continue;
		}
		let end = at;
		while (end < text.length && /^[A-Za-z0-9._-]$/.test(text.charAt(end))) end++;
		const run = text.slice(at, end);
		const parts = run.split('.');
		let cut = 0;
		if (parts.length === 3 && parts[1] !== '') cut = run.length;
		else if (parts.length === 4 && parts[3] === '' && parts[1] !== '') cut = run.length - 1;
		if (cut > 0) {
			out += text.slice(copied, at) + redacted;
			copied = at + cut;
		}
		i = end;
	}
	return out + text.slice(copied);
}

export function redactFreeText(text: string): string {
	if (wholeTextSecret(text)) return redacted;
	return webTokens(secretPairs(authorizationWords(webHooks(addressCredentials(agentSecrets(text))))));
}
