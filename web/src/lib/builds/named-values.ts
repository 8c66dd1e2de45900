// Values that a name shows to be secret in the forms that markup, an
// encoding or another language gives a pair, rule for rule as the hub finds
// them: an XML element (<password>X</password>), a key and value attribute
// pair (<add key="ClearTextPassword" value="X" />), make's := and ?=, R's
// <-, Ruby's =>, a name and its value parted by a tab, a call that sets a
// named value (SetEnvironmentVariable('DB_PASSWORD','X')), a .netrc line's
// password, a shared access signature's sig= in a query, and any pair whose
// quotes or separator a logger wrote HTML-escaped or URL-encoded
// ({&quot;password&quot;: &quot;X&quot;}, password%3DX). The text is read
// once with those encodings undone, and each value becomes the marker where
// it stands in the text.

import { masked } from './log-text';
import { secrecy } from './secret-names';

// The text with the HTML entities and URL escapes of the characters that
// quote, part or close a pair read back; where each of its characters
// stands in the original (one more: the original's end), and whether it was
// written escaped.
interface Decoded {
	text: string;
	at: number[];
	escaped: boolean[];
}

// The characters an escape is read back for.
const readBack = '"\'<>&=: \t,';
const entities: readonly [string, string][] = [
	['&quot;', '"'],
	['&apos;', "'"],
	['&lt;', '<'],
	['&gt;', '>'],
	['&amp;', '&']
];
// The most digits a character reference is read with.
const mostDigits = 6;

// The escape at `at` (an entity, a character reference or a percent
// escape) of one of the characters read back: the character and the
// escape's length.
function escapeAt(text: string, at: number): [string, number] | undefined {
	if (text[at] === '%') {
		const hex = text.slice(at + 1, at + 3);
		if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return undefined;
		const c = String.fromCharCode(parseInt(hex, 16));
		return readBack.includes(c) ? [c, 3] : undefined;
	}
	if (text[at] !== '&') return undefined;
	for (const [entity, c] of entities) if (text.startsWith(entity, at)) return [c, entity.length];
	if (text[at + 1] !== '#' || at + 2 >= text.length) return undefined;
	const hex = text[at + 2] === 'x' || text[at + 2] === 'X';
	let k = at + (hex ? 3 : 2);
	const digits = k;
	let value = 0;
	while (k < text.length && k - digits < mostDigits) {
		const c = text.charAt(k);
		const d = hex ? (/^[0-9A-Fa-f]$/.test(c) ? parseInt(c, 16) : -1) : /^[0-9]$/.test(c) ? Number(c) : -1;
		if (d < 0) break;
		value = value * (hex ? 16 : 10) + d;
		k++;
	}
	if (k === digits || text[k] !== ';' || value >= 0x80 || !readBack.includes(String.fromCharCode(value))) return undefined;
	return [String.fromCharCode(value), k + 1 - at];
}

function decoded(text: string): Decoded {
	const out: Decoded = { text: '', at: [], escaped: [] };
	const chars: string[] = [];
	for (let i = 0; i < text.length; ) {
		out.at.push(i);
		const e = escapeAt(text, i);
		if (e !== undefined) {
			chars.push(e[0]);
			out.escaped.push(true);
			i += e[1];
		} else {
			chars.push(text.charAt(i));
			out.escaped.push(false);
			i++;
		}
	}
	out.at.push(text.length);
	out.text = chars.join('');
	return out;
}

const isNameChar = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9_.-]$/.test(c);
const isBlank = (c: string | undefined): boolean => c === ' ' || c === '\t';
const isSpace = (c: string | undefined): boolean => c !== undefined && ' \t\n\r\v\f'.includes(c);
const secretName = (name: string): boolean => name !== '' && secrecy(name) !== 'plain';

// What opens character data in XML, whose end is "]]>".
const cdata = '<![CDATA[';

// The separators of the pairs read here: make's, R's and Ruby's, and the
// plain ones, which only count where an escape shows a logger wrote them.
const separators = ['::=', ':=', '?=', '+=', '<-', '=>', '=', ':'];
const plainSeparator = (sep: string): boolean => sep === '=' || sep === ':';

// Where the end of a bare value is: white space, or what closes a value in
// a list, a query, a call or markup.
const endsBareValue = (c: string | undefined): boolean => c !== undefined && (isSpace(c) || ';,&)}]"\'<>'.includes(c));

