// The words and tones of the Builds screen: job states, targets, a
// release's summary and how long a job has been in its state.
import type { Builder, BuildJob, BuildTarget, JobState, Release } from '$lib/operations/builds';

export type Tone = 'waiting' | 'active' | 'done' | 'failed' | 'stopped';

export const targetOrder: readonly BuildTarget[] = ['LINUX_X86_64', 'DARWIN_UNIVERSAL'];
export const targetWords: Record<BuildTarget, string> = { LINUX_X86_64: 'linux-x86_64', DARWIN_UNIVERSAL: 'darwin-universal' };
export const targetWord = (target: string) => targetWords[target as BuildTarget] ?? target.toLowerCase();

export const stateWords: Record<JobState, { word: string; tone: Tone }> = {
	QUEUED: { word: 'Queued', tone: 'waiting' },
	CLAIMED: { word: 'Claimed', tone: 'active' },
	BUILDING: { word: 'Building', tone: 'active' },
	UPLOADING: { word: 'Uploading', tone: 'active' },
	PUBLISHED: { word: 'Published', tone: 'done' },
	FAILED: { word: 'Failed', tone: 'failed' },
	CANCELLED: { word: 'Cancelled', tone: 'stopped' }
};
export const stateWord = (state: string) => stateWords[state as JobState] ?? { word: state, tone: 'waiting' as Tone };

const activeStates: readonly JobState[] = ['CLAIMED', 'BUILDING', 'UPLOADING'];
export const hasEnded = (job: BuildJob) => job.state === 'PUBLISHED' || job.state === 'FAILED' || job.state === 'CANCELLED';

export function summary(release: Release): { word: string; tone: Tone } {
	const states = release.jobs.map((j) => j.state);
	if (states.some((s) => activeStates.includes(s))) return { word: 'Building', tone: 'active' };
	if (states.includes('QUEUED')) return { word: 'Queued', tone: 'waiting' };
	if (states.includes('FAILED')) return { word: 'Failed', tone: 'failed' };
	if (states.length > 0 && states.every((s) => s === 'PUBLISHED')) return { word: 'Published', tone: 'done' };
	if (states.includes('PUBLISHED')) return { word: 'Partly published', tone: 'done' };
	return { word: 'Cancelled', tone: 'stopped' };
}

export const countLine = (release: Release) => `${release.jobs.filter((j) => j.state === 'PUBLISHED').length} of ${release.jobs.length} published`;

const minute = 60_000;
const hour = 60 * minute;
const day = 24 * hour;

export function spanWords(ms: number): string | null {
	if (ms < minute) return null;
	const [count, unit] = ms < hour ? [Math.floor(ms / minute), 'minute'] : ms < day ? [Math.floor(ms / hour), 'hour'] : [Math.floor(ms / day), 'day'];
	return `${count} ${unit}${count === 1 ? '' : 's'}`;
}

// "for 3 minutes" while in the state, "5 hours ago" once ended.
export function timeInState(job: BuildJob, now: number): string {
	const since = Date.parse(job.stateChangedAt);
	const span = spanWords(Number.isFinite(since) ? Math.max(0, now - since) : 0);
	if (hasEnded(job)) return span === null ? 'just now' : `${span} ago`;
	return `for ${span ?? 'under a minute'}`;
}

// Linux jobs need a Linux x86-64 builder, macOS jobs a macOS Apple-silicon one.
export function canBuild(builder: Builder, target: BuildTarget): boolean {
	if (target === 'LINUX_X86_64') return builder.platform.os === 'LINUX' && builder.platform.arch === 'X86_64';
	return builder.platform.os === 'MACOS' && builder.platform.arch === 'AARCH64';
}

// The waiting notice of a queued job that no online builder can take.
export function waitingNotice(job: BuildJob, builders: Builder[] | null): string | null {
	if (job.state !== 'QUEUED' || builders === null) return null;
	if (builders.some((b) => b.online && canBuild(b, job.target))) return null;
	return `Waiting for a ${targetWord(job.target)} builder`;
}

export interface ReleaseGroup {
	release: Release;
	// Earlier releases of the same version, newest first, each with its
	// attempt number counted from the oldest as 1.
	earlier: { release: Release; attempt: number }[];
	earlierOpen: boolean;
}

const byCreatedDesc = (a: Release, b: Release) => Date.parse(b.createdAt) - Date.parse(a.createdAt);

export function groupReleases(releases: Release[]): ReleaseGroup[] {
	const sorted = releases.slice().sort(byCreatedDesc);
	const groups = new Map<string, Release[]>();
	for (const r of sorted) groups.set(r.version, [...(groups.get(r.version) ?? []), r]);
	return [...groups.values()].map(([newest, ...earlier]) => ({
		release: newest!,
		earlier: earlier.map((release, i) => ({ release, attempt: earlier.length - i })),
		earlierOpen: !earlier.every((r) => r.jobs.every(hasEnded))
	}));
}

export const earlierLabel = (count: number, version: string) => `${count} earlier attempt${count === 1 ? '' : 's'} at ${version}`;
export const lineCount = (count: number) => `${count} line${count === 1 ? '' : 's'}`;
