// The hub client's one live connection: graphql-transport-ws with the
// retry rules, deadlines and failure sentences the screens rely on.
import { createClient, type Client } from 'graphql-ws';
import { isLoopbackOrigin } from './address';
import { readAnswer } from './answer';
import { malformed, sentences, tokenRefused, tokenUnreadable, unreachable, type ApiError, type Data } from './errors';
import type { TokenGetter } from './request';
import type { Signal } from './status';

export const refusedTokenCode = 4403;
// The hub closes its sockets so as it stops.
export const hubStoppingCode = 1001;
const maxRetryWaitMs = 30_000;

// The wait before retry number n, counting from 0.
export function retryWaitMs(retry: number): number {
	return Math.min(1000 * 2 ** retry, maxRetryWaitMs);
}

// What a close of the socket tells the connection status; null: nothing.
export function closeSignal(code: number): Signal | null {
	if (code === 1000 || code === 4005) return null;
	if (code === refusedTokenCode) return 'refused';
	return 'closed';
}

// What the status hears when the protocol client gives up.
export function givenUpSignal(failure: unknown, tokenWasUnreadable: boolean): Signal | null {
	if (tokenWasUnreadable) return null;
	const code = closeCode(failure);
	return code !== null && code >= 4000 && code <= 4999 ? 'answered' : 'failed';
}

function closeCode(event: unknown): number | null {
	if (typeof event === 'object' && event !== null && 'code' in event && 'reason' in event) {
		const code = (event as { code: unknown }).code;
		return typeof code === 'number' ? code : null;
	}
	return null;
}

// The ApiError that ends a subscription, from what the protocol client gave.
export function subscriptionError(event: unknown, tokenWasUnreadable: boolean, onLoopback = false): ApiError {
	if (tokenWasUnreadable) return tokenUnreadable();
	if (Array.isArray(event)) {
		const read = readAnswer({ errors: event });
		return read.ok ? malformed() : read.error;
	}
	const code = closeCode(event);
	if (code === null) return unreachable(onLoopback);
	if (code === refusedTokenCode) return tokenRefused();
	if (code === 4500 || code === 4005) return { code: 'INTERNAL', message: sentences.liveFailed };
	if (code >= 4000 && code <= 4999) return malformed();
	return unreachable(onLoopback);
}

export interface Observer {
	next(data: Data): void;
	error(error: ApiError): void;
	complete(): void;
	// The subscription went out on an acknowledged connection: the hub pushes
	// what happens from about now. Called again each time it goes out again
	// after a lost connection, since nothing was pushed in between.
	opened?(): void;
	// The connection it went out on is gone; it goes out again once the
	// socket is back. `stopping`: the hub closed it as it stopped (1001).
	lost?(stopping: boolean): void;
}

export interface SocketOptions {
	url: string;
	token: TokenGetter;
	timeLimitMs: number;
	signal: (signal: Signal) => void;
	webSocket?: unknown;
}

export interface LiveSocket {
	subscribe(document: string, variables: object, observer: Observer): () => void;
	// Called each time the socket is acknowledged again after a connection
	// that was acknowledged was lost: the subscriptions carry on from then,
	// and what happened meanwhile was not pushed.
	onReconnect(listener: () => void): () => void;
	// The hub answered another way (a request): a retry that waits for a
	// lost connection tries at once, where the hub had not refused it.
	retryNow(): void;
	close(): void;
}

// What the protocol client gets in place of a socket once the client is
// closed: it closes normally at once, so a retry that was waiting stops
// without reaching the network.
class ClosedSocket {
	readonly readyState = 3;
	onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
	onopen: unknown = null;
	onmessage: unknown = null;
	onerror: unknown = null;
	constructor() {
		setTimeout(() => this.onclose?.({ code: 1000, reason: 'Normal Closure', wasClean: true }), 0);
	}
	send() {}
	close() {}
}

type SocketClass = new (url: string, protocol: string) => object;

