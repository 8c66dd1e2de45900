// What the rules that clean a build log line share: the marker a secret
// becomes, and the character tests they read the line with, the hub's own.

export const redacted = '[redacted]';

// The text with each span (begin, end), given in any order, put as the
// marker; a span that overlaps one before it stands in that one's marker.
export function masked(text: string, spans: [number, number][]): string {
	if (spans.length === 0) return text;
	spans.sort((a, b) => a[0] - b[0]);
	let out = '';
	let copied = 0;
	for (const [begin, end] of spans) {
		if (begin < copied) {
			copied = Math.max(copied, end);
			continue;
		}
		out += text.slice(copied, begin) + redacted;
		copied = end;
	}
	return out + text.slice(copied);
}

export const asciiLower = (s: string): string => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// A character of a pair's name, or of a folder's.
export const isNameChar = (c: string | undefined): boolean => c !== undefined && /^[A-Za-z0-9._-]$/.test(c);

// ASCII 9 to 13, space, and the Unicode white-space characters.
export const isWhiteSpace = (c: string | undefined): boolean =>
	c !== undefined && /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/.test(c);
