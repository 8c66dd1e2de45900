// The guided GitHub connect: what the section shows for an attempt, and the
// store that starts, follows, opens and cancels it.
import { writable, get, type Readable } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import {
	cancelGithubConnect,
	openGithubConnect,
	readGithubConnect,
	startGithubConnect,
	watchGithubConnect,
	type ConnectAttempt,
	type ConnectPhase,
	type Source
} from '$lib/operations/sources';
import type { Opener } from './opener';

// Install and App settings addresses are offered only on GitHub's own site.
export const githubWebOrigin = 'https://github.com';

export const activePhases: readonly ConnectPhase[] = ['WAITING_FOR_BROWSER', 'AT_GITHUB', 'APP_CREATED'];
export const isActive = (attempt: ConnectAttempt | null) => attempt !== null && activePhases.includes(attempt.phase);

// The shown active attempt's id, kept over a reload so that one the hub has
// since dropped reads as a restart.
export const shownAttemptKey = 'pelko.githubConnect';

export interface FlowState {
	attempt: ConnectAttempt | null;
	restarted: boolean;
	blocked: boolean;
	refusal: string | null;
	busy: boolean;
}

export interface FlowView {
	line: string | null;
	connect: boolean;
	continueInBrowser: boolean;
	cancel: boolean;
	install: string | null;
	deleteApp: string | null;
	// The connect page's address, offered as a link when the tab did not open.
	blockedPage: string | null;
}

export const onGithub = (url: string | null, origin = githubWebOrigin): url is string =>
	typeof url === 'string' && (url === origin || url.startsWith(`${origin}/`));

const theApp = (slug: string | null, start: boolean) => `${start ? 'The' : 'the'} App${slug ? ` ${slug}` : ''}`;
const cleanUp = 'Delete any new App on GitHub that starts with "pelko-".';

export function failureSentence(a: ConnectAttempt): string {
	switch (a.failure) {
		case 'EXPIRED':
			return a.appSettingsUrl ? `${theApp(a.appSlug, true)} was not installed in time. Delete it on GitHub, then start again.` : 'The connection timed out. Press Connect GitHub.';
		case 'EXCHANGE_REFUSED':
			return `GitHub did not accept the reply from its page. Start again. ${cleanUp}`;
		case 'GITHUB_UNREACHABLE':
			return `The hub could not reach GitHub. Start again. ${cleanUp}`;
		case 'REPLY_UNUSABLE':
			return `GitHub's reply could not be used. Delete ${theApp(a.appSlug, false)} on GitHub, then start again.`;
		case 'KEY_REFUSED':
			return `GitHub refused the new App's key. Delete ${theApp(a.appSlug, false)} on GitHub, then start again.`;
		default:
			return a.message || 'The connection did not finish. Press Connect GitHub.';
	}
}

const connectedLines = {
	extensionOff: 'GitHub is connected. Set Projects on in Settings > Extensions to read it.',
	firstSync: 'GitHub is connected. The first sync has started.'
};

// What the source list says of GitHub: an account connected, one whose
// first sync still runs, one that waits for its extension. The list is the
// same in every session and follows each account live, where an attempt
// is this hub's last one and its account a picture taken when it ended.
export interface GithubStanding {
	connected: boolean;
	firstSync: boolean;
	extensionOff: boolean;
}

export function githubStanding(sources: Source[]): GithubStanding {
	const accounts = sources.flatMap((s) => s.accounts).filter((a) => a.sourceKey === 'github');
	return {
		connected: accounts.length > 0,
		// Before its first run the hub names an account "never synced"; it
		// starts that run at once.
		firstSync: accounts.some((a) => a.lastSyncAt === null && (a.health === 'STARTING' || a.health === 'NEVER_SYNCED' || a.syncing)),
		extensionOff: accounts.some((a) => a.health === 'PAUSED' && a.pausedBy === 'EXTENSION_OFF')
	};
}

function connectedLine(standing: Pick<GithubStanding, 'firstSync' | 'extensionOff'>): string | null {
	if (standing.extensionOff) return connectedLines.extensionOff;
	return standing.firstSync ? connectedLines.firstSync : null;
}

function phaseLine(a: ConnectAttempt): string {
	switch (a.phase) {
		case 'WAITING_FOR_BROWSER':
			return 'Opening GitHub in your browser.';
		case 'AT_GITHUB':
			return 'Waiting for you on GitHub. Press "Create GitHub App". If the name is taken, change it there and press again. GitHub may ask for your password first.';
		case 'APP_CREATED':
			return `${theApp(a.appSlug, true)} is made${a.ownerLogin ? ` for ${a.ownerLogin}` : ''}. Press Install on GitHub.`;
		case 'FAILED':
			return failureSentence(a);
		case 'CANCELLED':
			return a.appSettingsUrl ? `Cancelled. ${theApp(a.appSlug, true)} is still on GitHub. Delete it there.` : 'Cancelled.';
		default:
			return a.message ?? '';
	}
}

const isWebAddress = (url: string | null): url is string => typeof url === 'string' && /^https?:\/\//i.test(url);

