// Cleaning of a build step's output line before it joins the job log: the
// lines of a private key block, the builder's secrets (also cut off by the
// line limit), signed addresses, minisign keys and signatures, the
// bundler's signing-key variables, values of secret-named pairs, and bare
// cloud access keys, also where colours or invisible characters hide them
// from the line's bytes.

import { shownText } from './hidden-text';
import { secrecy } from './secret-names';

export const redacted = '[redacted]';
export const cutMarker = ' [line cut]';

// The shortest secret worth looking for.
const shortestSecret = 8;

const beginKey = /-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY( BLOCK)?-----/;
const endKey = /-----END ([A-Z0-9]+ )*PRIVATE KEY( BLOCK)?-----/;

const signedAddress = /\bhttps?:\/\/[^\s"'<>]+/gi;
const signatureParameter = /[?&](X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token|Signature|sig|token)=/i;

// Base64 runs that begin as minisign's texts do: "untrusted comment:",
// a secret key (scrypt-encrypted or not), and a key or signature of its
// Ed25519 kinds.
const minisignText =
	/(?<![A-Za-z0-9+/=])(?:dW50cnVzdGVkIGNvbW1lbnQ6|RWRTY0Iy|RWQAAEIy|RWQ[A-Za-z0-9+/]{37,}|RUQ[A-Za-z0-9+/]{37,})[A-Za-z0-9+/]*={0,2}/g;

// The bundler's signing key and its password, as a build script may print
// them.
const signingVariable =
	/\b(TAURI_SIGNING_PRIVATE_KEY|TAURI_SIGNING_PRIVATE_KEY_PASSWORD|TAURI_PRIVATE_KEY|TAURI_KEY_PASSWORD|PELKO_SIGNING_PRIVATE_KEY|PELKO_SIGNING_PRIVATE_KEY_PASSWORD)=("[^"]*"|'[^']*'|\S*)/g;

// A cloud access key id (AKIA for a long-lived key, ASIA for a session's,
// then 16 capitals or digits), wherever no capital or digit runs on into it.
const accessKeyId = /(?<![A-Z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Z0-9])/g;

// A secret access key: 40 characters of base64 holding capitals and small
// letters, as a random key does (all but about one in 900 hold digits too)
// and no word, path or hex digest of that length does. A key may hold '/'
// and '+', and what stands around it is joined to it with them too (a path
// or address with '/', a diff's sign or a concatenation with '+'), so a key
// is any 40 characters from a segment's start to a segment's end within a
// run of key characters, the '+' signs that open or close the run (a diff
// of a diff prints two) being no part of it. A key may begin or end with
// its own '/' or '+', after "a+" or inside "folder/.../config" as
// anywhere: the separator before or after those 40 is then what joins them
// to what is around. Padding after the run makes the whole run one base64
// value (a digest, say): then only the whole run can be a key.
//
// A letter or digit may also be written right beside a key: a word run on
// into it, a counter after it, the final letter of a colour sequence that
// a reading keeps. So the 40 may also stand inside segments that run on by
// up to two characters in all. Those 40 are a key only when they do not
// read as names whatever they hold, since an identifier of 41 or 42
// characters with a digit is far commoner than a key beside a letter, and
// never inside a padded value.
const secretKeyChars = 40;
// How many letters or digits in all may stand right beside a key.
const besideChars = 2;
const keyRun = /[A-Za-z0-9+/]+/g;
const isSeparator = (c: string | undefined): boolean => c === '/' || c === '+';
const secretKeyMix = (key: string): boolean => /[A-Z]/.test(key) && /[a-z]/.test(key);
// 40 that run on into a letter or digit hold two capitals and two small
// letters at least, as all but about one random key in 20 million does: a
// letter beside a digest in capitals, with a sign between, makes up no mix.
const besideMix = 2;
const mixedBeside = (key: string): boolean =>
	(key.match(/[A-Z]/g)?.length ?? 0) >= besideMix && (key.match(/[a-z]/g)?.length ?? 0) >= besideMix;

// A key holds a '/' in one of about 64 characters; 40 characters with two
// or more inside may as well be folders of a path, and 40 without a digit
// an identifier. Those are a key only when they do not read as names: a
// random key's neighbouring characters are independent draws from 64,
// where names are spelt as words are, a vowel after a consonant, digits at
// a word's end, a capital where a word begins. Each pair of neighbours adds
// how much likelier its two kinds are in folder names and identifiers than
// in random base64, in half bits (the log odds measured on the folder names
// and identifiers of a Linux system's files and headers); from ten bits on
// the 40 read as a name, unless a '+' stands inside them, which no name
// has between its letters. A random key reads as a name about once in
// five million, and is left unmasked for it (holding two slashes or no
// digit) about once in seven million.
const pathSlashes = 2;
const nameHalfBits = 20;
// Capital, vowel, other small letter, digit, separator.
const kind = (c: string): number => (/[A-Z]/.test(c) ? 0 : /[aeiou]/.test(c) ? 1 : /[a-z]/.test(c) ? 2 : /[0-9]/.test(c) ? 3 : 4);
// By the kind of a character (row) and of the next one (column).
const nameHalfBitsOfPair: readonly (readonly number[])[] = [
	[-2, 5, 0, -7, -1],
	[-6, 1, 2, -14, 1],
	[-4, 5, 0, -7, 4],
	[-5, -6, -3, 3, 7],
	[-1, 1, 1, -4, -7]
];
function readsAsName(key: string): boolean {
	if (key.slice(1, -1).includes('+')) return false;
	let halfBits = 0;
	for (let i = 1; i < key.length; i++) halfBits += nameHalfBitsOfPair[kind(key.charAt(i - 1))]![kind(key.charAt(i))]!;
	return halfBits >= nameHalfBits;
}
function randomEnough(key: string): boolean {
	if (key.slice(1, -1).split('/').length - 1 < pathSlashes && /[0-9]/.test(key)) return true;
	return !readsAsName(key);
}

function secretKeySpans(text: string): [number, number][] {
	const spans: [number, number][] = [];
	for (const run of text.matchAll(keyRun)) {
		const from = run.index ?? 0;
		const to = from + run[0].length;
		const padded = text[to] === '=';
		let lead = 0;
		while (from + lead < to && text[from + lead] === '+') lead++;
		let trail = 0;
		while (to - trail > from + lead && text[to - trail - 1] === '+') trail++;
		// How far the segment runs on before `at` and after `end`, counted
		// up to one past the most that may stand beside a key.
		const runOnBefore = (at: number): number => {
			let n = 0;
			while (n <= besideChars && at - n > from + lead && !isSeparator(text[at - n - 1])) n++;
			return n;
		};
		const runOnAfter = (end: number): number => {
			let n = 0;
			while (n <= besideChars && end + n < to - trail && !isSeparator(text[end + n])) n++;
			return n;
		};
		const whole: [number, number][] = [];
		const beside: [number, number][] = [];
		for (let at = from; at + secretKeyChars <= to; at++) {
			const end = at + secretKeyChars;
			const runOn = runOnBefore(at) + runOnAfter(end);
			if (runOn > besideChars || (padded && (runOn > 0 || (end === to && at !== from)))) continue;
			const key = text.slice(at, end);
			if (!secretKeyMix(key)) continue;
			if (runOn === 0 && randomEnough(key)) whole.push([at, end]);
			else if (runOn > 0 && mixedBeside(key) && !readsAsName(key)) beside.push([at, end]);
		}
		// Where a key fills its segments, the 40 that run on past it into a
		// sign or a path's slash are that key again, not another beside it:
		// its marker leaves them be.
		spans.push(...whole);
		for (const [begin, end] of beside) if (!whole.some(([b, e]) => begin < e && b < end)) spans.push([begin, end]);
	}
	return spans;
}

// The text with the '+', '/' and '=' that an address writes as %2B, %2F and
// %3D read back, and where each of its characters stands in the original
// (one more than the text: the original's end).
function percentDecoded(text: string): { text: string; at: number[] } {
	const encoded: Record<string, string> = { '2b': '+', '2f': '/', '3d': '=' };
	let out = '';
	const at: number[] = [];
	for (let i = 0; i < text.length; ) {
		at.push(i);
		const c = text[i] === '%' && i + 2 < text.length ? encoded[text.slice(i + 1, i + 3).toLowerCase()] : undefined;
		if (c !== undefined) {
			out += c;
			i += 3;
		} else {
			out += text[i];
			i++;
		}
	}
	at.push(text.length);
	return { text: out, at };
}

// Cloud access key ids and secret access keys, wherever they stand: inside
// a path, an address (percent-encoded there) or after a word.
function redactCloudKeys(original: string): string {
	const decoded = percentDecoded(original);
	const text = decoded.text;
	const spans = secretKeySpans(text);
	for (const id of text.matchAll(accessKeyId)) spans.push([id.index ?? 0, (id.index ?? 0) + id[0].length]);
	if (spans.length === 0) return original;
	spans.sort((a, b) => a[0] - b[0]);
	// One marker for spans that overlap or touch.
	let out = '';
	let copied = 0;
	let marked = false;
	for (const [keyBegin, keyEnd] of spans) {
		const begin = decoded.at[keyBegin] ?? original.length;
		const end = decoded.at[keyEnd] ?? original.length;
		if (marked && begin <= copied) {
			copied = Math.max(copied, end);
			continue;
		}
		out += original.slice(copied, begin) + redacted;
		copied = end;
		marked = true;
	}
	return out + original.slice(copied);
}

// The state a log keeps between lines: inside a private key block or not.
export interface RedactionState {
	inKey: boolean;
}

export const freshState = (): RedactionState => ({ inKey: false });

function replaceAll(text: string, secret: string): string {
	return text.split(secret).join(redacted);
}

function secrets(line: string, list: readonly string[]): string {
	const wanted = list.filter((s) => s.length >= shortestSecret);
	const cut = line.endsWith(cutMarker);
	let text = cut ? line.slice(0, -cutMarker.length) : line;
	for (const secret of wanted) text = replaceAll(text, secret);
	if (cut) {
		// A secret the line limit cut through: its beginning ends the text.
		for (const secret of wanted) {
			for (let n = Math.min(secret.length - 1, text.length); n >= 1; n--) {
				if (text.endsWith(secret.slice(0, n))) {
					text = text.slice(0, text.length - n) + redacted;
					break;
				}
			}
		}
		text += cutMarker;
	}
	return text;
}

const isNameChar = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9._-]$/.test(c);
// ASCII 9 to 13, space, and the Unicode white-space characters.
const isWhiteSpace = (c: string | undefined): boolean =>
	c !== undefined && /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/.test(c);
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
		const value = text.slice(u, e);
		if (value === '' || /^(true|false)$/i.test(value)) continue;
		out += text.slice(copied, u) + redacted;
		copied = e;
		i = e;
	}
	return out + text.slice(copied);
}

