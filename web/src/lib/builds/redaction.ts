// Cleaning of a build step's output line before it joins the job log: the
// lines of a private key block, the builder's secrets (also cut off by the
// line limit), signed addresses, minisign keys and signatures, the
// bundler's signing-key variables, and then every rule of the hub's own
// cleaning (key files, passwords on command lines, credentials and webhook
// secrets in addresses, authorization schemes, secret-named pairs, web
// tokens, signature values, bare cloud access keys, the tokens of published
// prefixes and a key's body line printed alone), so that a line
// leaves the builder as the hub would keep it; also where colours,
// invisible characters or backspaces hide a secret from the line's bytes.

import { redactCommandOptions } from './command-options';
import { cacheKeyValues, findDigests, keepDigests } from './digests';
import { redactFreeText } from './free-text';
import { redactNamedValues } from './named-values';
import { redactPublishedTokens } from './published-tokens';
import { drawnText, shownText } from './hidden-text';
import { asciiLower, isNameChar, isWhiteSpace, redacted } from './log-text';
import { secrecy } from './secret-names';

export { redacted };
export const cutMarker = ' [line cut]';

// The shortest secret worth looking for.
const shortestSecret = 8;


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
		// Padding makes the run one base64 value only where it brings it
		// to whole groups of four, as every encoder writes them, with a
		// last character before two of them that holds no stray bits (a
		// letter beside a key with its own "=", xKEY= or KEYx==, makes a
		// length none writes; two letters and "==" make one, but seldom
		// that last character).
		let pads = 0;
		while (text[to + pads] === '=') pads++;
		const padded = pads > 0 && pads <= 2 && (to - from + pads) % 4 === 0 && (pads === 1 || 'AQgw'.includes(text.charAt(to - 1)));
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

// The state a log keeps between lines, as the hub keeps a job's: how many
// more lines the private key block that is open may take, none when no
// block is open; and how many more lines the public key file's block that
// is open may take (0 when none is), whose body is no secret.
export interface RedactionState {
	block: number | undefined;
	publicLines: number;
}

export const freshState = (): RedactionState => ({ block: undefined, publicLines: 0 });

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

// "untrusted comment:" in standard base64, and the first bytes of a
// minisign secret key (scrypt-encrypted, and unencrypted) in it.
const minisignCommentBase64 = 'dW50cnVzdGVkIGNvbW1lbnQ6';
// The first bytes of an OpenSSH private key ("openssh-key-v1") in base64
// go as those of a minisign secret key do.
const secretKeyPrefixes = ['RWRTY0Iy', 'RWQAAEIy', 'b3BlbnNzaC1rZXktdjE'];
const minisignComment = 'untrusted comment:';
// How much of a base64 run is decoded to look at a minisign comment.
const base64Window = 120;
const base64Alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const isBase64Char = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9+/=]$/.test(c);
// At the start of the text, or after a character that cannot be part of
// the same base64 run.
const startsRun = (text: string, at: number): boolean => at === 0 || !isBase64Char(text[at - 1]);

// The most lines a key file's block takes after its opening line, and the
// one key line after a minisign secret key comment.
const keyFileLines = 200;
const minisignLines = 1;

// A PEM or RFC 4716 begin line that names a private or secret key.
function namesPrivateKey(text: string): boolean {
	const begins = text.includes('-----BEGIN') || text.includes('---- BEGIN SSH2');
	return begins && (text.includes('PRIVATE KEY') || text.includes('SECRET KEY'));
}

// The first bytes of a key file in standard base64, as a file is carried in
// a variable or a setting: "-----BEGI", "---- BEGIN SSH2" and
// "PuTTY-User-Key-File-"; and how much of the run is decoded, more than any
// first line of those files.
const encodedFileStarts = ['LS0tLS1CRUdJ', 'LS0tLSBCRUdJTiBTU0gy', 'UHVUVFktVXNlci1LZXktRmls'];
const encodedWindow = 120;