function spansOf(d: Decoded): [number, number][] {
	const t = d.text;
	const spans: [number, number][] = [];
	const skipBlanks = (k: number): number => {
		while (isBlank(t[k])) k++;
		return k;
	};
	const skipSpaces = (k: number): number => {
		while (isSpace(t[k])) k++;
		return k;
	};
	const mask = (from: number, to: number): boolean => {
		if (to <= from) return false;
		spans.push([d.at[from]!, d.at[to]!]);
		return true;
	};
	// Each place is read once, as the hub reads it: a value masked is passed
	// over whole, and a look for a character or a mark answers the later
	// looks it covers.
	const found = new Map<string, [number, number]>();
	const next = (c: string, from: number): number => {
		const last = found.get(c);
		if (last !== undefined && from >= last[0] && (last[1] < 0 || from <= last[1])) return last[1];
		const at = t.indexOf(c, from);
		found.set(c, [from, at]);
		return at;
	};
	// A quoted value at `open`; past its closing quote (0: none).
	const quotedValue = (open: number): number => {
		if (t[open] !== '"' && t[open] !== "'") return 0;
		const close = next(t.charAt(open), open + 1);
		return close >= 0 && mask(open + 1, close) ? close + 1 : 0;
	};
	// A value at `at`, quoted or bare; where it ends (0: none).
	const value = (at: number): number => {
		if (t[at] === '"' || t[at] === "'") return quotedValue(at);
		let end = at;
		while (end < t.length && !endsBareValue(t[end])) end++;
		return mask(at, end) ? end : 0;
	};
	// After a secret's name at `at`: a separator of the pairs read here and
	// its value, or a tab and the value; where the value ends (0: none).
	const pair = (at: number, escaped: boolean): number => {
		let k = at;
		let tab = false;
		while (isBlank(t[k])) {
			tab ||= t[k] === '\t';
			k++;
		}
		for (const sep of separators) {
			if (!t.startsWith(sep, k)) continue;
			const escapedSep = d.escaped.slice(k, k + sep.length).some((e) => e);
			const v = skipBlanks(k + sep.length);
			const escapedValue = (t[v] === '"' || t[v] === "'") && d.escaped[v] === true;
			if (plainSeparator(sep) && !(escaped || escapedSep || escapedValue)) return 0;
			return value(v);
		}
		// NAME<TAB>VALUE.
		if (tab && k > at && k < t.length && !endsBareValue(t[k])) return value(k);
		return 0;
	};
	// <NAME>VALUE</NAME>, the element's content up to its end tag; where
	// reading goes on (0: from the next character).
	const element = (open: number): number => {
		let k = open + 1;
		while (isNameChar(t[k]) || t[k] === ':') k++;
		const name = t.slice(open + 1, k);
		if (name === '' || t[k] !== '>' || !secretName(name)) return 0;
		const from = k + 1;
		// <NAME><![CDATA[VALUE]]></NAME>.
		if (t.startsWith(cdata, from)) {
			const end = next(']]>', from);
			return end >= 0 && mask(from + cdata.length, end) ? end : 0;
		}
		const to = next('<', from);
		if (to < 0 || !t.startsWith(`</${name}>`, to)) return 0;
		mask(from, to);
		return to;
	};
	// The content of an element whose key or name attribute names a secret
	// (<entry key="password">VALUE</entry>), or of the value element inside
	// it (<setting name="Password"><value>VALUE</value></setting>), the
	// attribute's quote closing at `close`.
	const namedElement = (close: number): number => {
		const end = next('>', close + 1);
		const open = next('<', close + 1);
		if (end < 0 || (open >= 0 && open < end) || t[end - 1] === '/') return 0;
		let from = end + 1;
		if (t.startsWith('<value>', from)) from += '<value>'.length;
		const to = next('<', from);
		return to >= 0 && t.startsWith('</', to) && mask(from, to) ? to : 0;
	};
	// A quoted name [open, close]: the pair it begins, a call's first
	// argument, or a key attribute's value; where reading goes on.
	const quoted = (open: number, close: number): number => {
		if (!secretName(t.slice(open + 1, close))) return 0;
		const end = pair(close + 1, d.escaped[open] === true || d.escaped[close] === true);
		if (end > 0) return end;
		// F('NAME', 'VALUE'): a call that sets a named value.
		let before = open;
		while (before > 0 && isBlank(t[before - 1])) before--;
		const k = skipBlanks(close + 1);
		if (before > 0 && t[before - 1] === '(' && t[k] === ',') return quotedValue(skipBlanks(k + 1));
		// key="NAME" value="VALUE", as an XML element holds a setting.
		if (before > 0 && t[before - 1] === '=') {
			const attribute = before - 1;
			let word = attribute;
			while (word > 0 && isNameChar(t[word - 1])) word--;
			const name = t.slice(word, attribute);
			if ((name === 'key' || name === 'name') && t.startsWith('value', k)) {
				const v = skipBlanks(k + 5);
				if (t[v] === '=') return quotedValue(skipBlanks(v + 1));
			}
			if (name === 'key' || name === 'name') return namedElement(close);
		}
		return 0;
	};
	// A bare name [from, to): the pair it begins, a shared access
	// signature's sig= in a query, or a .netrc line's password; where
	// reading goes on.
	const bare = (from: number, to: number, netrc: boolean): number => {
		const word = t.slice(from, to);
		if (word === 'sig' && (t[from - 1] === '?' || t[from - 1] === '&') && t[to] === '=') return value(to + 1);
		if (word === 'password' && isBlank(t[to])) {
			// .netrc: after machine or default, or a line of the password alone.
			const start = skipSpaces(0);
			const v = skipBlanks(to);
			let end = v;
			while (end < t.length && !isSpace(t[end])) end++;
			if (netrc || (start === from && skipSpaces(end) === t.length)) {
				mask(v, end);
				return end;
			}
		}
		return secretName(word) ? pair(to, false) : 0;
	};
	let netrc = false;
	for (let i = 0; i < t.length; ) {
		const c = t.charAt(i);
		if (c === '<') i = Math.max(i + 1, element(i));
		else if (c === '"' || c === "'") {
			const close = next(c, i + 1);
			if (close < 0) {
				i++;
				continue;
			}
			i = Math.max(close + 1, quoted(i, close));
		} else if (isNameChar(c)) {
			let end = i;
			while (end < t.length && isNameChar(t[end])) end++;
			const word = t.slice(i, end);
			if ((word === 'machine' || word === 'default') && (i === 0 || isSpace(t[i - 1]))) netrc = true;
			i = Math.max(end, bare(i, end, netrc));
		} else i++;
	}
	return spans;
}

export function redactNamedValues(text: string): string {
	const spans = spansOf(decoded(text));
	return masked(text, spans);
}