// The colons that join the paths of a list ("/opt/pin:/usr/bin") or end a
// path: the folder before one is no name of a secret, even when it reads as
// one and would take the next path for its value.
function pathListColons(text: string): number[] {
	const out: number[] = [];
	for (let colon = text.indexOf(':'); colon >= 0; colon = text.indexOf(':', colon + 1)) {
		if (colon + 1 < text.length && text[colon + 1] !== '/') continue;
		let name = colon;
		while (name > 0 && isNameChar(text[name - 1])) name--;
		if (name === colon || name === 0 || text[name - 1] !== '/' || (name > 1 && text[name - 2] === '/')) continue;
		if (secrecy(text.slice(name, colon)) !== 'plain') out.push(colon);
	}
	return out;
}

// Secret-named pairs in each path of a list on its own.
function redactPairs(text: string): string {
	const pieces: string[] = [];
	let from = 0;
	for (const colon of pathListColons(text)) {
		pieces.push(secretPairs(text.slice(from, colon)));
		from = colon + 1;
	}
	pieces.push(secretPairs(text.slice(from)));
	return pieces.join(':');
}

// Everything but key blocks, in one reading of the line.
function redactText(text: string, list: readonly string[]): string {
	let out = secrets(text, list);
	out = out.replace(signedAddress, (address) => (signatureParameter.test(address) ? redacted : address));
	out = out.replace(minisignText, redacted);
	out = out.replace(signingVariable, (_all, name: string) => `${name}=${redacted}`);
	return redactCloudKeys(redactPairs(out));
}

export function redactLine(line: string, list: readonly string[], state: RedactionState): string {
	// Colours, other sequences and invisible characters can hide a secret
	// from the line's bytes that a terminal shows whole: the line as shown
	// is searched too, and kept (as the hub keeps it) when it holds one.
	const shown = shownText(line);
	const marks = (pattern: RegExp): boolean => pattern.test(line) || pattern.test(shown);
	if (state.inKey) {
		if (marks(endKey)) state.inKey = false;
		return redacted;
	}
	if (marks(beginKey)) {
		const opened = beginKey.test(shown) ? shown : line;
		state.inKey = !endKey.test(opened.slice(opened.search(beginKey) + 1));
		return redacted;
	}
	if (shown !== line) {
		const shownRedacted = redactText(shown, list);
		if (shownRedacted !== shown) return shownRedacted;
	}
	return redactText(line, list);
}