// The view of the flow; `standing` is null until the source list is read.
// With a GitHub account connected, no attempt of this session is needed to
// say so, and the connected line lasts only while a first sync runs.
export function flowView(state: FlowState, standing: GithubStanding | null = null, origin = githubWebOrigin): FlowView {
	const a = state.attempt;
	const view: FlowView = { line: null, connect: false, continueInBrowser: false, cancel: false, install: null, deleteApp: null, blockedPage: null };
	const prefix = a?.startedBy === 'AGENT' ? 'An AI agent started this. ' : '';
	const connected = (line: string | null) => (line === null ? null : prefix + line);
	if (standing?.connected && (a === null || a.phase === 'CONNECTED')) {
		view.line = connected(connectedLine(standing));
	} else if (a?.phase === 'CONNECTED') {
		// Until its account is in the list: the attempt's picture of it.
		const health = a.account?.health;
		view.line = connected(
			connectedLine({ firstSync: health === undefined || health === 'STARTING' || health === 'NEVER_SYNCED', extensionOff: health === 'PAUSED' && a.account?.pausedBy === 'EXTENSION_OFF' })
		);
	} else if (a === null) {
		view.connect = true;
		if (state.restarted) view.line = 'The hub restarted and dropped the connection. Delete any App you made on GitHub, then start again.';
	} else {
		view.line = prefix + phaseLine(a);
		switch (a.phase) {
			case 'WAITING_FOR_BROWSER':
			case 'AT_GITHUB':
				view.continueInBrowser = true;
				view.cancel = true;
				break;
			case 'APP_CREATED':
				view.install = onGithub(a.installUrl, origin) ? a.installUrl : null;
				view.cancel = true;
				break;
			case 'FAILED':
			case 'CANCELLED':
				view.connect = true;
				view.deleteApp = onGithub(a.appSettingsUrl, origin) ? a.appSettingsUrl : null;
				break;
			default:
				break;
		}
	}
	if (state.blocked && a !== null && isWebAddress(a.pageUrl)) view.blockedPage = a.pageUrl;
	return view;
}

interface Storage {
	getItem(key: string): string | null;
	setItem(key: string, value: string): void;
	removeItem(key: string): void;
}

export interface ConnectFlow extends Readable<FlowState> {
	open(): Promise<void>;
	close(): void;
	// Re-reads the attempt (the live socket was lost meanwhile).
	reread(): Promise<void>;
	// Each takes the opener made in the press's own handler.
	connect(opener: Opener): Promise<void>;
	continueInBrowser(opener: Opener): Promise<void>;
	cancel(): Promise<void>;
	openAddress(opener: Opener, url: string): Promise<void>;
}

export function connectFlow(client: HubClient, storage: Storage | undefined): ConnectFlow {
	const state = writable<FlowState>({ attempt: null, restarted: false, blocked: false, refusal: null, busy: false });
	let stop: (() => void) | null = null;

	const remember = (attempt: ConnectAttempt | null) => {
		try {
			if (attempt !== null && isActive(attempt)) storage?.setItem(shownAttemptKey, attempt.id);
			else storage?.removeItem(shownAttemptKey);
		} catch {
			// the restarted line is only lost
		}
	};
	const recalled = () => {
		try {
			return storage?.getItem(shownAttemptKey) ?? null;
		} catch {
			return null;
		}
	};

	const show = (attempt: ConnectAttempt | null, extra: Partial<FlowState> = {}) => {
		state.update((s) => ({ ...s, attempt, ...extra }));
		remember(attempt);
	};

	async function read() {
		const shownActive = isActive(get(state).attempt) || recalled() !== null;
		const answer = await readGithubConnect(client);
		if (!answer.ok) return;
		if (answer.data === null) show(null, shownActive ? { restarted: true } : {});
		else show(answer.data);
	}

	async function link(opener: Opener, attempt: ConnectAttempt) {
		const answer = await openGithubConnect(client, attempt.id);
		if (!answer.ok) {
			opener.close();
			state.update((s) => ({ ...s, refusal: answer.error.message }));
			return;
		}
		const opened = await opener.open(answer.data);
		state.update((s) => ({ ...s, blocked: !opened }));
	}

	return {
		subscribe: state.subscribe,
		async open() {
			if (stop === null) {
				stop = watchGithubConnect(client, {
					next: (attempt) => show(attempt, { restarted: false }),
					error: () => {}
				});
			}
			await read();
		},
		close() {
			stop?.();
			stop = null;
		},
		reread: read,
		async connect(opener) {
			if (get(state).busy) return opener.close();
			state.update((s) => ({ ...s, refusal: null, blocked: false, busy: true }));
			const answer = await startGithubConnect(client);
			if (!answer.ok) {
				opener.close();
				state.update((s) => ({ ...s, refusal: answer.error.message, busy: false }));
				return;
			}
			show(answer.data, { restarted: false });
			await link(opener, answer.data);
			state.update((s) => ({ ...s, busy: false }));
		},
		async continueInBrowser(opener) {
			const attempt = get(state).attempt;
			if (get(state).busy || attempt === null) return opener.close();
			state.update((s) => ({ ...s, refusal: null, blocked: false, busy: true }));
			await link(opener, attempt);
			state.update((s) => ({ ...s, busy: false }));
		},
		async cancel() {
			const attempt = get(state).attempt;
			if (attempt === null) return;
			state.update((s) => ({ ...s, refusal: null }));
			const answer = await cancelGithubConnect(client, attempt.id);
			if (answer.ok) show(answer.data);
			else state.update((s) => ({ ...s, refusal: answer.error.message }));
		},
		async openAddress(opener, url) {
			const opened = await opener.open(url);
			if (!opened) opener.close();
		}
	};
}