export function liveSocket(options: SocketOptions): LiveSocket {
	let tokenWasUnreadable = false;
	let closed = false;
	const onLoopback = isLoopbackOrigin(options.url.replace(/^ws/, 'http'));
	const Platform = (options.webSocket ?? globalThis.WebSocket) as SocketClass & Record<string, unknown>;
	// The open subscriptions by their protocol id, told when theirs goes out.
	const byId = new Map<string, { opened(): void }>();
	const ids = new WeakMap<object, string>();
	let lastId = 0;
	const sent = (data: unknown) => {
		if (typeof data !== 'string') return;
		let message: unknown;
		try {
			message = JSON.parse(data);
		} catch {
			return;
		}
		const { type, id } = (message ?? {}) as { type?: unknown; id?: unknown };
		if (type === 'subscribe' && typeof id === 'string') byId.get(id)?.opened();
	};
	// The socket facility, gated by `closed`; what goes out is watched for
	// the subscriptions it carries.
	const Gated = Object.assign(
		function (url: string, protocol: string) {
			if (closed) return new ClosedSocket();
			const socket = new Platform(url, protocol) as { send(data: unknown): void };
			const send = socket.send.bind(socket);
			socket.send = (data) => {
				send(data);
				sent(data);
			};
			return socket;
		} as unknown as SocketClass,
		{ CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 }
	);
	let ackDeadline: ReturnType<typeof setTimeout> | undefined;
	const wakeWaits = new Set<() => void>();
	const open = new Set<{ end(error?: ApiError): void; complete(): void; lost(stopping: boolean): void }>();
	const reconnectListeners = new Set<() => void>();
	let acknowledged = false;
	let lost = false;
	// The last close was the hub's own answer (a refusal): no early retry.
	let refusedLast = false;

	const clearDeadline = () => {
		clearTimeout(ackDeadline);
		ackDeadline = undefined;
	};

	const client: Client = createClient({
		url: options.url,
		lazy: false,
		keepAlive: 0,
		retryAttempts: Infinity,
		generateID: (payload) => ids.get(payload) ?? `${++lastId}`,
		connectionAckWaitTimeout: options.timeLimitMs,
		webSocketImpl: Gated,
		onNonLazyError: (failure) => {
			const signal = givenUpSignal(failure, tokenWasUnreadable);
			if (signal && !closed) options.signal(signal);
		},
		shouldRetry: () => !tokenWasUnreadable && !closed,
		retryWait: (retry) =>
			new Promise<void>((resolve) => {
				const wake = () => {
					clearTimeout(timer);
					wakeWaits.delete(wake);
					resolve();
				};
				const timer = setTimeout(wake, retryWaitMs(retry));
				wakeWaits.add(wake);
			}),
		connectionParams: async () => {
			let token: string | null;
			try {
				token = await options.token();
			} catch (failure) {
				tokenWasUnreadable = true;
				throw failure;
			}
			return token ? { authorization: `Bearer ${token}` } : {};
		},
		on: {
			connecting: () => {
				clearDeadline();
				ackDeadline = setTimeout(() => options.signal('failed'), options.timeLimitMs);
			},
			connected: () => {
				clearDeadline();
				options.signal('acknowledged');
				const again = lost;
				acknowledged = true;
				lost = false;
				if (again && !closed) for (const listener of [...reconnectListeners]) listener();
			},
			closed: (event) => {
				clearDeadline();
				if (closed) return;
				if (acknowledged) lost = true;
				const code = closeCode(event);
				refusedLast = code !== null && code >= 4000 && code <= 4999;
				for (const subscription of [...open]) subscription.lost(code === hubStoppingCode);
				const signal = code === null ? 'closed' : closeSignal(code);
				if (signal) options.signal(signal);
				if (code === refusedTokenCode) {
					for (const subscription of [...open]) subscription.end(tokenRefused());
				}
			}
		}
	});

	return {
		subscribe(document, variables, observer) {
			let done = false;
			let out = false;
			const id = `${++lastId}`;
			const entry = {
				end(error?: ApiError) {
					if (done) return;
					done = true;
					open.delete(entry);
					byId.delete(id);
					release();
					if (error) observer.error(error);
					else observer.complete();
				},
				complete() {
					entry.end();
				},
				// Told after the protocol client has finished its step, so
				// that an observer may end the subscription from here.
				opened() {
					out = true;
					queueMicrotask(() => {
						if (!done && out) observer.opened?.();
					});
				},
				lost(stopping: boolean) {
					if (!out) return;
					out = false;
					if (!done) observer.lost?.(stopping);
				}
			};
			if (closed) {
				done = true;
				observer.complete();
				return () => {};
			}
			open.add(entry);
			byId.set(id, entry);
			const request = { query: document, variables: variables as Record<string, unknown> };
			ids.set(request, id);
			const release = client.subscribe(
				request,
				{
					next(payload) {
						if (done) return;
						const read = readAnswer(payload);
						if (read.ok) observer.next(read.data);
						else entry.end(read.error);
					},
					error(event) {
						entry.end(subscriptionError(event, tokenWasUnreadable, onLoopback));
					},
					complete() {
						entry.end();
					}
				}
			);
			return () => entry.end();
		},
		onReconnect(listener) {
			reconnectListeners.add(listener);
			return () => reconnectListeners.delete(listener);
		},
		retryNow() {
			if (!refusedLast) for (const wake of [...wakeWaits]) wake();
		},
		close() {
			if (closed) return;
			closed = true;
			reconnectListeners.clear();
			byId.clear();
			clearDeadline();
			for (const subscription of [...open]) subscription.complete();
			for (const wake of [...wakeWaits]) wake();
			// The last connection attempt may have failed; closing owes nobody its reason.
			Promise.resolve(client.dispose()).catch(() => {});
		}
	};
}
