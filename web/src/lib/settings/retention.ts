// The data retention rows: the subjects shown and their labels, the hints,
// and the check of a period before it is sent.
import type { RetentionPeriod } from '$lib/operations/retention';

export const retentionSubjects = [
	{ subject: 'HEARTBEATS', label: 'Check results' },
	{ subject: 'METRICS', label: 'Metrics' },
	{ subject: 'EVENTS', label: 'Events' },
	{ subject: 'DELIVERIES', label: 'Notification deliveries' }
] as const;

// The hub's periods in display order; subjects beyond these are not shown.
export function shownPeriods(list: readonly RetentionPeriod[]): { label: string; period: RetentionPeriod }[] {
	return retentionSubjects.flatMap(({ subject, label }) => {
		const period = list.find((p) => p.subject === subject);
		return period ? [{ label, period }] : [];
	});
}

export const keepsText = (days: number) => `Keeps ${days === 1 ? '1 day' : `${days} days`}.`;
export const boundsText = (p: RetentionPeriod) => `${p.minDays} to ${p.maxDays} days, default ${p.defaultDays}`;
export const saveFailure = (label: string) => `Could not save the ${label.toLowerCase()} period.`;

// The days to send, or the problem shown on the row.
export function checkPeriod(text: string, p: RetentionPeriod): { days: number } | { problem: string } {
	const trimmed = text.trim();
	if (!/^-?\d+$/.test(trimmed)) return { problem: 'Enter a whole number of days.' };
	const days = Number(trimmed);
	if (days < p.minDays || days > p.maxDays) return { problem: `Enter ${p.minDays} to ${p.maxDays} days.` };
	return { days };
}
