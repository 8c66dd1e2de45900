// The words of the Integrations section: account health, sync runs and the
// section's own "how long ago".
import type { PausedBy, RunOutcome, RunTrigger, SourceAccount, SourceHealth, SyncRun } from '$lib/operations/sources';

export const healthWords: Record<SourceHealth, string> = {
	OK: 'OK',
	STARTING: 'Starting',
	STALLED: 'Stalled',
	NEVER_SYNCED: 'Never synced',
	NEEDS_RECONNECT: 'Needs reconnect',
	PAUSED: 'Paused'
};

const meanings: Record<Exclude<SourceHealth, 'PAUSED'>, string> = {
	OK: 'Reads on schedule.',
	STARTING: 'The first sync is running.',
	STALLED: 'Syncs keep failing or stopped. The hub retries.',
	NEVER_SYNCED: 'No sync has finished yet.',
	NEEDS_RECONNECT: 'The source refused the key. Disconnect, then reconnect with a working key.'
};

export function healthMeaning(health: SourceHealth, pausedBy: PausedBy | null): string {
	if (health === 'PAUSED') return pausedBy === 'EXTENSION_OFF' ? 'Its extension is off. Set it on to read again.' : 'You paused it. Resume to read again.';
	return meanings[health] ?? '';
}

export const healthWord = (health: string) => healthWords[health as SourceHealth] ?? health;

export const triggerWords: Record<RunTrigger, string> = { CONNECT: 'On connect', SCHEDULE: 'On schedule', MANUAL: 'By hand' };
export const outcomeWords: Record<RunOutcome, string> = { OK: 'Done', FAILED: 'Failed', STOPPED: 'Stopped' };
export const outcomeWord = (outcome: RunOutcome | null) => (outcome === null ? 'Running' : (outcomeWords[outcome] ?? outcome));

// How long ago a timestamp was: seconds up to 90, then minutes up to 90,
// hours up to 48, then days.
export function timeAgo(at: string | null, now: number): string {
	const then = at === null ? NaN : Date.parse(at);
	if (!Number.isFinite(then)) return 'at an unknown time';
	const s = Math.floor((now - then) / 1000);
	if (s < 90) return `${Math.max(0, s)} s ago`;
	const m = Math.round(s / 60);
	if (m < 90) return `${m} min ago`;
	const h = Math.round(m / 60);
	if (h < 48) return `${h} h ago`;
	const d = Math.round(h / 24);
	return `${d} ${d === 1 ? 'day' : 'days'} ago`;
}

// The lines under an account's label.
export function accountLines(account: SourceAccount, sourceName: string, now: number): string[] {
	const lines = [`${sourceName}. ${healthWord(account.health)}. ${healthMeaning(account.health, account.pausedBy)}`];
	const synced = account.lastSyncAt === null ? 'Never synced' : `Synced ${timeAgo(account.lastSyncAt, now)}`;
	lines.push(`${synced}${account.syncing ? '. Syncing now' : ''}.`);
	if (account.lastError) lines.push(`Last error: ${account.lastError}`);
	return lines;
}

export function runLine(run: SyncRun, now: number): string {
	const ended = run.endedAt === null ? 'Not ended' : `Ended ${timeAgo(run.endedAt, now)}`;
	return `${triggerWords[run.trigger] ?? run.trigger}. Started ${timeAgo(run.startedAt, now)}. ${ended}. ${outcomeWord(run.outcome)}.`;
}

export const runCounts = (run: SyncRun) => [
	{ label: 'Inserted', count: run.inserted },
	{ label: 'Changed', count: run.changed },
	{ label: 'Unchanged', count: run.unchanged },
	{ label: 'Removed', count: run.removed }
];

// What the account's buttons allow.
export function accountControls(account: SourceAccount, working: boolean) {
	const paused = account.health === 'PAUSED';
	const byExtension = paused && account.pausedBy === 'EXTENSION_OFF';
	return {
		syncDisabled: working || account.syncing,
		resume: paused && !byExtension,
		pauseDisabled: working || byExtension,
		disconnectDisabled: working
	};
}
