// The desktop's side of the hub connection: the saved hub address, the
// access token in the desktop's key store, and the listener gate that keeps
// a token away from a loopback port another user holds.
import { callCommand, type Bridge } from '$lib/shell/capabilities';
import type { Readable } from 'svelte/store';
import { parseHubAddress, type AddressParse, type HubAddress } from './address';
import type { ConnectionStatus } from './status';

export const savedAddressKey = 'pelko.hubAddress';
export const defaultHubOrigin = 'https://hub.pelko.app';
export const verdictLifetimeMs = 5_000;

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | undefined;

function stored(storage: Store): string | null {
	try {
		return storage?.getItem(savedAddressKey) ?? null;
	} catch {
		return null;
	}
}

export function defaultAddress(): HubAddress {
	const parsed = parseHubAddress(defaultHubOrigin);
	if (!parsed.ok) throw new Error('the default hub address does not parse');
	return parsed.address;
}

export function readSavedAddress(storage: Store): HubAddress {
	const text = stored(storage);
	const parsed = text === null ? null : parseHubAddress(text);
	return parsed?.ok ? parsed.address : defaultAddress();
}

export const isAddressSaved = (storage: Store) => stored(storage) !== null;

export function saveAddress(storage: Store, text: string, examplePort?: string): AddressParse {
	const parsed = parseHubAddress(text, examplePort);
	if (parsed.ok) {
		try {
			storage?.setItem(savedAddressKey, parsed.address.origin);
		} catch {
			// A store that refuses keeps the address for this page only.
		}
	}
	return parsed;
}

export function forgetAddress(storage: Store, origin: string) {
	try {
		if (stored(storage) === origin) storage?.removeItem(savedAddressKey);
	} catch {
		// Nothing was stored.
	}
}

export type TokenProblem = 'unavailable' | 'denied' | 'failed' | 'empty' | 'origin' | 'caller' | 'not-desktop';

export const tokenMessages: Record<TokenProblem, string> = {
	unavailable: 'The key store is not available.',
	denied: 'The key store refused access.',
	failed: 'The key store failed.',
	empty: 'The access token is empty.',
	origin: 'The hub address is not valid for the key store.',
	caller: 'Only the main window may use the builder token.',
	'not-desktop': 'The access token is kept by the desktop app only.'
};

export class AccessTokenError extends Error {
	constructor(readonly problem: TokenProblem) {
		super(tokenMessages[problem]);
		this.name = 'AccessTokenError';
	}
}

export class ListenerRefused extends Error {
	constructor() {
		super('The hub address on this computer is not served by this app.');
		this.name = 'ListenerRefused';
	}
}

const keyStoreCodes = ['unavailable', 'denied', 'failed', 'empty', 'origin', 'caller'] as const;

// The address parsed again from its own origin must be itself.
function sound(address: HubAddress): boolean {
	const again = parseHubAddress(address.origin);
	return again.ok && again.address.origin === address.origin && again.address.http === address.http && again.address.socket === address.socket;
}

// 'mark': the device mark the hub gave at a sign-in, kept beside the token.
export type TokenKind = 'access' | 'builder' | 'mark';

export async function readToken(bridge: Bridge | null, address: HubAddress, kind: TokenKind = 'access'): Promise<string | null> {
	if (!bridge) return null;
	if (!sound(address)) throw new AccessTokenError('origin');
	const answer = await callCommand<unknown>(bridge, `${kind}_token_read`, { origin: address.origin }, keyStoreCodes);
	if (!answer.ok) throw new AccessTokenError(answer.error.code as TokenProblem);
	if (answer.value === null) return null;
	if (typeof answer.value !== 'string') throw new AccessTokenError('failed');
	return answer.value;
}

export async function writeToken(bridge: Bridge | null, address: HubAddress, token: string, kind: TokenKind = 'access'): Promise<void> {
	if (!bridge) throw new AccessTokenError('not-desktop');
	if (!sound(address)) throw new AccessTokenError('origin');
	const answer = await callCommand<unknown>(bridge, `${kind}_token_write`, { origin: address.origin, token }, keyStoreCodes);
	if (!answer.ok) throw new AccessTokenError(answer.error.code as TokenProblem);
}

// The device mark the hub gave beside a token, kept for the next sign-in;
// the sign-in stands whether or not the key store keeps it.
export async function keepMark(bridge: Bridge | null, address: HubAddress, mark: string): Promise<void> {
	if (mark === '') return;
	try {
		await writeToken(bridge, address, mark, 'mark');
	} catch {
		// Without it the next sign-in waits as a stranger's would.
	}
}

