// The builder's worker loop: a round checks the tools, claims a job the
// platform can build and runs it through the release builder's commands,
// streaming the cleaned step output to the hub as the job log, uploading
// the release files to the addresses the hub gives and reporting the feed.
import type { Bridge } from '$lib/shell/capabilities';
import { listenTo } from '$lib/shell/capabilities';
import type { ApiError, Result } from '$lib/hub/errors';
import * as commands from './commands';
import type { BuildJob, ReleaseFile, StepLabel, UploadAddress } from './commands';
import { updateFeed } from './feed';
import { LogQueue, type Report, type SendOutcome } from './log-queue';
import { freshState, redactLine } from './redaction';

export type Step = 'checkout' | 'gates' | 'bundle' | 'upload';

export type WorkerStatus =
	| { kind: 'starting' }
	| { kind: 'unsupported' }
	| { kind: 'tools-unknown' }
	| { kind: 'missing'; tools: string[] }
	| { kind: 'waiting' }
	| { kind: 'unreachable' }
	| { kind: 'refused' }
	| { kind: 'building'; job: BuildJob; step: Step }
	| { kind: 'stopped' };

export interface Platform {
	os: string;
	arch: string;
}

// The builder API, sent with the builder token.
export interface HubPort {
	claim(platform: Platform): Promise<Result<BuildJob | null>>;
	report(id: string, state: string | null, lines: string[], failureReason: string | null): Promise<Result<unknown>>;
	uploadUrls(id: string, files: ReleaseFile[]): Promise<Result<UploadAddress[]>>;
	reportUploaded(id: string, files: ReleaseFile[], feed: string): Promise<Result<unknown>>;
}

export interface WorkerClock {
	now(): number;
	// Resolves after ms, or at once when the signal aborts.
	delay(ms: number, signal?: AbortSignal): Promise<void>;
}

export interface WorkerOptions {
	bridge: Bridge | null;
	hub: HubPort;
	clock: WorkerClock;
	// The builder token and the operator token, removed from every line.
	secrets: () => string[];
	onStatus?: (status: WorkerStatus) => void;
	releaseBase?: string;
}

// The browser's timers.
export const realClock: WorkerClock = {
	now: () => Date.now(),
	delay: (ms, signal) =>
		new Promise<void>((resolve) => {
			if (signal?.aborted) return resolve();
			const timer = setTimeout(resolve, ms);
			signal?.addEventListener(
				'abort',
				() => {
					clearTimeout(timer);
					resolve();
				},
				{ once: true }
			);
		})
};

export const pauseMs = 20_000;
export const flushMs = 10_000;
export const unreachableLimit = 8;
export const failureTries = 8;

// The codes with which the hub says this builder or this job is lost.
const lostCodes = ['UNAUTHENTICATED', 'FORBIDDEN', 'NOT_FOUND', 'CONFLICT', 'VALIDATION'];
export const sendOutcome = (r: Result<unknown>): SendOutcome =>
	r.ok ? 'sent' : lostCodes.includes(r.error.code) ? 'lost' : 'unreachable';

type StepEnd = { done: true } | { done: false; code: string };
const failedWith = (code: string): StepEnd => ({ done: false, code });
const stepLabels: Record<Step, StepLabel> = {
	checkout: 'The checkout',
	gates: 'The gates',
	bundle: 'The bundle',
	upload: 'The upload'
};

export class BuilderWorker {
	private state: WorkerStatus = { kind: 'stopped' };
	private stopping = false;
	private wake = new AbortController();
	private loop: Promise<void> | null = null;

	constructor(private readonly options: WorkerOptions) {}

	get status(): WorkerStatus {
		return this.state;
	}

	get running(): boolean {
		return this.loop !== null;
	}

	private set(status: WorkerStatus) {
		this.state = status;
		this.options.onStatus?.(status);
	}

	start(): void {
		if (this.loop) return;
		this.stopping = false;
		this.wake = new AbortController();
		this.set({ kind: 'starting' });
		this.loop = this.run();
	}

	async stop(): Promise<void> {
		const loop = this.loop;
		if (!loop) {
			this.set({ kind: 'stopped' });
			return;
		}
		this.stopping = true;
		this.wake.abort();
		await commands.cancel(this.options.bridge).catch(() => undefined);
		await loop;
		this.loop = null;
		this.set({ kind: 'stopped' });
	}

	private async run(): Promise<void> {
		while (!this.stopping) {
			const pause = await this.round();
			if (!this.stopping && pause > 0) await this.options.clock.delay(pause, this.wake.signal);
		}
	}

	// One round; the pause before the next.
	async round(): Promise<number> {
		const check = await commands.toolsCheck(this.options.bridge);
		if (!check.ok) {
			this.set({ kind: check.error.code === 'platform' ? 'unsupported' : 'tools-unknown' });
			return pauseMs;
		}
		if (check.value.missing.length > 0) {
			this.set({ kind: 'missing', tools: check.value.missing });
			return pauseMs;
		}
		const platform = { os: check.value.os, arch: check.value.arch };
		const claimed = await this.options.hub.claim(platform);
		if (!claimed.ok) {
			this.set({ kind: ['UNAUTHENTICATED', 'FORBIDDEN'].includes(claimed.error.code) ? 'refused' : 'unreachable' });
			return pauseMs;
		}
		if (claimed.data === null) {
			this.set({ kind: 'waiting' });
			return pauseMs;
		}
		await this.runJob(claimed.data);
		return 0;
	}

