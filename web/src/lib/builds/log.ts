// A job's log as the screen holds it: lines merged by sequence, failure
// marks, and whether the view follows the newest line.
import type { LogLine } from '$lib/operations/builds';

// Whether the new lines all come after the held ones, in order: then
// they are appended as they are and nothing held changes.
export function follows(held: readonly LogLine[], more: readonly LogLine[]): boolean {
	let last = held.length > 0 ? held[held.length - 1]!.sequence : -Infinity;
	for (const line of more) {
		if (line.sequence <= last) return false;
		last = line.sequence;
	}
	return true;
}

// Merges new lines in, the later copy of a sequence winning, kept in
// sequence order. Lines that all come after the held ones are appended.
export function mergeLines(held: LogLine[], more: LogLine[]): LogLine[] {
	if (more.length === 0) return held;
	if (follows(held, more)) return held.concat(more);
	const bySequence = new Map<number, LogLine>();
	for (const line of held) bySequence.set(line.sequence, line);
	for (const line of more) bySequence.set(line.sequence, line);
	return [...bySequence.values()].sort((a, b) => a.sequence - b.sequence);
}

// The shown lines are drawn in blocks of this many: a block is laid out
// on its own, so new lines cost the browser the last block and the new
// ones rather than the whole log again.
export const blockSize = 200;

// Appends lines to the blocks: the last block is filled up to the size,
// then new blocks follow. Blocks not touched keep their identity, so the
// view leaves them as they are drawn.
export function appendToBlocks<T>(blocks: readonly (readonly T[])[], added: readonly T[], size = blockSize): (readonly T[])[] {
	if (added.length === 0) return blocks as (readonly T[])[];
	const out = blocks.slice();
	let from = 0;
	const last = out[out.length - 1];
	if (last !== undefined && last.length < size) {
		from = size - last.length;
		out[out.length - 1] = last.concat(added.slice(0, from));
	}
	for (; from < added.length; from += size) out.push(added.slice(from, from + size));
	return out;
}

export const lastSequence = (lines: LogLine[]): number | null => (lines.length > 0 ? lines[lines.length - 1]!.sequence : null);

const failurePatterns = [/\(fail[a-z]*\)/i, /^\s*error(\[[^\]]*\])?:/i, /\bFAIL\b/, /panicked at/, /ERR!/];

export const isFailureLine = (text: string) => failurePatterns.some((p) => p.test(text));

// The view follows while it is within 24 px of its bottom.
export const followSlackPx = 24;
export const atBottom = (box: { scrollTop: number; clientHeight: number; scrollHeight: number }) => box.scrollHeight - box.scrollTop - box.clientHeight <= followSlackPx;
