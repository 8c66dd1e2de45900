// The update checker and the texts of the "Updates" section: the version
// row's hint, the command line tool's statuses, hints and failures, and the
// logs row. The checker runs on an updater port that the desktop shell
// fills; the launcher and the log folder are the shell's named commands.
import { callCommand, type Bridge, type CommandResult } from '$lib/shell/capabilities';

// ---- the update checker ----

export type FailureReason = 'no-feed' | 'signature' | 'other';

export interface Update {
	version: string;
	// Downloads and installs the update, then releases its handle.
	install(): Promise<void>;
}

// The shell's updater; each step throws an error whose message names what
// went wrong.
export interface UpdaterPort {
	check(): Promise<Update | null>;
	restart(): Promise<void>;
	version(): Promise<string>;
}

export const stepSentences = {
	check: 'The update feed could not be checked.',
	install: 'The update could not be installed.',
	restart: 'The app could not restart.',
	version: 'The app version could not be read.'
} as const;

export type CheckerStatus =
	| { kind: 'unchecked' }
	| { kind: 'checking' }
	| { kind: 'idle' }
	| { kind: 'downloading'; version: string }
	| { kind: 'installed'; version: string }
	| { kind: 'failed'; reason: FailureReason }
	// This copy does not run from its AppImage: there is nothing to update.
	| { kind: 'unavailable' };

export interface CheckerState {
	status: CheckerStatus;
	nextCheck: number | null;
	version: string | null;
}

const messageOf = (failure: unknown) =>
	typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String((failure as { message?: unknown })?.message ?? '');

export function failureReason(failure: unknown): FailureReason {
	const message = messageOf(failure);
	if (/signature|signed for/i.test(message)) return 'signature';
	if (/valid release JSON|platform .*not found in the response|fallback platforms/i.test(message)) return 'no-feed';
	return 'other';
}

// The shell's refusal for a copy that does not run from its AppImage.
export const notFromAppImage = (failure: unknown) => /not running from its AppImage/.test(messageOf(failure));

export const repeatMs = 4 * 60 * 60 * 1000;

export interface CheckerTimers {
	now(): number;
	every(ms: number, fn: () => void): unknown;
	cancel(handle: unknown): void;
}

const platformTimers: CheckerTimers = {
	now: () => Date.now(),
	every: (ms, fn) => setInterval(fn, ms),
	cancel: (handle) => clearInterval(handle as ReturnType<typeof setInterval>)
};

// One per application run: checks at start and every four hours until an
// update is installed or it is stopped.
export class UpdateChecker {
	private state: CheckerState = { status: { kind: 'unchecked' }, nextCheck: null, version: null };
	private listeners = new Set<(s: CheckerState) => void>();
	private repeat: unknown = null;

	constructor(
		private readonly port: UpdaterPort,
		private readonly warn: (line: string) => void,
		private readonly timers: CheckerTimers = platformTimers
	) {}

	subscribe(listener: (s: CheckerState) => void): () => void {
		this.listeners.add(listener);
		listener(this.state);
		return () => this.listeners.delete(listener);
	}

	get current(): CheckerState {
		return this.state;
	}

	private set(patch: Partial<CheckerState>) {
		this.state = { ...this.state, ...patch };
		for (const l of this.listeners) l(this.state);
	}

	async readVersion(): Promise<void> {
		try {
			this.set({ version: await this.port.version() });
		} catch {
			// The row stays without a version.
		}
	}

	start(): Promise<void> {
		if (this.repeat === null) {
			this.set({ nextCheck: this.timers.now() + repeatMs });
			this.repeat = this.timers.every(repeatMs, () => {
				this.set({ nextCheck: this.timers.now() + repeatMs });
				void this.check();
			});
		}
		return this.check();
	}

	stop() {
		if (this.repeat !== null) this.timers.cancel(this.repeat);
		this.repeat = null;
		this.set({ nextCheck: null });
	}

