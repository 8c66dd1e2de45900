// Starting a session for a tab, and the controller of one session pane:
// its stages, its progress and the words of its end.
import type { ApiError, Result } from '$lib/hub/errors';
import type { SessionRecord, SessionTicket } from '$lib/operations/sessions';
import type { DisplayInput } from './display';
import type { SessionProtocol, SessionTab } from './tabs';
import { tunnelAddress, tunnelFailure, type TunnelFailure } from './tunnel';
import {
	endText,
	localEndReason,
	startFailureText,
	unreadPolicy,
	type ClipboardPolicy,
	type Progress,
	type StartError,
	type TunnelEnd
} from './words';

// What a protocol client's tunnel tells the controller.
export interface TunnelEvents {
	opened(): void;
	connected(): void;
	ended(end: TunnelEnd): void;
}

export interface Tunnel {
	close(): void;
	readonly ended: boolean;
}

// Opens the protocol's socket at the address; throws or gives a failure
// when it cannot. The ticket says whether the start woke the device.
export type TunnelOpener = (url: string, events: TunnelEvents, ticket: { wakeSent: boolean }) => Tunnel | TunnelFailure;

export interface SessionHub {
	origin: string;
	startSession(input: object): Promise<Result<SessionTicket>>;
	endSession(id: string): Promise<Result<SessionRecord>>;
	readTransfer(deviceId: string): Promise<Result<{ copy: boolean; paste: boolean }>>;
}

export interface TabAccess {
	get(id: string): SessionTab | undefined;
	setSession(id: string, sessionId: string | null): void;
}

export type StartResult =
	| { ok: true; sessionId: string; tunnel: Tunnel; wakeSent: boolean; policy: ClipboardPolicy }
	| { ok: false; error: StartError; ticket: boolean; wakeSent: boolean };

const hubFailure = (error: ApiError): StartResult => ({ ok: false, error: { kind: 'hub', error }, ticket: false, wakeSent: false });
const stale = (): ApiError => ({ code: 'NOT_FOUND', message: 'The session tab is gone.' });

async function readPolicy(hub: SessionHub, deviceId: string): Promise<ClipboardPolicy> {
	try {
		const answer = await hub.readTransfer(deviceId);
		return answer.ok ? { read: true, copy: answer.data.copy === true, paste: answer.data.paste === true } : unreadPolicy;
	} catch {
		return unreadPolicy;
	}
}

// The one way a pane starts a session: ends a session the tab still
// holds, asks for a ticket, opens the tunnel, and drops what a newer start
// or a closed tab made stale.
export class SessionStarter {
	private generations = new Map<string, number>();

	constructor(
		private hub: SessionHub,
		private tabs: TabAccess
	) {}

	// A closed tab makes every start still running for it stale.
	forget(tabId: string) {
		this.generations.set(tabId, (this.generations.get(tabId) ?? 0) + 1);
	}

	private current(tabId: string, generation: number) {
		return this.generations.get(tabId) === generation && this.tabs.get(tabId) !== undefined;
	}

	async start(tabId: string, protocol: SessionProtocol, display: DisplayInput, open: TunnelOpener, events: TunnelEvents): Promise<StartResult> {
		const tab = this.tabs.get(tabId);
		if (!tab || tab.protocol !== protocol) return hubFailure(stale());
		const generation = (this.generations.get(tabId) ?? 0) + 1;
		this.generations.set(tabId, generation);

		if (tab.sessionId !== null) {
			const ended = await this.hub.endSession(tab.sessionId);
			if (!ended.ok) return hubFailure(ended.error);
			this.tabs.setSession(tabId, null);
		}
		const [ticket, policy] = await Promise.all([
			this.hub.startSession({ deviceId: tab.deviceId, protocol, display }),
			readPolicy(this.hub, tab.deviceId)
		]);
		if (!ticket.ok) return hubFailure(ticket.error);
		const { sessionId, wakeSent } = ticket.data;
		const endQuietly = () => void this.hub.endSession(sessionId).catch(() => {});
		if (!this.current(tabId, generation)) {
			endQuietly();
			return hubFailure(stale());
		}
		const address = tunnelAddress(this.hub.origin, ticket.data.tunnelPath, ticket.data.token);
		let tunnel: Tunnel | TunnelFailure;
		if (!address.ok) tunnel = address.error;
		else {
			try {
				tunnel = open(address.url, events, { wakeSent });
			} catch {
				tunnel = tunnelFailure('not-opened');
			}
		}
		if ('code' in tunnel) {
			endQuietly();
			return { ok: false, error: { kind: 'tunnel', error: tunnel }, ticket: true, wakeSent };
		}
		if (!tunnel.ended) this.tabs.setSession(tabId, sessionId);
		return { ok: true, sessionId, tunnel, wakeSent, policy };
	}

