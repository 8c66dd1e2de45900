// How long ago the hub was last heard from.

const minute = 60_000;
const hour = 60 * minute;
const day = 24 * hour;

export function timeSince(then: number, now: number): string {
	const span = Math.max(0, now - then);
	if (span < minute) return 'just now';
	const [count, unit] =
		span < hour ? [Math.floor(span / minute), 'minute'] : span < day ? [Math.floor(span / hour), 'hour'] : [Math.floor(span / day), 'day'];
	return `${count} ${unit}${count === 1 ? '' : 's'} ago`;
}

export function ageText(lastContactAt: number | null, now: number): string {
	return lastContactAt === null ? 'No data yet' : `Data from ${timeSince(lastContactAt, now)}`;
}