// Whether the text carries a private key file in base64, as the hub tells:
// a run of base64 that begins as such a file does and whose first line,
// decoded, names a private key (a PuTTY key file always holds one). A
// public key or a certificate says so as well, and stays.
function encodesPrivateKey(text: string): boolean {
	for (const start of encodedFileStarts) {
		for (let at = text.indexOf(start); at >= 0; at = text.indexOf(start, at + 1)) {
			if (!startsRun(text, at)) continue;
			let end = at;
			while (end < text.length && end - at < encodedWindow && isBase64Char(text[end])) end++;
			let run = text.slice(at, at + Math.floor((end - at) / 4) * 4);
			let decoded = decodeBase64(run);
			// A window cut inside the padding of a short file.
			while (decoded === undefined && run.length > 4) {
				run = run.slice(0, -4);
				decoded = decodeBase64(run);
			}
			if (decoded === undefined) continue;
			const first = decoded.split('\n')[0]!;
			if (namesPrivateKey(first) || first.startsWith('PuTTY-User-Key-File-')) return true;
		}
	}
	return false;
}

// The line a private key file begins with, and how many more lines its
// block may take: as the hub, the whole line goes.
function opensKeyBlock(text: string): number | undefined {
	if (namesPrivateKey(text) || text.includes('Private-Lines:') || encodesPrivateKey(text)) return keyFileLines;
	if (text.includes(minisignComment) && text.includes('secret key')) return minisignLines;
	return undefined;
}

// A public key file's begin line (a certificate, a public key, a
// certificate request, a revocation list, a signature), as the hub tells:
// one that names no private or secret key.
const opensPublicBlock = (text: string): boolean => (text.includes('-----BEGIN') || text.includes('---- BEGIN SSH2')) && opensKeyBlock(text) === undefined;

// Any end boundary closes a block, whatever key it names.
const closesKeyBlock = (text: string): boolean => text.includes('-----END') || text.includes('---- END') || text.includes('Private-MAC:');

// The header fields that may stand inside a key block: encrypted PEM, the
// OpenPGP armor headers and those of PuTTY key files.
const keyHeaderFields = [
	'Proc-Type',
	'DEK-Info',
	'Version',
	'Comment',
	'Hash',
	'Charset',
	'Encryption',
	'Public-Lines',
	'Private-Lines',
	'Key-Derivation',
	'Argon2-Memory',
	'Argon2-Passes',
	'Argon2-Parallelism',
	'Argon2-Salt'
];

const headerLine = (line: string): boolean => keyHeaderFields.some((field) => line.length > field.length && line.startsWith(field) && line.charAt(field.length) === ':');

// A key file's own line: one of the header fields and its colon, or only
// key characters.
const ownKeyLine = (line: string): boolean => headerLine(line) || /^[A-Za-z0-9+/=_-]*$/.test(line);

// An armor checksum: "=" and four characters.
const checksumChars = 5;
// What may stand after a key's line at the end of a logger's line (a
// quoted value's or a JSON string's end: "...", {"msg":"..."}, ["..."]),
// where a logger glues its value to its prefix (msg=, msg=", "msg":",
// app |, [cmd], INFO:), beside the blanks between words.
const keyLineClosers = ' \t"\'`}]),';
const keyLineGlue = ' \t=:|>"\'`[]({)';
const isKeyCharacter = (c: string): boolean => /^[A-Za-z0-9+/=_-]$/.test(c);
const glueBefore = (text: string, at: number): boolean => at === 0 || keyLineGlue.includes(text.charAt(at - 1));

// A key file's line inside a line of any shape that a logger, a runner or
// compose repeats on every line of the file, as the hub tells: its prefix
// glued to it or quoting it, and what the logger adds after it (a closing
// quote, more fields); or the prefix alone, or an empty value, where the
// file has a blank line (msg=, msg="", "msg":"", app |), as the name before
// an empty value ends its value too. The key's line is a header field after
// glue, or key characters after glue that end the value or the line (as
// after a blank), or that, wherever they stand, no ordinary text holds: a
// body line's width, padding at their end (as a prefix glued with "=" also
// ends) or an armor checksum. Each place is looked at once.
function inAnyShape(line: string): boolean {
	let last = line.length - 1;
	while (last >= 0 && keyLineClosers.includes(line.charAt(last))) last--;
	if (last < 0 || keyLineGlue.includes(line.charAt(last))) return true;
	for (let cut = 0; cut < line.length; cut++) if (glueBefore(line, cut) && headerLine(line.slice(cut))) return true;
	// Each run of key characters, from its end back.
	for (let stop = line.length; stop > 0; ) {
		if (!isKeyCharacter(line.charAt(stop - 1))) {
			stop--;
			continue;
		}
		// Where the line or a quoted value ends, or a blank ends a value
		// glued to its name with "=" (msg=KEY caller=...).
		const lineOrQuoteEnds = stop > last || line[stop] === '"' || line[stop] === "'";
		const blankEnds = line[stop] === ' ' || line[stop] === '\t';
		let besidesPadding = false;
		let from = stop;
		for (; from > 0 && isKeyCharacter(line.charAt(from - 1)); from--) {
			const c = line.charAt(from - 1);
			besidesPadding ||= c !== '=';
			if (!glueBefore(line, from - 1)) continue;
			const size = stop - from + 1;
			const valueEnds = lineOrQuoteEnds || (blankEnds && from >= 2 && line[from - 2] === '=');
			if (valueEnds || bodyWidths.includes(size) || (line[stop - 1] === '=' && besidesPadding) || (size === checksumChars && c === '=')) return true;
		}
		stop = from;
	}
	return false;
}

