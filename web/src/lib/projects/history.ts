// The history tab's words: commit checks, reading stamps and day headings.
import type { CommitChecks, ForgeRead } from '$lib/operations/forge';
import { timeSince } from '$lib/shell/age';

export function checksWords(checks: CommitChecks | null | undefined): string {
	switch (checks?.state) {
		case 'PASSED':
			return 'Checks passed';
		case 'FAILED':
			return `${checks.failed} failed`;
		case 'PENDING':
			return 'Checks running';
		default:
			return 'No checks';
	}
}

export const stampText = (read: ForgeRead, now: number) =>
	(read.stale ? 'Stale, read ' : 'Read ') + timeSince(Date.parse(read.at), now);

export const shortSha = (sha: string) => sha.slice(0, 7);

const dayKey = (date: Date) => `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;

// The heading of a time's day in local time: today, yesterday, else the date.
export function dayHeading(at: number, now: number): string {
	const day = new Date(at);
	const today = new Date(now);
	const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
	if (dayKey(day) === dayKey(today)) return 'Today';
	if (dayKey(day) === dayKey(yesterday)) return 'Yesterday';
	return day.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
}

// Rows in their order, cut into runs of the same local day.
export function dayGroups<T>(rows: T[], timeOf: (row: T) => string, now: number): { heading: string; rows: T[] }[] {
	const groups: { key: string; heading: string; rows: T[] }[] = [];
	for (const row of rows) {
		const at = Date.parse(timeOf(row));
		const key = dayKey(new Date(at));
		const last = groups[groups.length - 1];
		if (last && last.key === key) last.rows.push(row);
		else groups.push({ key, heading: dayHeading(at, now), rows: [row] });
	}
	return groups.map(({ heading, rows }) => ({ heading, rows }));
}
