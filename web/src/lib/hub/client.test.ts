import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { parseHubAddress, type HubAddress } from './address';
import { createHubClient } from './client';
import { acknowledged, FakeSocket, settle } from './testing/fake-socket';


const address = (parseHubAddress('https://hub.example.org') as { ok: true; address: HubAddress }).address;

beforeEach(() => {
	vi.useFakeTimers();
	FakeSocket.made = [];
});
afterEach(() => {
	vi.useRealTimers();
});

describe('the hub client', () => {
	// The hub went away and its first retry failed: the live socket waits two
	// seconds before the next. A request the hub answers meanwhile (it is
	// back) brings the socket back at once; a request that finds no hub
	// leaves the wait as it was.
	it.each([
		['answers', async () => ({ text: async () => '{"data":{"a":1}}' }) as unknown as Response, 3, 'connected'],
		['does not answer', async (): Promise<Response> => Promise.reject(new TypeError('Failed to fetch')), 2, 'unreachable']
	] as const)('when a request the hub %s comes while the live socket waits to retry', async (_, fetch, sockets, connection) => {
		const client = createHubClient({
			address,
			requestToken: async () => 'tok',
			socketToken: async () => 'tok',
			fetch: fetch as typeof globalThis.fetch,
			webSocket: FakeSocket
		});
		const first = await acknowledged(0);
		first.hubCloses(1006);
		await vi.advanceTimersByTimeAsync(1000);
		FakeSocket.made[1]!.hubCloses(1006);
		await settle();
		expect(FakeSocket.made).toHaveLength(2);

		await client.request('{ a }');
		await settle();
		expect(FakeSocket.made).toHaveLength(sockets);
		expect(get(client.status).connection).toBe(connection);
		// The wait's own end brings a socket either way.
		await vi.advanceTimersByTimeAsync(2000);
		expect(FakeSocket.made).toHaveLength(3);
		client.close();
	});
});
