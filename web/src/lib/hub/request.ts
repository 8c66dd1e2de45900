// One GraphQL operation over HTTP: the token first, one POST, the whole
// exchange under a time limit, and the answer read whatever its status.
import { isLoopbackOrigin, type HubAddress } from './address';
import { readAnswerText } from './answer';
import { failed, tokenUnreadable, unreachable, type Data, type Result } from './errors';
import type { Signal } from './status';

// Gives the bearer token to present, or null when the browser's session
// cookie carries the sign-in; throws when the token cannot be read.
export type TokenGetter = () => Promise<string | null>;

export const defaultTimeLimitMs = 10_000;

// How long past the hub's own deadline a request that has the hub reach a
// device waits, so that the hub's answer about the device comes first.
export const deviceWorkMarginMs = 5_000;

export interface RequestOptions {
	// The hub's deadline for the device work this request asks for. The
	// request waits that long and the margin, and running out of it tells
	// nothing of the hub's connection: only that this one answer was slow.
	deviceWorkMs?: number;
	// Fields that may fail alone: an answer whose every error is at one of
	// them is read as its data, those fields null.
	nullableFailures?: readonly string[];
}

export interface RequestContext {
	address: HubAddress;
	token: TokenGetter;
	timeLimitMs: number;
	fetch: typeof fetch;
	signal?: (signal: Signal) => void;
}

export async function sendRequest(context: RequestContext, document: string, variables: object, options: RequestOptions = {}): Promise<Result<Data>> {
	let token: string | null;
	try {
		token = await context.token();
	} catch {
		return failed(tokenUnreadable());
	}
	const headers: Record<string, string> = {
		'content-type': 'application/json',
		accept: 'application/graphql-response+json, application/json'
	};
	if (token) headers.authorization = `Bearer ${token}`;

	const deviceWork = options.deviceWorkMs !== undefined;
	const limitMs = deviceWork ? Math.max(context.timeLimitMs, options.deviceWorkMs! + deviceWorkMarginMs) : context.timeLimitMs;
	const abort = new AbortController();
	let timedOut = false;
	const timer = setTimeout(() => {
		timedOut = true;
		abort.abort();
	}, limitMs);
	let text: string;
	try {
		const response = await context.fetch(context.address.http, {
			method: 'POST',
			headers,
			body: JSON.stringify({ query: document, variables }),
			signal: abort.signal,
			credentials: 'same-origin'
		});
		text = await response.text();
	} catch {
		if (!(deviceWork && timedOut)) context.signal?.('failed');
		return failed(unreachable(isLoopbackOrigin(context.address.origin)));
	} finally {
		clearTimeout(timer);
	}
	context.signal?.('answered');
	return readAnswerText(text, options.nullableFailures);
}
