// Digests in the forms tools print them, rule for rule as the hub finds
// them, which no cleaning rule masks though a rule for random text would
// take them for a secret: SRI strings (sha256-, sha384-, sha512- and
// base64), go.sum's h1: (base64 of a SHA-256), an algorithm's name and a
// colon before hex (sha256:...), and hex after a name, as cache keys are
// made (linux-build-<64 hex>). What is known a secret by its name, a
// header or its place on a command line stays a secret in these forms too:
// only masks that a shape alone made are given back.

import { isNameChar, redacted } from './log-text';
import { words } from './secret-names';

type Span = [number, number];

// A digest after its algorithm's name: that many characters of standard
// base64, the last `pads` of them padding, or of lower-case hex.
interface Form {
	prefix: string;
	chars: number;
	hex: boolean;
	pads: number;
}

const forms: readonly Form[] = [
	{ prefix: 'sha1-', chars: 28, hex: false, pads: 1 },
	{ prefix: 'sha256-', chars: 44, hex: false, pads: 1 },
	{ prefix: 'sha384-', chars: 64, hex: false, pads: 0 },
	{ prefix: 'sha512-', chars: 88, hex: false, pads: 2 },
	{ prefix: 'h1:', chars: 44, hex: false, pads: 1 },
	{ prefix: 'sha1:', chars: 40, hex: true, pads: 0 },
	{ prefix: 'sha256:', chars: 64, hex: true, pads: 0 },
	{ prefix: 'sha384:', chars: 96, hex: true, pads: 0 },
	{ prefix: 'sha512:', chars: 128, hex: true, pads: 0 }
];

const base64Alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const isAlnum = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9]$/.test(c);

// The base64 of a digest as every encoder writes it: its padding, and no
// stray bits before it.
function digestBase64(value: string, pads: number): boolean {
	const data = value.slice(0, value.length - pads);
	if (!/^=*$/.test(value.slice(data.length)) || !/^[A-Za-z0-9+/]+$/.test(data)) return false;
	const last = base64Alphabet.indexOf(data.charAt(data.length - 1));
	return pads === 0 || (last & (pads === 1 ? 3 : 15)) === 0;
}

function endsValue(text: string, at: number, hex: boolean): boolean {
	if (at === text.length) return true;
	const c = text.charAt(at);
	return !isAlnum(c) && (hex || (c !== '+' && c !== '/' && c !== '='));
}

function namedForms(text: string, out: Span[]): void {
	for (let at = 0; at < text.length; at++) {
		if (at > 0 && isAlnum(text[at - 1])) continue;
		for (const form of forms) {
			if (!text.startsWith(form.prefix, at)) continue;
			const from = at + form.prefix.length;
			const end = from + form.chars;
			if (end > text.length || !endsValue(text, end, form.hex)) continue;
			const value = text.slice(from, end);
			if (form.hex ? /^[0-9a-f]+$/.test(value) : digestBase64(value, form.pads)) {
				out.push([at, end]);
				at = end - 1;
				break;
			}
		}
	}
}

// The hex lengths of SHA-256 and SHA-512: the shorter ones of SHA-1 and
// MD5 are also those of tokens that services give after a prefix of their
// own.
const namedHexChars = [64, 128];

// A name, a '-', '_' or '.', then the hex of a digest to the name's end.
function hexAfterNames(text: string, out: Span[]): void {
	for (const word of text.matchAll(/[A-Za-z0-9._-]+/g)) {
		const at = word.index ?? 0;
		const w = word[0];
		for (const chars of namedHexChars) {
			if (w.length < chars + 2) continue;
			const name = w.slice(0, w.length - chars - 1);
			if ('-_.'.includes(w.charAt(name.length)) && /^[0-9a-f]+$/.test(w.slice(w.length - chars)) && /[A-Za-z]/.test(name)) {
				out.push([at, at + w.length]);
				break;
			}
		}
	}
}

// Where the text holds a digest in one of those forms, in order.
export function findDigests(text: string): Span[] {
	const out: Span[] = [];
	namedForms(text, out);
	hexAfterNames(text, out);
	return out.sort((a, b) => a[0] - b[0]);
}