// A word of what runners, build steps and compose print before each line:
// a time (2027-01-02T09:22:01.1234567Z, 0.123), a step or a service with
// its number (#5, app-1), a sign (|, >), a name in brackets ([build]) or a
// label (remote:).
const prefixWord = (word: string): boolean =>
	/[0-9]/.test(word) || !/[A-Za-z0-9]/.test(word) || (word.length >= 2 && word.startsWith('[') && word.endsWith(']')) || (word.length >= 2 && word.endsWith(':'));

// Whether the text can be a line inside a key block, as the hub tells: blank,
// a header field or only key characters, also after a prefix that runners,
// build steps and compose print before each line, or that prefix alone.
function isKeyMaterial(text: string): boolean {
	const line = text.trim();
	if (line === '' || ownKeyLine(line)) return true;
	const parts = line.split(/([ \t]+)/);
	let onlyPrefix = true;
	for (let i = 0; i < parts.length; i += 2) {
		onlyPrefix = onlyPrefix && (parts[i] === '' || prefixWord(parts[i]!));
		if (i + 2 < parts.length && ownKeyLine(parts.slice(i + 2).join(''))) return true;
	}
	return onlyPrefix || inAnyShape(line);
}

// Standard base64 of a length that is a multiple of 4, with canonical
// padding and no stray bits, as bytes in a string; undefined otherwise.
function decodeBase64(text: string): string | undefined {
	if (text.length % 4 !== 0) return undefined;
	let out = '';
	for (let at = 0; at < text.length; at += 4) {
		const last = at + 4 === text.length;
		let pad = 0;
		let bits = 0;
		for (let k = 0; k < 4; k++) {
			const c = text.charAt(at + k);
			if (c === '=') {
				if (!last || k < 2) return undefined;
				pad++;
				bits *= 64;
				continue;
			}
			const v = base64Alphabet.indexOf(c);
			if (v < 0 || pad > 0) return undefined;
			bits = bits * 64 + v;
		}
		if ((pad === 1 && (bits & 0xff) !== 0) || (pad === 2 && (bits & 0xffff) !== 0)) return undefined;
		out += String.fromCharCode((bits >> 16) & 0xff);
		if (pad < 2) out += String.fromCharCode((bits >> 8) & 0xff);
		if (pad < 1) out += String.fromCharCode(bits & 0xff);
	}
	return out;
}

// Every encoded minisign comment must decode to a public key's comment.
function hidesEncodedKey(text: string): boolean {
	for (let at = text.indexOf(minisignCommentBase64); at >= 0; at = text.indexOf(minisignCommentBase64, at + 1)) {
		if (!startsRun(text, at)) continue;
		let end = at;
		while (end < text.length && end - at < base64Window && isBase64Char(text[end])) end++;
		const decoded = decodeBase64(text.slice(at, at + Math.floor((end - at) / 4) * 4));
		if (decoded === undefined) return true;
		let firstLine = decoded.split('\n')[0]!;
		if (firstLine.endsWith('\r')) firstLine = firstLine.slice(0, -1);
		if (!firstLine.includes('public key')) return true;
	}
	return false;
}

const holdsRawSecretKey = (text: string): boolean =>
	secretKeyPrefixes.some((prefix) => {
		for (let at = text.indexOf(prefix); at >= 0; at = text.indexOf(prefix, at + 1)) if (startsRun(text, at)) return true;
		return false;
	});