	async runJob(job: BuildJob): Promise<void> {
		const queue = new LogQueue();
		const redaction = freshState();
		const stopListening = listenTo(this.options.bridge, 'builder-line', (payload) => {
			const text = (payload as { text?: unknown } | null)?.text;
			if (typeof text === 'string') queue.push(redactLine(text, this.options.secrets(), redaction));
		});
		const send = (report: Report) =>
			this.options.hub.report(job.id, report.state, report.lines, report.failureReason).then(sendOutcome);
		try {
			if ((await queue.flush(send, 'BUILDING')) !== 'sent') return;
			const steps: [Step, () => Promise<StepEnd>][] = [
				['checkout', () => this.command(commands.checkout(this.options.bridge, job.commit))],
				['gates', () => this.command(commands.gatesRun(this.options.bridge, job.commit))],
				['bundle', () => this.command(commands.bundle(this.options.bridge, job))]
			];
			for (const [step, work] of steps) {
				if (this.stopping) {
					await this.reportFailure(queue, send, commands.failureReason('cancelled', stepLabels[step]));
					return;
				}
				this.set({ kind: 'building', job, step });
				const end = await this.supervise(queue, send, work());
				if (end === 'lost') return;
				if (!end.done) {
					await this.reportFailure(queue, send, commands.failureReason(end.code, stepLabels[step]));
					return;
				}
			}
			if (this.stopping) {
				await this.reportFailure(queue, send, commands.failureReason('cancelled', 'The upload'));
				return;
			}
			if ((await queue.flush(send, 'UPLOADING')) !== 'sent') return;
			this.set({ kind: 'building', job, step: 'upload' });
			const end = await this.supervise(queue, send, this.uploadAll(job));
			if (end === 'lost') return;
			if (!end.done) {
				await this.reportFailure(queue, send, commands.failureReason(end.code, 'The upload'));
				return;
			}
			// The last lines, once the hub has the upload.
			if (queue.size > 0 || queue.droppedCount > 0) await queue.flush(send);
		} finally {
			stopListening();
		}
	}

	private async command(result: Promise<{ ok: boolean; error?: { code: string } }>): Promise<StepEnd> {
		const r = await result;
		return r.ok ? { done: true } : failedWith(r.error!.code);
	}

	private async uploadAll(job: BuildJob): Promise<StepEnd> {
		const listed = await commands.releaseFiles(this.options.bridge, job.target, job.version);
		if (!listed.ok) return failedWith(listed.error.code);
		const { files, updater } = listed.value;
		const addresses = await this.options.hub.uploadUrls(job.id, files);
		if (!addresses.ok) return failedWith('hub-refused');
		const byName = new Map<string, UploadAddress>();
		for (const a of addresses.data) byName.set(a.name, a);
		if (addresses.data.length !== files.length || byName.size !== files.length || !files.every((f) => byName.has(f.name)))
			return failedWith('hub-refused');
		for (const file of files) {
			if (this.stopping) return failedWith('cancelled');
			const sent = await commands.upload(this.options.bridge, job, byName.get(file.name)!);
			if (!sent.ok) return failedWith(sent.error.code);
		}
		const feed = updateFeed(job.target, job.version, updater, this.options.clock.now(), this.options.releaseBase);
		if (feed === null) return failedWith('failed');
		const reported = await this.options.hub.reportUploaded(job.id, files, feed);
		return reported.ok ? { done: true } : failedWith('hub-refused');
	}

	// Flushes the log every 10 s while the step runs; a hub that lost the
	// job, or that stays unreachable for 8 flushes, cancels the step.
	private async supervise(queue: LogQueue, send: (r: Report) => Promise<SendOutcome>, step: Promise<StepEnd>): Promise<StepEnd | 'lost'> {
		const tick = Symbol('tick');
		let unreachable = 0;
		for (;;) {
			const winner = await Promise.race([step, this.options.clock.delay(flushMs).then(() => tick)]);
			if (winner !== tick) return winner as StepEnd;
			const outcome = await queue.flush(send);
			if (outcome === 'sent') {
				unreachable = 0;
				continue;
			}
			if (outcome === 'unreachable' && ++unreachable < unreachableLimit) continue;
			await commands.cancel(this.options.bridge).catch(() => undefined);
			await step;
			return 'lost';
		}
	}

	private async reportFailure(queue: LogQueue, send: (r: Report) => Promise<SendOutcome>, reason: string): Promise<void> {
		for (let attempt = 0; attempt < failureTries; attempt++) {
			if (attempt > 0) await this.options.clock.delay(flushMs);
			if ((await queue.flush(send, 'FAILED', reason)) !== 'unreachable') return;
		}
	}
}

export type { ApiError };