	// The tunnel of the tab's session ended: the tab holds no session.
	ended(tabId: string, sessionId: string) {
		if (this.tabs.get(tabId)?.sessionId === sessionId) this.tabs.setSession(tabId, null);
	}
}

export type Stage = 'idle' | 'starting' | 'open' | 'ending' | 'ended';

const operatorStopText = 'You ended the session.';

export interface PaneState {
	stage: Stage;
	progress: Progress;
	text: string | null;
	reason: string | null;
	policy: ClipboardPolicy;
	sessionId: string | null;
	closeCode: number | null;
}

const freshProgress = (): Progress => ({ ticket: false, tunnelOpened: false, connected: false, stopped: false, wakeSent: false });

export interface PaneOptions {
	tabId: string;
	protocol: SessionProtocol;
	starter: SessionStarter;
	hub: Pick<SessionHub, 'endSession'>;
	open: TunnelOpener;
	onchange(state: PaneState): void;
}

// One per session pane: connect, follow the tunnel, end with its words.
export class SessionController {
	state: PaneState = { stage: 'idle', progress: freshProgress(), text: null, reason: null, policy: unreadPolicy, sessionId: null, closeCode: null };
	private attempt = 0;
	private closed = false;
	private tunnel: Tunnel | null = null;
	private operatorStop = false;
	private stopText = operatorStopText;

	constructor(private options: PaneOptions) {}

	private set(change: Partial<PaneState>) {
		this.state = { ...this.state, ...change };
		this.options.onchange(this.state);
	}

	get busy() {
		return this.state.stage === 'starting' || this.state.stage === 'ending';
	}

	async connect(display: DisplayInput): Promise<void> {
		if (this.closed || this.busy) return;
		const attempt = ++this.attempt;
		this.operatorStop = false;
		this.tunnel = null;
		this.set({ stage: 'starting', progress: freshProgress(), text: null, reason: null, sessionId: null, closeCode: null });
		let endedEarly: TunnelEnd | null = null;
		let opened = false;
		let started = false;
		const mine = () => attempt === this.attempt && !this.closed;
		const events: TunnelEvents = {
			opened: () => {
				if (!mine()) return;
				opened = true;
				this.set({ progress: { ...this.state.progress, tunnelOpened: true } });
			},
			connected: () => {
				if (!mine()) return;
				opened = true;
				this.set({ progress: { ...this.state.progress, tunnelOpened: true, connected: true } });
			},
			ended: (end) => {
				if (!mine()) return;
				if (!started) endedEarly = end;
				else void this.finish(attempt, end);
			}
		};
		const result = await this.options.starter.start(this.options.tabId, this.options.protocol, display, this.options.open, events);
		if (!mine()) {
			if (result.ok) {
				result.tunnel.close();
				void this.options.hub.endSession(result.sessionId).catch(() => {});
			}
			return;
		}
		if (!result.ok) {
			this.set({
				stage: 'ended',
				progress: { ...this.state.progress, ticket: result.ticket, wakeSent: result.wakeSent, stopped: true },
				text: startFailureText(result.error, this.options.protocol)
			});
			return;
		}
		started = true;
		this.tunnel = result.tunnel;
		this.set({
			stage: 'open',
			policy: result.policy,
			sessionId: result.sessionId,
			progress: { ...this.state.progress, ticket: true, wakeSent: result.wakeSent, tunnelOpened: this.state.progress.tunnelOpened || opened }
		});
		if (endedEarly) await this.finish(attempt, endedEarly);
	}

	private async finish(attempt: number, end: TunnelEnd) {
		if (attempt !== this.attempt || this.state.stage === 'ending' || this.state.stage === 'ended') return;
		const sessionId = this.state.sessionId;
		if (sessionId) this.options.starter.ended(this.options.tabId, sessionId);
		this.set({ stage: 'ending', progress: { ...this.state.progress, stopped: true } });
		let reason = this.operatorStop ? 'OPERATOR' : localEndReason(end);
		if (sessionId) {
			const answer = await this.options.hub.endSession(sessionId).catch(() => null);
			// A tunnel that never opened leaves the session to this end call,
			// which the hub records as the operator's: that says nothing.
			const own = !end.opened && answer?.ok && answer.data.endReason === 'OPERATOR';
			if (answer?.ok && answer.data.endReason && !this.operatorStop && !own) reason = answer.data.endReason;
		}
		if (attempt !== this.attempt || this.closed) return;
		const text = this.operatorStop ? this.stopText : endText(reason, end.opened);
		this.set({ stage: 'ended', reason, text, sessionId: null, closeCode: end.closeCode });
	}

	// The operator stops the session from the pane; `text` is what the
	// ended view then says.
	stop(text: string = operatorStopText) {
		if (this.state.stage !== 'open' || !this.tunnel) return;
		this.operatorStop = true;
		this.stopText = text;
		this.tunnel.close();
	}

	dispose() {
		this.closed = true;
		this.attempt++;
		this.tunnel?.close();
	}
}