	async check(): Promise<void> {
		const kind = this.state.status.kind;
		if (kind === 'checking' || kind === 'downloading' || kind === 'installed' || kind === 'unavailable') return;
		this.set({ status: { kind: 'checking' } });
		let update: Update | null;
		try {
			update = await this.port.check();
		} catch (failure) {
			if (notFromAppImage(failure)) {
				// Nothing failed, and no later check can find anything.
				this.stop();
				this.set({ status: { kind: 'unavailable' } });
				return;
			}
			this.fail(failure, 'Update check failed.');
			return;
		}
		if (!update) {
			this.set({ status: { kind: 'idle' } });
			return;
		}
		this.set({ status: { kind: 'downloading', version: update.version } });
		try {
			await update.install();
		} catch (failure) {
			this.fail(failure, 'Update install failed.');
			return;
		}
		this.stop();
		this.set({ status: { kind: 'installed', version: update.version } });
	}

	// Restarts the app into the installed update; false when it could not.
	async restart(): Promise<boolean> {
		try {
			await this.port.restart();
			return true;
		} catch {
			return false;
		}
	}

	private fail(failure: unknown, step: string) {
		const reason = failureReason(failure);
		this.set({ status: { kind: 'failed', reason } });
		this.warn(reason === 'no-feed' ? 'Update feed has no release for this computer.' : reason === 'signature' ? 'Update signature refused.' : step);
	}
}

// The shell's updater behind its commands. A failure is an Error with the
// step's sentence followed by the shell's own text, which names the reason.
export function desktopUpdater(bridge: Bridge): UpdaterPort {
	const step = async <T>(sentence: string, run: () => Promise<T>): Promise<T> => {
		try {
			return await run();
		} catch (failure) {
			const text = typeof failure === 'string' ? failure : String((failure as { message?: unknown })?.message ?? '');
			throw new Error(text ? `${sentence} ${text}` : sentence);
		}
	};
	return {
		check: () =>
			step(stepSentences.check, async () => {
				const found = (await bridge.invoke('plugin:updater|check', {})) as { version?: unknown } | null;
				if (found === null || found === undefined) return null;
				if (typeof found.version !== 'string') throw 'the update check named no version';
				const version = found.version;
				return { version, install: () => step(stepSentences.install, async () => void (await bridge.invoke('plugin:updater|download_and_install', { version }))) };
			}),
		restart: () => step(stepSentences.restart, async () => void (await bridge.invoke('plugin:process|restart', {}))),
		version: () =>
			step(stepSentences.version, async () => {
				const version = await bridge.invoke('plugin:app|version', {});
				if (typeof version !== 'string') throw 'the version is not text';
				return version;
			})
	};
}

export const canCheck = (s: CheckerStatus) => s.kind === 'unchecked' || s.kind === 'idle' || s.kind === 'failed';
// Whether the row offers "Check for updates" at all.
export const offersCheck = (s: CheckerStatus) => s.kind !== 'unavailable';

