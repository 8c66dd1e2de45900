import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApiError, Data } from './errors';
import { liveSocket, type Observer } from './socket';
import type { Signal } from './status';
import { acknowledged, FakeSocket, settle } from './testing/fake-socket';


function recorder() {
	const events: string[] = [];
	const errors: ApiError[] = [];
	const observer: Observer = {
		next: (data: Data) => events.push(`next ${JSON.stringify(data)}`),
		error: (error) => {
			events.push('error');
			errors.push(error);
		},
		complete: () => events.push('complete')
	};
	return { events, errors, observer };
}

function socket(token: () => Promise<string | null> = async () => 'tok') {
	const signals: Signal[] = [];
	const live = liveSocket({ url: 'wss://hub.example.org/graphql', token, timeLimitMs: 10_000, signal: (s) => signals.push(s), webSocket: FakeSocket });
	return { live, signals };
}

beforeEach(() => {
	vi.useFakeTimers();
	FakeSocket.made = [];
});
afterEach(() => {
	vi.useRealTimers();
});

describe('the live socket', () => {
	it('connects at once with the token and the graphql-transport-ws protocol', async () => {
		const { live, signals } = socket();
		const ws = await acknowledged();
		expect(ws.url).toBe('wss://hub.example.org/graphql');
		expect(ws.protocol).toBe('graphql-transport-ws');
		expect(ws.sent[0]).toEqual({ type: 'connection_init', payload: { authorization: 'Bearer tok' } });
		expect(signals).toEqual(['acknowledged']);
		live.close();
	});

	it('sends an empty init without a token, and no pings of its own', async () => {
		const { live } = socket(async () => null);
		const ws = await acknowledged();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(ws.sent).toEqual([{ type: 'connection_init', payload: {} }]);
		live.close();
	});

	it('reads next payloads as answers and ends the subscription at the first error', async () => {
		const { live } = socket();
		const { events, errors, observer } = recorder();
		live.subscribe('subscription { eventAdded { id } }', { minSeverity: 'INFO' }, observer);
		const ws = await acknowledged();
		const subscribe = ws.sent.find((m) => m.type === 'subscribe') as { id: string; payload: unknown };
		expect(subscribe.payload).toEqual({ query: 'subscription { eventAdded { id } }', variables: { minSeverity: 'INFO' } });
		ws.hubSays({ type: 'next', id: subscribe.id, payload: { data: { eventAdded: { id: '1' } } } });
		ws.hubSays({ type: 'next', id: subscribe.id, payload: { errors: [{ message: 'Gone.', extensions: { code: 'NOT_FOUND' } }] } });
		ws.hubSays({ type: 'next', id: subscribe.id, payload: { data: { eventAdded: { id: '2' } } } });
		await settle();
		expect(events).toEqual(['next {"eventAdded":{"id":"1"}}', 'error']);
		expect(errors[0]).toEqual({ code: 'NOT_FOUND', message: 'Gone.' });
		live.close();
	});

	it('ends every open subscription when the hub refuses the token, counts the hub as heard, and tries again', async () => {
		let reads = 0;
		const { live, signals } = socket(async () => `tok-${++reads}`);
		const first = recorder();
		const second = recorder();
		live.subscribe('subscription A { a }', {}, first.observer);
		live.subscribe('subscription B { b }', {}, second.observer);
		const ws = await acknowledged();
		ws.hubCloses(4403, 'Forbidden');
		await settle();
		expect(first.errors).toEqual([{ code: 'UNAUTHENTICATED', message: 'The hub refused the access token. Log in again.' }]);
		expect(second.errors).toEqual([{ code: 'UNAUTHENTICATED', message: 'The hub refused the access token. Log in again.' }]);
		expect(signals).toEqual(['acknowledged', 'refused']);
		await vi.advanceTimersByTimeAsync(1000);
		expect(FakeSocket.made).toHaveLength(2);
		await acknowledged(1);
		expect(FakeSocket.made[1]!.sent[0]).toEqual({ type: 'connection_init', payload: { authorization: 'Bearer tok-2' } });
		live.close();
	});

	it('stops for good when the token cannot be read, and says so to a subscription', async () => {
		const { live, signals } = socket(async () => {
			throw new Error('key store');
		});
		const { errors, observer } = recorder();
		live.subscribe('subscription { a }', {}, observer);
		await settle();
		FakeSocket.made[0]!.open();
		await settle();
		await vi.advanceTimersByTimeAsync(120_000);
		expect(FakeSocket.made).toHaveLength(1);
		expect(errors).toEqual([{ code: 'UNAUTHENTICATED', message: 'The access token could not be read.' }]);
		expect(signals).not.toContain('failed');
		live.close();
	});

	it('signals failed when no acknowledgement comes within the time limit', async () => {
		const { live, signals } = socket();
		await settle();
		FakeSocket.made[0]!.open();
		await vi.advanceTimersByTimeAsync(9_999);
		expect(signals).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(signals[0]).toBe('failed');
		live.close();
	});

	it('closes normally, completes what is open and completes later subscriptions at once', async () => {
		const { live } = socket();
		const open = recorder();
		live.subscribe('subscription { a }', {}, open.observer);
		const ws = await acknowledged();
		live.close();
		await settle();
		expect(open.events).toEqual(['complete']);
		expect(ws.closedWith).toBe(1000);
		const late = recorder();
		live.subscribe('subscription { b }', {}, late.observer);
		expect(late.events).toEqual(['complete']);
	});

	it('returns at once from close while waiting between retries, and tries no more', async () => {
		const { live } = socket();
		const ws = await acknowledged();
		ws.hubCloses(1006);
		await settle();
		live.close();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(FakeSocket.made).toHaveLength(1);
	});

	it('resubscribes after the hub went away and tells its listeners once it is back', async () => {
		const { live } = socket();
		const { events, observer } = recorder();
		let reconnects = 0;
		live.onReconnect(() => reconnects++);
		live.subscribe('subscription { a }', {}, observer);
		const ws = await acknowledged();
		expect(ws.sent.filter((m) => m.type === 'subscribe')).toHaveLength(1);
		expect(reconnects).toBe(0);
		ws.hubCloses(1006);
		await vi.advanceTimersByTimeAsync(1000);
		// A first retry that the stopped hub refuses, then one that it answers.
		FakeSocket.made[1]!.hubCloses(1006);
		await vi.advanceTimersByTimeAsync(2000);
		const again = await acknowledged(2);
		expect(reconnects).toBe(1);
		const resent = again.sent.find((m) => m.type === 'subscribe') as { id: string };
		expect(resent).toBeDefined();
		again.hubSays({ type: 'next', id: resent.id, payload: { data: { a: 1 } } });
		await settle();
		expect(events).toEqual(['next {"a":1}']);
		live.close();
	});

	it('tells a subscription each time it has gone out to the hub, and when its connection is lost and whether the hub stopped', async () => {
		const { live } = socket();
		const { events, observer } = recorder();
		// What the subscription has been sent by the time it hears.
		const outAt: number[] = [];
		live.subscribe('subscription { a }', {}, {
			...observer,
			opened: () => {
				const ws = FakeSocket.made.at(-1)!;
				outAt.push(ws.sent.filter((m) => m.type === 'subscribe').length);
				events.push('opened');
			},
			lost: (stopping) => events.push(stopping ? 'lost as the hub stopped' : 'lost')
		});
		await settle();
		FakeSocket.made[0]!.open();
		await settle();
		expect(events).toEqual([]);
		const ws = FakeSocket.made[0]!;
		ws.hubSays({ type: 'connection_ack' });
		await settle();
		expect(events).toEqual(['opened']);
		// A later subscription on the open connection hears too, the first not again.
		const later = recorder();
		let laterOpened = 0;
		live.subscribe('subscription { b }', {}, { ...later.observer, opened: () => laterOpened++ });
		await settle();
		expect(laterOpened).toBe(1);
		ws.hubCloses(1006);
		await settle();
		expect(events).toEqual(['opened', 'lost']);
		// An attempt that fails before its acknowledgement says nothing more.
		await vi.advanceTimersByTimeAsync(1000);
		FakeSocket.made[1]!.hubCloses(1006);
		await vi.advanceTimersByTimeAsync(2000);
		await acknowledged(2);
		expect(events).toEqual(['opened', 'lost', 'opened']);
		expect(outAt).toEqual([1, 2]);
		expect(laterOpened).toBe(2);
		// The hub's own close as it stops says so.
		FakeSocket.made.at(-1)!.hubCloses(1001);
		await settle();
		expect(events).toEqual(['opened', 'lost', 'opened', 'lost as the hub stopped']);
		live.close();
	});

	it('a subscription ended when it hears that it went out is completed on the hub', async () => {
		const { live } = socket();
		let stop = () => {};
		stop = live.subscribe('subscription { a }', {}, { ...recorder().observer, opened: () => stop() });
		const ws = await acknowledged();
		const subscribe = ws.sent.find((m) => m.type === 'subscribe') as { id: string };
		expect(ws.sent.at(-1)).toEqual({ type: 'complete', id: subscribe.id });
		live.close();
	});

	it('tries again at once when told the hub answers, unless the hub refused the last connection', async () => {
		const { live } = socket();
		const ws = await acknowledged();
		ws.hubCloses(1006);
		await vi.advanceTimersByTimeAsync(1000);
		FakeSocket.made[1]!.hubCloses(1006);
		await settle();
		// Waiting two seconds now; told, it goes at once.
		live.retryNow();
		await settle();
		expect(FakeSocket.made).toHaveLength(3);
		const again = await acknowledged(2);
		again.hubCloses(4403, 'Forbidden');
		await settle();
		live.retryNow();
		await settle();
		expect(FakeSocket.made).toHaveLength(3);
		await vi.advanceTimersByTimeAsync(1000);
		expect(FakeSocket.made).toHaveLength(4);
		live.close();
	});
});
