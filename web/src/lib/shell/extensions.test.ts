import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import type { Requester } from '$lib/hub/client';
import type { Data, Result } from '$lib/hub/errors';
import type { Extension } from '$lib/operations/types';
import { extensionsStore } from './extensions';

const ext = (key: string, on: boolean): Extension => ({ key, name: key, built: true, fixed: false, on, needs: [], worksWith: [], neededBy: [] });

function hub(lists: Extension[][], change: (key: string, on: boolean) => Result<Data>) {
	const sent: string[] = [];
	let release: () => void = () => {};
	let held = false;
	const client: Requester = {
		address: { origin: 'https://hub.example.org', http: 'https://hub.example.org/graphql', socket: 'wss://hub.example.org/graphql' },
		async request(document: string, variables: object = {}) {
			const name = /^(?:query|mutation) (\w+)/.exec(document)![1]!;
			sent.push(name);
			if (name === 'Extensions') {
				const list = lists.shift();
				return list ? { ok: true, data: { extensions: list } } : { ok: false, error: { code: 'UNAVAILABLE', message: 'The hub cannot reach its database.' } };
			}
			if (held) await new Promise<void>((resolve) => (release = resolve));
			const { key, on } = variables as { key: string; on: boolean };
			return change(key, on);
		}
	};
	return { client, sent, hold: () => (held = true), release: () => release() };
}

describe('the extensions store', () => {
	it('keeps a failed load with its message, and ensureLoaded loads until ready', async () => {
		const { client, sent } = hub([], () => ({ ok: true, data: {} }));
		const store = extensionsStore(client);
		await store.ensureLoaded();
		expect(get(store)).toMatchObject({ status: 'failed', loadProblem: 'The hub cannot reach its database.' });
		await store.ensureLoaded();
		expect(sent).toEqual(['Extensions', 'Extensions']);
	});

	it('shows a change at once, merges the answer by key and reads the whole list again', async () => {
		const h = hub([[ext('projects', false), ext('vpn', true)], [ext('projects', true), ext('vpn', false)]], () => ({
			ok: true,
			data: { setExtension: [ext('projects', true)] }
		}));
		const store = extensionsStore(h.client);
		await store.ensureLoaded();
		await store.ensureLoaded();
		h.hold();
		const setting = store.set('projects', true);
		await Promise.resolve();
		expect(store.isOn('projects')).toBe(true);
		expect(get(store).extensions.find((e) => e.key === 'projects')?.on).toBe(false);
		h.release();
		await setting;
		expect(h.sent).toEqual(['Extensions', 'SetExtension', 'Extensions']);
		expect(get(store.shown).map((e) => [e.key, e.on])).toEqual([
			['projects', true],
			['vpn', false]
		]);
	});

	it('records a refused change and drops it from the shown list', async () => {
		const h = hub([[ext('projects', false)]], () => ({ ok: false, error: { code: 'CONFLICT', message: 'Projects needs Sources.' } }));
		const store = extensionsStore(h.client);
		await store.load();
		await store.set('projects', true);
		expect(get(store).refusal).toEqual({ key: 'projects', message: 'Projects needs Sources.' });
		expect(store.isOn('projects')).toBe(false);
		expect(h.sent).toEqual(['Extensions', 'SetExtension']);
	});
});