// The device mark kept for this hub, or undefined.
export async function keptMark(bridge: Bridge | null, address: HubAddress): Promise<string | undefined> {
	try {
		return (await readToken(bridge, address, 'mark')) ?? undefined;
	} catch {
		return undefined;
	}
}

export async function clearToken(bridge: Bridge | null, address: HubAddress, kind: TokenKind = 'access'): Promise<void> {
	if (!bridge) throw new AccessTokenError('not-desktop');
	if (!sound(address)) throw new AccessTokenError('origin');
	const answer = await callCommand<unknown>(bridge, `${kind}_token_clear`, { origin: address.origin }, keyStoreCodes);
	if (!answer.ok) throw new AccessTokenError(answer.error.code as TokenProblem);
}

export type Listener = 'own' | 'other' | 'none';
export type ListenerCheck = { ok: true; listener: Listener } | { ok: false; problem: 'unavailable' | 'caller' | 'bad-origin' | 'failed' };

export async function checkListener(bridge: Bridge | null, origin: string): Promise<ListenerCheck> {
	if (!bridge) return { ok: false, problem: 'unavailable' };
	const answer = await callCommand<unknown>(bridge, 'hub_listener_check', { origin }, ['caller', 'bad-origin']);
	if (!answer.ok) return { ok: false, problem: answer.error.code as 'caller' | 'bad-origin' | 'failed' };
	if (answer.value === 'own' || answer.value === 'other' || answer.value === 'none') return { ok: true, listener: answer.value };
	return { ok: false, problem: 'failed' };
}

export type Verdict = { safe: true } | { safe: false; listener: 'other' | 'none' | 'unknown' };

// The listener verdicts of loopback origins, each reused for five seconds
// and shared by the reads that ask while it is pending.
export class VerdictCache {
	private entries = new Map<string, { at: number; verdict: Promise<Verdict>; settled: boolean }>();
	// Origins whose hub client is not connected: a settled verdict of theirs
	// is not reused, so that a hub started again is found at once.
	private unheld = new Set<string>();

	constructor(
		private readonly bridge: Bridge | null,
		private readonly now: () => number = () => Date.now()
	) {}

	verdict(origin: string): Promise<Verdict> {
		const entry = this.entries.get(origin);
		const at = this.now();
		if (entry && at - entry.at < verdictLifetimeMs && !(entry.settled && this.unheld.has(origin))) return entry.verdict;
		const verdict = checkListener(this.bridge, origin).then(
			(check): Verdict => (check.ok ? (check.listener === 'own' ? { safe: true } : { safe: false, listener: check.listener }) : { safe: false, listener: 'unknown' }),
			(): Verdict => ({ safe: false, listener: 'unknown' })
		);
		const fresh = { at, verdict, settled: false };
		void verdict.then(() => (fresh.settled = true));
		this.entries.set(origin, fresh);
		return verdict;
	}

	drop(origin: string) {
		this.entries.delete(origin);
	}

	// While `status` is anything but connected, every read of `origin`'s
	// verdict asks again (reads meanwhile share the pending one). Gives the
	// function that stops following the status.
	holdWhileConnected(origin: string, status: Readable<ConnectionStatus>): () => void {
		const unsubscribe = status.subscribe(({ connection }) => {
			if (connection === 'connected') this.unheld.delete(origin);
			else {
				this.unheld.add(origin);
				this.drop(origin);
			}
		});
		return () => {
			unsubscribe();
			this.unheld.delete(origin);
		};
	}
}

function gated(origin: string): boolean {
	try {
		return new URL(origin).protocol === 'http:';
	} catch {
		return true;
	}
}

// The token getter of a hub client in the desktop: a loopback hub gets the
// token only while its port is this user's. The fresh getter (the socket's)
// asks again every time.
// `read` gives another token (the builder's) behind the same gate.
export function gatedTokenGetter(
	bridge: Bridge | null,
	address: HubAddress,
	cache: VerdictCache,
	options: { fresh?: boolean; read?: () => Promise<string | null> } = {}
) {
	return async (): Promise<string | null> => {
		if (bridge && gated(address.origin)) {
			if (options.fresh) cache.drop(address.origin);
			const verdict = await cache.verdict(address.origin);
			if (!verdict.safe) throw new ListenerRefused();
		}
		return options.read ? options.read() : readToken(bridge, address);
	};
}