// Where a minisign public key comment's key words end in a colon followed
// by a key id: the colon's position.
function publicKeyColon(text: string): number | undefined {
	if (!text.includes(minisignComment)) return undefined;
	const words = 'public key:';
	const at = text.indexOf(words);
	if (at < 0) return undefined;
	const colon = at + words.length - 1;
	let k = colon + 1;
	while (text[k] === ' ') k++;
	const digits = k;
	while (k < text.length && /^[0-9A-Fa-f]$/.test(text.charAt(k))) k++;
	if (k === digits) return undefined;
	if (k < text.length && !isWhiteSpace(text[k])) return undefined;
	return colon;
}

// Replaces the value after every "signature" followed by "=" or ":" (or
// their URL encodings).
function redactSignatures(text: string): string {
	const lower = asciiLower(text);
	const isSpace = (c: string | undefined): boolean => c !== undefined && ' \t\n\v\f\r'.includes(c);
	let out = '';
	let copied = 0;
	for (let from = 0; ; ) {
		const at = lower.indexOf('signature', from);
		if (at < 0) break;
		let k = at + 'signature'.length;
		from = k;
		while (lower[k] === '"' || lower[k] === "'") k++;
		while (isSpace(lower[k])) k++;
		if (lower[k] === '=' || lower[k] === ':') k++;
		else if (lower.startsWith('%3d', k) || lower.startsWith('%3a', k)) k += 3;
		else continue;
		while (lower[k] === ' ' || lower[k] === '"' || lower[k] === "'") k++;
		let end = k;
		while (end < lower.length && !isSpace(lower[end]) && !'"\'&,;}'.includes(lower.charAt(end)) && !lower.startsWith('%26', end)) end++;
		if (end === k) continue;
		out += text.slice(copied, k) + redacted;
		copied = end;
		from = end;
	}
	return out + text.slice(copied);
}

// The shared free-text redaction and signature values of one piece.
const redactPiece = (piece: string): string => redactSignatures(redactFreeText(piece));

// What a secret's name, a header, a scheme or an address shows to be a
// secret: the shared redaction and signature values, each piece of a list
// of paths on its own, since a folder's name does not make the next path a
// secret value.
function redactNamed(text: string): string {
	// What makes a whole text secret (a key file, say) still takes it whole.
	const whole = redactFreeText(text);
	if (whole === redacted) return redacted;
	const colons = pathListColons(text);
	if (colons.length === 0) return redactSignatures(whole);
	const pieces: string[] = [];
	let from = 0;
	for (const colon of colons) {
		pieces.push(redactPiece(text.slice(from, colon)));
		from = colon + 1;
	}
	pieces.push(redactPiece(text.slice(from)));
	return pieces.join(':');
}

// The widths at which key files wrap their body: 64 characters of standard
// base64 in PEM, OpenPGP armor and PuTTY files, 70 in OpenSSH's.
const bodyWidths = [64, 70];
// How many folders named in small letters make a word a path.
const pathFolders = 2;
// A path's folders are words in small letters (/home/runner/work/.../build);
// a key's '/' falls about once in its line, between random characters.
const readsAsPath = (word: string): boolean => word.split('/').filter((part) => /^[a-z]{3,}$/.test(part)).length >= pathFolders;

// A whole line of a key file's body: one of the widths, standard base64
// (the body's last line may end in its padding), holding capitals, small
// letters and digits as random key material does (all but about one in
// 50,000 lines), and read neither as a path nor as a name. A digest that
// tools print in base64 alone has the width of such a line (SHA-384's 64)
// and cannot be told from one: only a tool's marker before it (sha384-)
// says it is a digest, and that makes it no line on its own.
const bodyLine = (line: string): boolean => {
	const word = line.replace(/={1,2}$/, '');
	return bodyWidths.includes(line.length) &&
	/^[A-Za-z0-9+/]+$/.test(word) &&
	/[A-Z]/.test(word) &&
	/[a-z]/.test(word) &&
	/[0-9]/.test(word) &&
	!readsAsPath(word) &&
	!readsAsName(word);
};

// What may close a word after a key's body line (quotes, a comma or
// semicolon, a JSON string's brace or bracket), and what may glue a body
// line to the word before it in a logger's line (msg=, msg=", "msg":",
// [cmd], app|).
const afterBody = '"\',;}])';
const beforeBody = '=:|>"\'`[({])';

