// Reads a build log line as a terminal shows it, the way the hub reads the
// lines it keeps: escape and control sequences, control strings and
// invisible characters go whole, other control characters become spaces.

const esc = 0x1b;
const bel = 0x07;
const csi = 0x9b;
const st = 0x9c;

// The invisible formatting, filler and selector characters a terminal
// shows as nothing (soft hyphen, zero-width space and joiners, bidi marks,
// byte order mark, variation selectors, tags, ...).
const hiddenRanges: readonly [number, number][] = [
	[0x00ad, 0x00ad],
	[0x034f, 0x034f],
	[0x0600, 0x0605],
	[0x061c, 0x061c],
	[0x06dd, 0x06dd],
	[0x070f, 0x070f],
	[0x0890, 0x0891],
	[0x08e2, 0x08e2],
	[0x115f, 0x1160],
	[0x180e, 0x180e],
	[0x200b, 0x200f],
	[0x202a, 0x202e],
	[0x2060, 0x2064],
	[0x2066, 0x206f],
	[0x3164, 0x3164],
	[0xfe00, 0xfe0f],
	[0xfeff, 0xfeff],
	[0xffa0, 0xffa0],
	[0xfff9, 0xfffb],
	[0x110bd, 0x110bd],
	[0x110cd, 0x110cd],
	[0x13430, 0x1343f],
	[0x1bca0, 0x1bca3],
	[0x1d173, 0x1d17a],
	[0xe0001, 0xe0001],
	[0xe0020, 0xe007f],
	[0xe0100, 0xe01ef]
];

const isHidden = (c: number): boolean => hiddenRanges.some(([first, last]) => c >= first && c <= last);
const isStringIntroducer = (c: number): boolean => c === 0x90 || c === 0x98 || c === 0x9d || c === 0x9e || c === 0x9f;
const code = (s: string): number => s.charCodeAt(0);
// The code point at k; -1 past the end.
const cp = (cps: number[], k: number): number => cps[k] ?? -1;

// Where reading goes on after a control string whose contents begin at
// `from`: after its terminator, at an ESC that begins a new escape, or at
// the end.
function stringEnd(cps: number[], from: number): number {
	for (let k = from; k < cps.length; k++) {
		if (cp(cps, k) === bel || cp(cps, k) === st) return k + 1;
		if (cp(cps, k) === esc) return cp(cps, k + 1) === code('\\') ? k + 2 : k;
	}
	return cps.length;
}

// Where reading goes on after a control sequence whose parameters begin at
// `from`: after its final character, or at the first one that cannot be.
function sequenceEnd(cps: number[], from: number): number {
	let k = from;
	while (cp(cps, k) >= 0x20 && cp(cps, k) <= 0x3f) k++;
	return cp(cps, k) >= 0x40 && cp(cps, k) <= 0x7e ? k + 1 : k;
}

// Where reading goes on after the ESC at `at`.
function escapeEnd(cps: number[], at: number): number {
	if (at + 1 >= cps.length) return cps.length;
	const d = String.fromCodePoint(cp(cps, at + 1));
	if ('PX^_]'.includes(d)) return stringEnd(cps, at + 2);
	if (d === '[') return sequenceEnd(cps, at + 2);
	if ('()*+'.includes(d)) {
		// A character-set designation takes one more character.
		if (at + 2 >= cps.length) return cps.length;
		return cp(cps, at + 2) >= 0x30 && cp(cps, at + 2) <= 0x7e ? at + 3 : at + 2;
	}
	if (/[0-9=>DEHMc]/.test(d)) return at + 2;
	return at + 1;
}

export function shownText(text: string): string {
	const cps = Array.from(text, (c) => c.codePointAt(0) ?? 0xfffd);
	let out = '';
	for (let i = 0; i < cps.length; ) {
		const c = cp(cps, i);
		if (c === esc) i = escapeEnd(cps, i);
		else if (c === csi) i = sequenceEnd(cps, i + 1);
		else if (isStringIntroducer(c)) i = stringEnd(cps, i + 1);
		else if (isHidden(c)) i++;
		else {
			// A tab stays; every other control character shows as a space.
			out += c !== 0x09 && (c < 0x20 || (c >= 0x7f && c <= 0x9f)) ? ' ' : String.fromCodePoint(c);
			i++;
		}
	}
	return out;
}