// The words that say a key is a cache's, as cache tools print them before
// its name or join to it (cache-key, restoreKey), and those that may stand
// between ("Cache restored from key:").
const cacheWords: ReadonlySet<string> = new Set(['cache', 'restore', 'restored', 'save', 'saved']);
const betweenWords: ReadonlySet<string> = new Set(['from', 'with', 'the', 'for', 'input']);
// How many words before the name are read.
const wordsBefore = 3;

const isBlank = (c: string | undefined): boolean => c === ' ' || c === '\t';
const isBlankOrQuote = (c: string | undefined): boolean => isBlank(c) || c === '"' || c === "'";

// Whether what stands before `at` is a cache's key name and its ':' or '=',
// quotes and blanks around them: the name's last word is "key", and a word
// that says it is a cache's stands in the name or in the words just before
// it, with nothing else but words that may stand between.
function cacheKeyBefore(text: string, at: number): boolean {
	let k = at;
	while (k > 0 && isBlankOrQuote(text[k - 1])) k--;
	if (k === 0 || (text[k - 1] !== ':' && text[k - 1] !== '=')) return false;
	k--;
	while (k > 0 && isBlankOrQuote(text[k - 1])) k--;
	let name = k;
	while (name > 0 && isNameChar(text[name - 1])) name--;
	const all = words(text.slice(name, k));
	if (all.length === 0 || all[all.length - 1] !== 'key') return false;
	all.pop();
	const cache = (w: string): boolean => cacheWords.has(w);
	const allowed = (w: string): boolean => cache(w) || betweenWords.has(w);
	if (!all.every(allowed)) return false;
	let named = all.some(cache);
	for (let n = 0; n < wordsBefore && !named && name > 0 && isBlank(text[name - 1]); n++) {
		let end = name;
		while (end > 0 && isBlank(text[end - 1])) end--;
		let word = end;
		while (word > 0 && isNameChar(text[word - 1])) word--;
		const earlier = words(text.slice(word, end));
		if (word === end || !earlier.every(allowed)) break;
		named = earlier.some(cache);
		name = word;
	}
	return named;
}

// Those of the digests that stand as the value of a cache's key, as cache
// tools print it ("Cache restored from key: Linux-build-<hex>", "cache
// key: ...", "restore_key=sha256:..."): after a name whose last word is
// "key" where a word that says it is a cache's key stands in the name or
// just before it; never after a key's name alone ("key:") or one that says
// the key is a secret ("secret key", "X-Api-Key").
export const cacheKeyValues = (text: string): Span[] => findDigests(text).filter(([begin]) => cacheKeyBefore(text, begin));

// `done`, what a redaction made of `text`, with every marker that stands
// wholly for characters of one of the spans that `spans` (findDigests or
// cacheKeyValues) finds in the text given back those characters; the spans
// are looked for only where the redaction masked something. Where the
// markers cannot be laid over the text, the redaction stays as it is.
export function keepDigests(text: string, done: string, spans: (text: string) => Span[]): string {
	if (done === text || !done.includes(redacted)) return done;
	const found = spans(text);
	if (found.length === 0) return done;
	const pieces = done.split(redacted);
	if (!text.startsWith(pieces[0]!)) return done;
	// What each marker stands for in the text, the pieces between markers
	// found in turn.
	const removed: Span[] = [];
	let at = pieces[0]!.length;
	for (let p = 1; p + 1 < pieces.length; p++) {
		const next = pieces[p] === '' ? -1 : text.indexOf(pieces[p]!, at);
		if (next < 0) return done;
		removed.push([at, next]);
		at = next + pieces[p]!.length;
	}
	const last = pieces[pieces.length - 1]!;
	if (text.length < at + last.length || !text.endsWith(last)) return done;
	removed.push([at, text.length - last.length]);
	let out = pieces[0]!;
	removed.forEach(([begin, end], k) => {
		const digest = begin < end && found.some(([b, e]) => b <= begin && end <= e);
		out += (digest ? text.slice(begin, end) : redacted) + pieces[k + 1]!;
	});
	return out;
}
