import { afterEach, describe, expect, it, vi } from 'vitest';
import { failureOf } from '$lib/sign-in/form';
import { parseHubAddress, parsePageOrigin, type HubAddress } from './address';
import { unreachable } from './errors';
import { sendRequest, type RequestOptions, type TokenGetter } from './request';
import type { Signal } from './status';

const address = (parseHubAddress('hub.example.org') as { ok: true; address: HubAddress }).address;

interface Sent {
	url: string;
	init: RequestInit;
}

function hub(status: number, body: string) {
	const sent: Sent[] = [];
	const fetcher = (async (url: string, init: RequestInit) => {
		sent.push({ url, init });
		return new Response(body, { status, headers: { 'content-type': 'text/html' } });
	}) as unknown as typeof fetch;
	return { sent, fetcher };
}

function run(fetcher: typeof fetch, token: TokenGetter = async () => null, timeLimitMs = 10_000, options: RequestOptions = {}) {
	const signals: Signal[] = [];
	const answer = sendRequest(
		{ address, token, timeLimitMs, fetch: fetcher, signal: (s) => signals.push(s) },
		'query Me { me { username } }',
		{ a: 1 },
		options
	);
	return { answer, signals };
}

// A hub that answers after answerMs, or never when it is null; an abort
// ends the exchange as a browser's would.
function slowHub(answerMs: number | null, body = '{"data":{"ok":true}}') {
	return (async (_url: string, init: RequestInit) =>
		new Promise<Response>((resolve, reject) => {
			init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
			if (answerMs !== null) setTimeout(() => resolve(new Response(body, { status: 200 })), answerMs);
		})) as unknown as typeof fetch;
}

afterEach(() => {
	vi.useRealTimers();
});

describe('one request', () => {
	it('posts the document and variables to /graphql without an operation name', async () => {
		const { sent, fetcher } = hub(200, '{"data":{"me":{"username":"ada"}}}');
		const { answer } = run(fetcher);
		expect(await answer).toEqual({ ok: true, data: { me: { username: 'ada' } } });
		expect(sent).toHaveLength(1);
		expect(sent[0]!.url).toBe('https://hub.example.org/graphql');
		expect(JSON.parse(sent[0]!.init.body as string)).toEqual({ query: 'query Me { me { username } }', variables: { a: 1 } });
		expect(sent[0]!.init.headers).toEqual({
			'content-type': 'application/json',
			accept: 'application/graphql-response+json, application/json'
		});
	});

	it.each([
		['a token', async () => 'tok-1', 'Bearer tok-1'],
		['no token', async () => null, undefined],
		['an empty token', async () => '', undefined]
	])('presents %s', async (_, token: TokenGetter, authorization) => {
		const { sent, fetcher } = hub(200, '{"data":{}}');
		await run(fetcher, token).answer;
		expect((sent[0]!.init.headers as Record<string, string>).authorization).toBe(authorization);
	});

	it.each([
		[500, '{"data":{"me":{"username":"ada"}}}', { ok: true, data: { me: { username: 'ada' } } }],
		[401, '{"errors":[{"message":"Sign in.","extensions":{"code":"UNAUTHENTICATED"}}]}', { ok: false, error: { code: 'UNAUTHENTICATED', message: 'Sign in.' } }],
		[502, '<html>Bad gateway</html>', { ok: false, error: { code: 'malformed', message: "Can't read the hub's answer." } }]
	])('reads the body of a status %i answer whatever the status', async (status, body, expected) => {
		const { fetcher } = hub(status, body);
		const { answer, signals } = run(fetcher);
		expect(await answer).toEqual(expected);
		expect(signals).toEqual(['answered']);
	});

	it('sends nothing when the token cannot be read', async () => {
		const { sent, fetcher } = hub(200, '{"data":{}}');
		const { answer, signals } = run(fetcher, async () => {
			throw new Error('key store');
		});
		expect(await answer).toEqual({ ok: false, error: { code: 'UNAUTHENTICATED', message: 'The access token could not be read.' } });
		expect(sent).toHaveLength(0);
		expect(signals).toEqual([]);
	});

	it('gives unreachable when the network fails', async () => {
		const fetcher = (async () => {
			throw new TypeError('Failed to fetch');
		}) as unknown as typeof fetch;
		const { answer, signals } = run(fetcher);
		expect(await answer).toEqual({ ok: false, error: { code: 'unreachable', message: 'The hub did not answer. Check the VPN client.' } });
		expect(signals).toEqual(['failed']);
	});

	it.each([
		['http://127.0.0.1:8443', 'The hub did not answer. Check that it is running.'],
		['http://localhost:8443', 'The hub did not answer. Check that it is running.'],
		['https://hub.example.org', 'The hub did not answer. Check the VPN client.']
	])('words a silent hub at %s as %s', async (origin, message) => {
		const here = parsePageOrigin(origin)!;
		const fetcher = (async () => {
			throw new TypeError('Failed to fetch');
		}) as unknown as typeof fetch;
		const answer = await sendRequest({ address: here, token: async () => null, timeLimitMs: 1000, fetch: fetcher }, 'query Me { me { username } }', {});
		expect(answer).toEqual({ ok: false, error: { code: 'unreachable', message } });
		expect(failureOf(answer.ok ? unreachable() : answer.error).message).toBe(message);
	});

	it('aborts an exchange whose body does not come within the time limit', async () => {
		vi.useFakeTimers();
		const fetcher = (async (_url: string, init: RequestInit) => {
			const body = new ReadableStream({
				start(controller) {
					init.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
				}
			});
			return new Response(body, { status: 200 });
		}) as unknown as typeof fetch;
		const { answer, signals } = run(fetcher, async () => null, 10_000);
		await vi.advanceTimersByTimeAsync(9_999);
		expect(signals).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(await answer).toEqual({ ok: false, error: { code: 'unreachable', message: 'The hub did not answer. Check the VPN client.' } });
		expect(signals).toEqual(['failed']);
	});
});

describe('a request that has the hub reach a device', () => {
	const deviceWork = { deviceWorkMs: 10_000 };

	it("waits past the hub's own deadline for the hub's answer about the device", async () => {
		vi.useFakeTimers();
		const { answer, signals } = run(slowHub(10_006, '{"data":{"testConnection":{"message":"The device did not finish within 10 seconds."}}}'), async () => null, 10_000, deviceWork);
		await vi.advanceTimersByTimeAsync(10_006);
		expect(await answer).toEqual({ ok: true, data: { testConnection: { message: 'The device did not finish within 10 seconds.' } } });
		expect(signals).toEqual(['answered']);
	});

	it.each([
		['an ordinary request', {}, 10_000, ['failed']],
		['a request for device work', deviceWork, 15_000, []]
	] as const)('%s without an answer gives up after its limit, and only an ordinary one marks the hub lost', async (_, options, limitMs, expected) => {
		vi.useFakeTimers();
		const { answer, signals } = run(slowHub(null), async () => null, 10_000, options);
		await vi.advanceTimersByTimeAsync(limitMs - 1);
		expect(signals).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(await answer).toEqual({ ok: false, error: { code: 'unreachable', message: 'The hub did not answer. Check the VPN client.' } });
		expect(signals).toEqual(expected);
	});

	it('still marks the hub lost when the network fails', async () => {
		const fetcher = (async () => {
			throw new TypeError('Failed to fetch');
		}) as unknown as typeof fetch;
		const { answer, signals } = run(fetcher, async () => null, 10_000, deviceWork);
		expect((await answer).ok).toBe(false);
		expect(signals).toEqual(['failed']);
	});
});