// A body line inside the word [from, to), glued to what a logger prints
// before it and followed by the word's end or by what closes its value
// ({"msg":"<body>","ts":1}); undefined when the word holds none.
function gluedBodyLine(text: string, from: number, to: number): [number, number] | undefined {
	for (let end = to; end > from; end--) {
		if (end < to && !afterBody.includes(text.charAt(end))) continue;
		for (const width of bodyWidths) if (end - from > width && beforeBody.includes(text.charAt(end - width - 1)) && bodyLine(text.slice(end - width, end))) return [end - width, end];
	}
	return undefined;
}

// Each word that is a key's body line: printed without its block (a file
// cut by a tool, a line echoed) it is key material all the same. Quotes
// around a word, and a comma, semicolon or JSON's closing brace after it,
// are no part of it; nor is what a logger glues before it (msg="...") or
// adds after it.
function redactBodyLines(text: string): string {
	if (text.length < bodyWidths[0]!) return text;
	let out = '';
	let copied = 0;
	for (const word of text.matchAll(/[^ \t\n\v\f\r]+/g)) {
		let begin = word.index ?? 0;
		let stop = begin + word[0].length;
		while (begin < stop && (text[begin] === '"' || text[begin] === "'")) begin++;
		while (stop > begin && afterBody.includes(text.charAt(stop - 1))) stop--;
		const body: [number, number] | undefined = bodyLine(text.slice(begin, stop)) ? [begin, stop] : gluedBodyLine(text, word.index ?? 0, (word.index ?? 0) + word[0].length);
		if (body !== undefined) {
			out += text.slice(copied, body[0]) + redacted;
			copied = body[1];
		}
	}
	return copied === 0 ? text : out + text.slice(copied);
}

// The members of a JSON web key that hold its private part: an EC or OKP
// key's d, an RSA key's primes and their exponents, a symmetric key's k.
const privateKeyMembers: ReadonlySet<string> = new Set(['d', 'p', 'q', 'dp', 'dq', 'qi', 'k']);

// A JSON web key says what it is by its "kty", as the hub reads it: in a
// text that names one, the values of its private members become the marker,
// and the public ones (n, e, x, y, kid) stay. A quote is a JSON string's,
// also where the JSON is itself a string's value (\") or HTML-escaped
// (&quot;, &#34;), or the single quote of a dictionary as Python prints it,
// and every quoted text between two quotes is looked at once as a member's
// name.
function redactKeyMembers(text: string): string {
	if (!['kty"', 'kty\\"', "kty'", 'kty&quot;', 'kty&#34;'].some((mark) => text.includes(mark))) return text;
	const quotes: [number, number][] = [];
	for (let at = 0; at < text.length; ) {
		const n =
			text[at] === '"' || text[at] === "'"
				? 1
				: text[at] === '\\' && text[at + 1] === '"'
					? 2
					: text.startsWith('&quot;', at)
						? 6
						: text.startsWith('&#34;', at)
							? 5
							: 0;
		if (n > 0) {
			quotes.push([at, at + n]);
			at += n;
		} else at++;
	}
	const isSpace = (c: string | undefined): boolean => c !== undefined && ' \t\n\v\f\r'.includes(c);
	let out = '';
	let copied = 0;
	for (let q = 0; q + 3 < quotes.length; q++) {
		if (!privateKeyMembers.has(text.slice(quotes[q]![1], quotes[q + 1]![0]))) continue;
		let k = quotes[q + 1]![1];
		while (isSpace(text[k])) k++;
		if (text[k] !== ':') continue;
		k++;
		while (isSpace(text[k])) k++;
		if (quotes[q + 2]![0] !== k || quotes[q + 3]![0] === quotes[q + 2]![1]) continue;
		out += text.slice(copied, quotes[q + 2]![1]) + redacted;
		copied = quotes[q + 3]![0];
		q += 3;
	}
	return out + text.slice(copied);
}

