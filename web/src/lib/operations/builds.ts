// The hub's releases, their build jobs and logs, and its builders, as the
// Builds screen reads and changes them.
import type { HubClient, Requester } from '$lib/hub/client';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';

export type BuildTarget = 'LINUX_X86_64' | 'DARWIN_UNIVERSAL';
export type JobState = 'QUEUED' | 'CLAIMED' | 'BUILDING' | 'UPLOADING' | 'PUBLISHED' | 'FAILED' | 'CANCELLED';

export interface BuildJob {
	id: string;
	releaseId: string;
	target: BuildTarget;
	state: JobState;
	failureReason: string | null;
	attempts: number;
	builderName: string | null;
	stateChangedAt: string;
}

export interface Release {
	id: string;
	version: string;
	commit: string;
	createdAt: string;
	createdBy: string;
	jobs: BuildJob[];
}

export interface LogLine {
	sequence: number;
	text: string;
}

export interface Builder {
	id: string;
	name: string;
	platform: { os: string; arch: string };
	online: boolean;
}

export interface JobUpdate {
	job: BuildJob;
	logLines: LogLine[];
}

export const releasesPage = 50;
export const logPage = 500;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

const isJob = (v: unknown): v is BuildJob =>
	isObject(v) && typeof v.id === 'string' && typeof v.releaseId === 'string' && typeof v.target === 'string' && typeof v.state === 'string' && typeof v.stateChangedAt === 'string';

const isRelease = (v: unknown): v is Release =>
	isObject(v) && typeof v.id === 'string' && typeof v.version === 'string' && typeof v.commit === 'string' && typeof v.createdAt === 'string' && Array.isArray(v.jobs) && v.jobs.every(isJob);

const isLine = (v: unknown): v is LogLine => isObject(v) && typeof v.sequence === 'number' && typeof v.text === 'string';

const isBuilder = (v: unknown): v is Builder =>
	isObject(v) && typeof v.id === 'string' && typeof v.name === 'string' && isObject(v.platform) && typeof v.platform.os === 'string' && typeof v.online === 'boolean';

export const listReleases = (client: Requester) =>
	sendFor(client, 'Releases', { first: releasesPage }, (data) => {
		const edges = (data.releases as { edges?: unknown } | null | undefined)?.edges;
		if (!Array.isArray(edges)) return undefined;
		const nodes = edges.map((e) => (isObject(e) ? e.node : undefined));
		return nodes.every(isRelease) ? (nodes as Release[]) : undefined;
	});

export const nextReleaseVersion = (client: Requester) =>
	// Null before the first release.
	sendFor(client, 'NextReleaseVersion', {}, (data): string | null | undefined =>
		typeof data.nextReleaseVersion === 'string' || data.nextReleaseVersion === null ? data.nextReleaseVersion : undefined
	);

export const createRelease = (client: Requester, version: string, commit: string, targets: BuildTarget[]) =>
	sendFor(client, 'CreateRelease', { version, commit, targets }, (data) => {
		const made = data.createRelease as { id?: unknown } | null | undefined;
		return isObject(made) && typeof made.id === 'string' ? made.id : undefined;
	});

export const cancelBuildJob = (client: Requester, id: string) =>
	sendFor(client, 'CancelBuildJob', { id }, (data) => {
		const job = data.cancelBuildJob as { id?: unknown; state?: unknown } | null | undefined;
		return isObject(job) && typeof job.id === 'string' && typeof job.state === 'string' ? { id: job.id, state: job.state as JobState } : undefined;
	});

export const buildJobLog = (client: Requester, id: string, after: number | null) =>
	sendFor(client, 'BuildJobLog', { id, after, first: logPage }, (data) => (Array.isArray(data.buildJobLog) && data.buildJobLog.every(isLine) ? (data.buildJobLog as LogLine[]) : undefined));

export const listBuilders = (client: Requester) =>
	sendFor(client, 'Builders', {}, (data) => (Array.isArray(data.builders) && data.builders.every(isBuilder) ? (data.builders as Builder[]) : undefined));

export const releasePublishing = (client: Requester) =>
	sendFor(client, 'ReleasePublishing', {}, (data) => (typeof data.releasePublishing === 'boolean' ? data.releasePublishing : undefined));

// Every job's changes (jobId null) with the log lines each brought.
export const watchBuildJobs = (client: HubClient, observer: TypedObserver<JobUpdate>) =>
	subscribeFor(
		client,
		'BuildJobUpdated',
		{ jobId: null },
		(data) => {
			const update = data.buildJobUpdated as { job?: unknown; logLines?: unknown } | null | undefined;
			return isObject(update) && isJob(update.job) && Array.isArray(update.logLines) && update.logLines.every(isLine)
				? { job: update.job, logLines: update.logLines as LogLine[] }
				: undefined;
		},
		observer
	);
