// The hub client the root layout makes once per shown shell, and the
// request-only client for a hub other than the current one.
import type { Readable } from 'svelte/store';
import type { HubAddress } from './address';
import type { Data, Result } from './errors';
import { defaultTimeLimitMs, sendRequest, type RequestOptions, type TokenGetter } from './request';
import { liveSocket, type Observer } from './socket';
import { statusStore, type ConnectionStatus, type Signal } from './status';

export interface Requester {
	readonly address: HubAddress;
	request(document: string, variables?: object, options?: RequestOptions): Promise<Result<Data>>;
}

export interface HubClient extends Requester {
	subscribe(document: string, variables: object, observer: Observer): () => void;
	// A listener for each time the live socket is back after it was lost;
	// the returned function removes it.
	onReconnect(listener: () => void): () => void;
	readonly status: Readable<ConnectionStatus>;
	close(): void;
}

export interface ClientOptions {
	address: HubAddress;
	requestToken: TokenGetter;
	socketToken: TokenGetter;
	timeLimitMs?: number;
	now?: () => number;
	fetch?: typeof fetch;
	webSocket?: unknown;
}

// In a browser the hub's session cookie carries the sign-in.
export const cookieSignIn: TokenGetter = async () => null;

export function createHubClient(options: ClientOptions): HubClient {
	const timeLimitMs = options.timeLimitMs ?? defaultTimeLimitMs;
	const status = statusStore(options.now ?? Date.now);
	const fetcher = options.fetch ?? globalThis.fetch.bind(globalThis);
	const socket = liveSocket({
		url: options.address.socket,
		token: options.socketToken,
		timeLimitMs,
		signal: status.signal,
		webSocket: options.webSocket
	});
	// A request the hub answers while the socket waits to try again (the hub
	// was restarted, say) brings the socket back now rather than after its
	// wait, and with it what the screens count live.
	const heard = (signal: Signal) => {
		status.signal(signal);
		if (signal === 'answered') socket.retryNow();
	};
	return {
		address: options.address,
		status: { subscribe: status.subscribe },
		request: (document, variables = {}, requestOptions = {}) =>
			sendRequest(
				{ address: options.address, token: options.requestToken, timeLimitMs, fetch: fetcher, signal: heard },
				document,
				variables,
				requestOptions
			),
		subscribe: (document, variables, observer) => socket.subscribe(document, variables, observer),
		onReconnect: (listener) => socket.onReconnect(listener),
		close: () => socket.close()
	};
}

export function createRequestClient(options: {
	address: HubAddress;
	token: TokenGetter;
	timeLimitMs?: number;
	fetch?: typeof fetch;
}): Requester {
	const fetcher = options.fetch ?? globalThis.fetch.bind(globalThis);
	return {
		address: options.address,
		request: (document, variables = {}, requestOptions = {}) =>
			sendRequest(
				{ address: options.address, token: options.token, timeLimitMs: options.timeLimitMs ?? defaultTimeLimitMs, fetch: fetcher },
				document,
				variables,
				requestOptions
			)
	};
}
