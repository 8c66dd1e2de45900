// Reads a build log line as a terminal shows it, the way the hub reads the
// lines it keeps: escape and control sequences, control strings and
// invisible characters go whole, a backspace lets the next character take
// the place of the one before, other control characters become spaces.

const esc = 0x1b;
const bel = 0x07;
const backspace = 0x08;
const csi = 0x9b;
const st = 0x9c;

// The characters shown as nothing: what Unicode leaves undrawn by default
// (joiners, fillers, selectors, tags, and the code points kept for more of
// them) and every format character (direction marks, the number signs that
// prefix digits).
const hidden = /^[\p{Default_Ignorable_Code_Point}\p{Cf}]$/u;

const isHidden = (c: number): boolean => hidden.test(String.fromCodePoint(c));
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

// The control characters a terminal draws nothing for: they neither take
// a place nor move the cursor, as a tab, the line ends and a backspace do.
const drawsNothing = (c: number): boolean => (c < 0x20 && (c < 0x08 || c > 0x0d)) || c === 0x7f;

// The line as shown, with the controls that draw nothing left out rather
// than made spaces.
export const drawnText = (text: string): string => shownText(text, true);

export function shownText(text: string, drawn = false): string {
	const cps = Array.from(text, (c) => c.codePointAt(0) ?? 0xfffd);
	// A backspace takes the cursor back one place, so that the next
	// character is drawn over the one before it.
	const cells: string[] = [];
	let cursor = 0;
	for (let i = 0; i < cps.length; ) {
		const c = cp(cps, i);
		if (c === esc) i = escapeEnd(cps, i);
		else if (c === csi) i = sequenceEnd(cps, i + 1);
		else if (isStringIntroducer(c)) i = stringEnd(cps, i + 1);
		else if (isHidden(c)) i++;
		else if (c === backspace) {
			cursor = Math.max(0, cursor - 1);
			i++;
		} else if (drawn && drawsNothing(c)) i++;
		else {
			// A tab stays; every other control character shows as a space.
			cells[cursor++] = c !== 0x09 && (c < 0x20 || (c >= 0x7f && c <= 0x9f)) ? ' ' : String.fromCodePoint(c);
			i++;
		}
	}
	return cells.join('');
}