// The hub's redaction of one reading, rule for rule. Inside a public key
// file's block a key's body line is no secret.
function redactAsTheHub(text: string, inPublicBlock = false): string {
	if (opensKeyBlock(text) !== undefined || hidesEncodedKey(text) || holdsRawSecretKey(text)) return redacted;
	const colon = publicKeyColon(text);
	if (colon !== undefined) return `${redactAsTheHub(text.slice(0, colon), inPublicBlock)}:${redactAsTheHub(text.slice(colon + 1), inPublicBlock)}`;
	// Key material, tokens of a published prefix and passwords on a command
	// line are masked first, then what names show to be secret: each stays
	// masked whatever it looks like, a digest's form included, but for the
	// value of a cache's key, which names nothing secret.
	const marked = redactKeyMembers(redactNamedValues(text));
	const before = redactCommandOptions(redactPublishedTokens(inPublicBlock ? marked : redactBodyLines(marked)));
	const named = keepDigests(before, redactNamed(before), cacheKeyValues);
	// Cloud keys are known by their shape alone, which a digest's characters
	// also take: what that rule masks inside a digest's printed form is
	// given back.
	return keepDigests(named, redactCloudKeys(named), findDigests);
}

// Everything but key blocks, in one reading of the line: the builder's own
// secrets and the front end's address and minisign rules first, then every
// rule of the hub's.
function redactText(text: string, list: readonly string[], inPublicBlock = false): string {
	let out = secrets(text, list);
	out = out.replace(signedAddress, (address) => (signatureParameter.test(address) ? redacted : address));
	out = out.replace(minisignText, redacted);
	out = out.replace(signingVariable, (_all, name: string) => `${name}=${redacted}`);
	return redactAsTheHub(out, inPublicBlock);
}

// A colour: the select-graphic-rendition sequence, its parameters and its
// final m.
const colours = /(?:\x1b\[|\x9b)[\x20-\x3f]*m/g;

// The controls a terminal draws nothing for, but the escape that begins a
// sequence.
const undrawnControl = /[\x00-\x07\x0e-\x1a\x1c-\x1f\x7f]/;

export function redactLine(line: string, list: readonly string[], state: RedactionState): string {
	// Colours, other sequences and invisible characters can hide a secret
	// from the line's bytes that a terminal shows whole: the line as shown
	// is searched too, and kept (as the hub keeps it) when it holds one.
	const shown = shownText(line);
	// Without a control that draws nothing the line as drawn is the line as
	// shown.
	const drawn = undrawnControl.test(line) ? drawnText(line) : shown;
	const readings = [line, shown, drawn];
	const anyReading = (test: (text: string) => boolean): boolean => readings.some(test);
	// Inside a public key file's block, a line that can lie in a key block
	// is its body, kept as it stands but for other secrets.
	let inPublic = false;
	if (state.publicLines > 0) {
		if (anyReading(closesKeyBlock) || !anyReading(isKeyMaterial) || readings.some((r) => opensKeyBlock(r) !== undefined)) state.publicLines = 0;
		else {
			state.publicLines--;
			inPublic = true;
		}
	}
	if (state.block !== undefined) {
		if (anyReading(closesKeyBlock)) {
			state.block = undefined;
			return redacted;
		}
		if (state.block > 0 && anyReading(isKeyMaterial)) {
			state.block--;
			return redacted;
		}
		state.block = undefined;
	}
	const opened = readings.map(opensKeyBlock).reduce<number | undefined>((most, n) => (n === undefined ? most : Math.max(most ?? 0, n)), undefined);
	if (opened !== undefined) {
		state.block = anyReading(closesKeyBlock) ? undefined : opened;
		return redacted;
	}
	if (!inPublic && anyReading(opensPublicBlock) && !anyReading(closesKeyBlock)) state.publicLines = keyFileLines;
	// A secret that controls drawn as nothing split is no run in the line
	// as shown, where they are spaces: when the line as drawn shows more
	// to mask, spaces aside, the whole line goes, as the hub takes it.
	const shownRedacted = redactText(shown, list, inPublic);
	if (drawn !== shown) {
		const drawnRedacted = redactText(drawn, list, inPublic);
		const withoutSpaces = (text: string): string => text.replaceAll(' ', '');
		if (drawnRedacted !== drawn && withoutSpaces(drawnRedacted) !== withoutSpaces(shownRedacted)) return redacted;
	}
	if (shown === line || shownRedacted !== shown) return shownRedacted;
	// Colours hide nothing a terminal shows: a line that holds no other
	// sequence is cleaned as the same line plain, and what other sequences
	// or strings hold is cleaned where it stands, without the colours.
	const uncoloured = line.replace(colours, '');
	if (uncoloured === shown) return line;
	const cleaned = redactText(uncoloured, list, inPublic);
	return cleaned === uncoloured ? line : cleaned;
}