const twoDigits = (n: number) => String(n).padStart(2, '0');
export const clockTime = (at: number) => {
	const d = new Date(at);
	return `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
};

export function versionHint(state: CheckerState, time: (at: number) => string = clockTime): string {
	const s = state.status;
	switch (s.kind) {
		case 'unchecked':
			return 'Not checked yet';
		case 'idle':
			return 'Up to date';
		case 'checking':
			return 'Checking…';
		case 'downloading':
			return `Downloading Pelko ${s.version}…`;
		case 'installed':
			return `Pelko ${s.version} is installed — restart to update`;
		case 'unavailable':
			return 'This copy updates only when run from its AppImage.';
		case 'failed': {
			const sentence =
				s.reason === 'no-feed'
					? 'No update published for this computer yet.'
					: s.reason === 'signature'
						? 'Update refused: its signature did not verify. Current version kept.'
						: 'Last update failed.';
			return state.nextCheck === null ? sentence : `${sentence} Next check at ${time(state.nextCheck)}.`;
		}
	}
}

// ---- the command line tool ----

export const launcherCodes = [
	'caller',
	'unsupported',
	'not-bundled',
	'disk-image',
	'translocated',
	'not-appimage',
	'unquotable',
	'no-home',
	'changed',
	'occupied',
	'unwritable',
	'failed'
] as const;
export type LauncherCode = (typeof launcherCodes)[number];

export const launcherTexts: Record<LauncherCode, string> = {
	caller: 'Only the main window can install the command line tool.',
	unsupported: 'The command line tool cannot be installed on this system from the app.',
	'not-bundled': 'This build of the app carries no command line tool.',
	'disk-image': 'Pelko is running from the disk image. Move it to Applications, open it there, then install.',
	translocated: 'macOS runs Pelko from a temporary place. Move it to Applications, open it there, then install.',
	'not-appimage': 'Pelko is not running from its AppImage, so there is nothing for a launcher to start.',
	unquotable: 'The path of the AppImage has a character a launcher cannot hold. Move the AppImage, then retry.',
	'no-home': 'Pelko could not find your home folder.',
	changed: 'The proposed folder changed. Check the new path, then install.',
	occupied: 'Something Pelko did not make is already there. It was not replaced.',
	unwritable: 'Pelko could not write to the folder.',
	failed: 'The command line tool could not be changed.'
};

const asCode = (code: unknown): LauncherCode => ((launcherCodes as readonly unknown[]).includes(code) ? (code as LauncherCode) : 'failed');

export type LauncherStatus =
	| { state: 'unavailable'; reason: LauncherCode }
	| { state: 'installed'; path: string }
	| { state: 'elsewhere'; folder: string; path: string; pointsAt: string }
	| { state: 'not-installed'; folder: string; path: string; onPath: boolean; create: boolean; profileLine: string | null };

export type Occupant = 'file' | 'folder' | 'link' | 'other';

export interface LauncherFailure {
	code: LauncherCode;
	occupant?: Occupant;
	linkTarget?: string;
}

// A status of one of the accepted shapes, or nothing.
export function acceptedStatus(value: unknown): LauncherStatus | null {
	if (typeof value !== 'object' || value === null) return null;
	const v = value as Record<string, unknown>;
	const text = (k: string) => typeof v[k] === 'string';
	switch (v.state) {
		case 'unavailable':
			return typeof v.reason === 'string' ? { state: 'unavailable', reason: asCode(v.reason) } : null;
		case 'installed':
			return text('path') ? { state: 'installed', path: v.path as string } : null;
		case 'elsewhere':
			return text('folder') && text('path') && text('pointsAt') ? { state: 'elsewhere', folder: v.folder as string, path: v.path as string, pointsAt: v.pointsAt as string } : null;
		case 'not-installed':
			return text('folder') && text('path') && typeof v.onPath === 'boolean' && typeof v.create === 'boolean' && (v.profileLine === null || text('profileLine'))
				? { state: 'not-installed', folder: v.folder as string, path: v.path as string, onPath: v.onPath, create: v.create, profileLine: v.profileLine as string | null }
				: null;
	}
	return null;
}

export function statusHint(status: LauncherStatus | null): string {
	if (!status) return 'Checking…';
	switch (status.state) {
		case 'unavailable':
			return launcherTexts[status.reason];
		case 'not-installed':
			return status.create ? `Not installed. Install creates ${status.folder} and puts pelko at ${status.path}.` : `Not installed. Install puts pelko at ${status.path}.`;
		case 'installed':
			return `Installed at ${status.path}.`;
		case 'elsewhere':
			return `${status.path} points at ${status.pointsAt}, not this app. Install repoints it.`;
	}
}

// The profile advice: the text before the line, which is shown in code style.
export function profileAdvice(status: LauncherStatus | null): { text: string; line: string } | null {
	if (status?.state !== 'not-installed' || status.profileLine === null) return null;
	return { text: `${status.folder} is not on the login shell PATH. If a new terminal does not find pelko, add this to your shell profile: `, line: status.profileLine };
}

export const canInstall = (s: LauncherStatus | null) => s?.state === 'not-installed' || s?.state === 'elsewhere';
export const canRemove = (s: LauncherStatus | null) => s?.state === 'installed' || s?.state === 'elsewhere';
export const proposedPath = (s: LauncherStatus | null) => (s?.state === 'not-installed' || s?.state === 'elsewhere' ? s.path : '');
export const proposedFolder = (s: LauncherStatus | null) => (s?.state === 'not-installed' || s?.state === 'elsewhere' ? s.folder : '');

const occupantWords: Record<Occupant, string> = { file: 'a file', folder: 'a folder', link: 'a link', other: 'a special file' };

export function failureTextOf(failure: LauncherFailure, path: string): string {
	const text = launcherTexts[failure.code];
	if (failure.code !== 'occupied' || !failure.occupant) return text;
	const target = failure.occupant === 'link' && failure.linkTarget !== undefined ? ` to ${failure.linkTarget}` : '';
	return `${text} There is ${occupantWords[failure.occupant]} at ${path}${target}. Move or delete it, then install.`;
}

export type LauncherAnswer = { ok: true; status: LauncherStatus } | { ok: false; failure: LauncherFailure };

function launcherAnswer(answer: CommandResult<unknown>): LauncherAnswer {
	if (answer.ok) {
		const status = acceptedStatus(answer.value);
		return status ? { ok: true, status } : { ok: false, failure: { code: 'failed' } };
	}
	const e = answer.error as unknown as Record<string, unknown>;
	const occupant = ['file', 'folder', 'link', 'other'].includes(e.occupant as string) ? (e.occupant as Occupant) : undefined;
	return { ok: false, failure: { code: asCode(e.code), occupant, linkTarget: typeof e.linkTarget === 'string' ? e.linkTarget : undefined } };
}

// The launcher's commands; outside the desktop they answer "unsupported"
// without sending anything.
export async function launcherCommand(bridge: Bridge | null, name: 'command_line_read' | 'command_line_install' | 'command_line_remove', args: object = {}): Promise<LauncherAnswer> {
	if (!bridge) return { ok: false, failure: { code: 'unsupported' } };
	try {
		const value = await bridge.invoke(name, args);
		return launcherAnswer({ ok: true, value });
	} catch (failure) {
		const f = typeof failure === 'object' && failure !== null ? (failure as Record<string, unknown>) : {};
		return launcherAnswer({ ok: false, error: { ...f, code: typeof f.code === 'string' ? f.code : 'failed', message: '' } });
	}
}

// ---- the logs row ----

// A failure names the folder's path when the shell gives it, so that the
// operator can open it by hand.
export async function openLogFolder(bridge: Bridge | null): Promise<string | null> {
	let folder: string | null = null;
	const watched: Bridge | null = bridge && {
		invoke: (name, args) =>
			bridge.invoke(name, args).catch((failure: unknown) => {
				const named = typeof failure === 'object' && failure !== null ? (failure as { folder?: unknown }).folder : undefined;
				if (typeof named === 'string' && named.startsWith('/')) folder = named;
				throw failure;
			})
	};
	const answer = await callCommand(watched, 'process_log_folder_open', {}, ['unavailable', 'failed']);
	if (answer.ok) return null;
	const sentence = answer.error.code === 'unavailable' ? 'Not available on this system.' : 'Could not open the log folder.';
	return folder === null ? sentence : `${sentence} It is at ${folder}.`;
}

// A warning line in the desktop's process log.
export async function logWarning(bridge: Bridge | null, message: string, location = 'settings'): Promise<void> {
	if (!bridge) return;
	try {
		await bridge.invoke('plugin:log|log', { level: 4, message, location });
	} catch (failure) {
		console.warn('The process log did not take a line:', (failure as Error)?.name);
	}
}
