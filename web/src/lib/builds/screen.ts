// The Builds screen's store: releases with their jobs, the builders, the
// proposed next version and the chosen job's log, kept live by the hub's
// job updates.
import { get, writable, type Readable } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import type { ApiError } from '$lib/hub/errors';
import {
	buildJobLog,
	cancelBuildJob,
	createRelease,
	listBuilders,
	listReleases,
	logPage,
	nextReleaseVersion,
	watchBuildJobs,
	type Builder,
	type BuildJob,
	type BuildTarget,
	type JobUpdate,
	type LogLine,
	type Release
} from '$lib/operations/builds';
import { appendToBlocks, follows, isFailureLine, lastSequence, mergeLines } from './log';
import { freshState, redactLine, type RedactionState } from './redaction';

export const refreshMs = 30_000;

export interface ShownLine {
	sequence: number;
	text: string;
	failure: boolean;
}

export interface BuildsState {
	releases: Release[] | null;
	builders: Builder[] | null;
	buildersFailed: boolean;
	liveStopped: boolean;
	proposedVersion: string | null;
	loadFailed: boolean;
	firstLoadDone: boolean;
	cancelError: { jobId: string; message: string } | null;
	selected: string | null;
	lines: LogLine[];
	// The held lines as shown, in blocks of at most blockSize.
	shown: (readonly ShownLine[])[];
	logFailed: boolean;
	now: number;
}

export function replaceJob(releases: Release[], job: BuildJob): { releases: Release[]; known: boolean } {
	let known = false;
	const out = releases.map((r) => {
		if (r.id !== job.releaseId) return r;
		known = true;
		const at = r.jobs.findIndex((j) => j.id === job.id);
		const jobs = at < 0 ? [...r.jobs, job] : r.jobs.map((j, i) => (i === at ? job : j));
		return { ...r, jobs };
	});
	return { releases: out, known };
}

export const findJob = (releases: Release[] | null, id: string | null) => {
	if (!releases || id === null) return null;
	for (const r of releases) for (const j of r.jobs) if (j.id === id) return { job: j, release: r };
	return null;
};

export interface BuildsStore extends Readable<BuildsState> {
	open(): void;
	close(): void;
	resume(): void;
	loadReleases(): Promise<void>;
	select(jobId: string): Promise<void>;
	create(version: string, commit: string, targets: BuildTarget[]): Promise<ApiError | null>;
	cancel(jobId: string): Promise<void>;
}

export function buildsStore(client: HubClient, now: () => number = Date.now): BuildsStore {
	const state = writable<BuildsState>({
		releases: null,
		builders: null,
		buildersFailed: false,
		liveStopped: false,
		proposedVersion: null,
		loadFailed: false,
		firstLoadDone: false,
		cancelError: null,
		selected: null,
		lines: [],
		shown: [],
		logFailed: false,
		now: now()
	});
	let stop: (() => void) | null = null;
	let timer: ReturnType<typeof setInterval> | undefined;
	let stopReconnect = () => {};
	let ended = false;
	// The shown lines are redacted in order (a key block spans lines); new
	// lines after the held ones continue from the same state. The screen
	// holds no secrets of its own to look for.
	let redacting: RedactionState = freshState();

	const show = (l: LogLine): ShownLine => {
		const text = redactLine(l.text, [], redacting);
		return { sequence: l.sequence, text, failure: isFailureLine(text) };
	};

	// Lines after the held ones are redacted and drawn on their own; any
	// other merge redraws the log from its first line.
	function addLines(s: BuildsState, more: LogLine[]): BuildsState {
		if (more.length === 0) return s;
		if (follows(s.lines, more)) {
			// Appended in place: the held lines only ever grow at their end,
			// and a copy of a long log for every update of ten lines was most
			// of what the update cost.
			for (const line of more) s.lines.push(line);
			return { ...s, shown: appendToBlocks(s.shown, more.map(show)) };
		}
		redacting = freshState();
		const lines = mergeLines(s.lines, more);
		return { ...s, lines, shown: appendToBlocks([], lines.map(show)) };
	}

	async function loadReleases() {
		const answer = await listReleases(client);
		if (ended) return;
		state.update((s) => (answer.ok ? { ...s, releases: answer.data, loadFailed: false, firstLoadDone: true } : { ...s, loadFailed: true, firstLoadDone: true }));
	}

	async function loadBuilders() {
		const answer = await listBuilders(client);
		if (ended) return;
		state.update((s) => (answer.ok ? { ...s, builders: answer.data, buildersFailed: false } : { ...s, buildersFailed: true }));
	}

	async function loadVersion() {
		const answer = await nextReleaseVersion(client);
		if (ended || !answer.ok) return;
		state.update((s) => ({ ...s, proposedVersion: answer.data }));
	}

	// Reads the selected job's log after the last line held, page by page.
	async function readLog(jobId: string) {
		for (;;) {
			const after = lastSequence(get(state).lines);
			const answer = await buildJobLog(client, jobId, after);
			if (ended || get(state).selected !== jobId) return;
			if (!answer.ok) {
				state.update((s) => ({ ...s, logFailed: true }));
				return;
			}
			state.update((s) => addLines(s, answer.data));
			if (answer.data.length < logPage) return;
		}
	}

	function event(update: JobUpdate) {
		const s = get(state);
		let known = true;
		if (s.releases) {
			const replaced = replaceJob(s.releases, update.job);
			known = replaced.known;
			state.update((t) => ({ ...t, releases: replaced.releases }));
		}
		if (update.job.id === get(state).selected && update.logLines.length > 0) state.update((t) => addLines(t, update.logLines));
		if (update.job.state === 'QUEUED') void loadBuilders();
		if (!known) void loadReleases();
	}

	async function reload() {
		await loadReleases();
		const selected = get(state).selected;
		if (selected !== null) await readLog(selected);
	}

	function subscribe() {
		if (stop !== null) return;
		state.update((s) => ({ ...s, liveStopped: false }));
		const lost = () => {
			stop = null;
			if (ended) return;
			state.update((s) => ({ ...s, liveStopped: true }));
			void reload();
		};
		stop = watchBuildJobs(client, { next: event, error: lost, complete: lost });
	}

	return {
		subscribe: state.subscribe,
		open() {
			ended = false;
			subscribe();
			void Promise.all([loadReleases(), loadBuilders(), loadVersion()]);
			timer = setInterval(() => {
				state.update((s) => ({ ...s, now: now() }));
				void loadBuilders();
			}, refreshMs);
			// Nothing missed while the socket was down is pushed again.
			stopReconnect = client.onReconnect(() => void reload());
		},
		close() {
			ended = true;
			clearInterval(timer);
			stopReconnect();
			const s = stop;
			stop = null;
			s?.();
		},
		resume() {
			subscribe();
			void reload();
		},
		loadReleases,
		async select(jobId) {
			redacting = freshState();
			state.update((s) => ({ ...s, selected: jobId, lines: [], shown: [], logFailed: false }));
			await readLog(jobId);
		},
		async create(version, commit, targets) {
			const answer = await createRelease(client, version, commit, targets);
			if (!answer.ok) return answer.error;
			await Promise.all([loadReleases(), loadVersion()]);
			return null;
		},
		async cancel(jobId) {
			const answer = await cancelBuildJob(client, jobId);
			if (answer.ok) {
				state.update((s) => ({ ...s, cancelError: null }));
				await loadReleases();
			} else state.update((s) => ({ ...s, cancelError: { jobId, message: answer.error.message } }));
		}
	};
}
