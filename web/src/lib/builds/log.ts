// A job's log as the screen holds it: lines merged by sequence, failure
// marks, and whether the view follows the newest line.
import type { LogLine } from '$lib/operations/builds';

// Merges new lines in, the later copy of a sequence winning, kept in
// sequence order. Lines that all come after the held ones are appended.
export function mergeLines(held: LogLine[], more: LogLine[]): LogLine[] {
	if (more.length === 0) return held;
	const last = held.length > 0 ? held[held.length - 1]!.sequence : -Infinity;
	let ordered = true;
	for (let i = 0; i < more.length; i++) {
		if (more[i]!.sequence <= (i === 0 ? last : more[i - 1]!.sequence)) {
			ordered = false;
			break;
		}
	}
	if (ordered) return held.concat(more);
	const bySequence = new Map<number, LogLine>();
	for (const line of held) bySequence.set(line.sequence, line);
	for (const line of more) bySequence.set(line.sequence, line);
	return [...bySequence.values()].sort((a, b) => a.sequence - b.sequence);
}

export const lastSequence = (lines: LogLine[]): number | null => (lines.length > 0 ? lines[lines.length - 1]!.sequence : null);

const failurePatterns = [/\(fail[a-z]*\)/i, /^\s*error(\[[^\]]*\])?:/i, /\bFAIL\b/, /panicked at/, /ERR!/];

export const isFailureLine = (text: string) => failurePatterns.some((p) => p.test(text));

// The view follows while it is within 24 px of its bottom.
export const followSlackPx = 24;
export const atBottom = (box: { scrollTop: number; clientHeight: number; scrollHeight: number }) => box.scrollHeight - box.scrollTop - box.clientHeight <= followSlackPx;
