// The code tab's sizes, path bar and file lines.
import type { CodeEntry } from '$lib/operations/forge';

export function sizeText(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
	return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

// The hub gives every entry a size, 0 for anything but a file: a folder
// shows none.
export function entrySize(entry: CodeEntry): string {
	if (entry.kind === 'SUBMODULE') return 'Submodule';
	if (entry.kind === 'SYMLINK') return 'Link';
	if (entry.kind === 'DIRECTORY') return '';
	return sizeText(entry.size);
}

export const opens = (entry: CodeEntry) => entry.kind === 'DIRECTORY' || entry.kind === 'FILE';

export interface PathPart {
	name: string;
	path: string;
}

// "a/b/c" gives a, a/b and a/b/c; empty parts (a doubled slash) are skipped.
export function pathParts(path: string): PathPart[] {
	const names = path.split('/').filter((n) => n.length > 0);
	return names.map((name, i) => ({ name, path: names.slice(0, i + 1).join('/') }));
}

// A text's lines as numbered: a final line end does not start another line.
export function textLines(text: string): string[] {
	if (text.length === 0) return [];
	const lines = text.split(/\r?\n/);
	if (lines[lines.length - 1] === '') lines.pop();
	return lines;
}

export const fileSummary = (lineCount: number | null, size: number) =>
	(lineCount === null ? '' : `${lineCount} lines · `) + sizeText(size);

// The branches offered: the first page's, with the default branch and the
// current one put in front when that page lacks them, so that neither is
// lost after switching away from it.
export function branchOptions(listed: string[], current: string, defaultBranch: string | null): string[] {
	const missing = [defaultBranch, current].filter((b): b is string => b !== null && b !== '' && !listed.includes(b));
	return [...new Set(missing), ...listed];
}
