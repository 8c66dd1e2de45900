import { describe, expect, it } from 'vitest';
import type { Requester } from '$lib/hub/client';
import type { Data, Result } from '$lib/hub/errors';
import type { RequestOptions } from '$lib/hub/request';
import { documentKind, documentText, operationNames, pendingDocuments, send } from './catalogue';
import { listAllHosts } from './devices';

const fragmentsOf = (text: string) => [...text.matchAll(/^fragment (\w+)/gm)].map((m) => m[1]).sort();

describe('the catalogue', () => {
	it('holds 45 queries, 79 mutations and 10 subscriptions', () => {
		const counts: Record<string, number> = {};
		for (const name of operationNames()) counts[documentKind(name)!] = (counts[documentKind(name)!] ?? 0) + 1;
		expect(counts).toEqual({ query: 45, mutation: 79, subscription: 10 });
	});

	it.each([
		['DeviceChecks', ['CheckFields', 'DockerCheckConfig', 'SnmpCheckConfig', 'SystemdCheckConfig', 'TailscalePingCheckConfig']],
		['CreateCheck', ['CheckFields', 'DockerCheckConfig', 'SnmpCheckConfig', 'SystemdCheckConfig', 'TailscalePingCheckConfig']],
		['Device', ['DeviceDetailFields', 'WebInterfaceFields', 'WebInterfaceSuggestionFields']],
		['Devices', ['CardReadings', 'WebInterfaceFields']],
		['Vpn', ['VpnNodeFields', 'VpnPictureFields']],
		['ForgeCommits', ['CommitChecksFields', 'CommitFields', 'ForgePageFields', 'ForgeReadFields']],
		['Me', []]
	])('sends %s with the fragments it spreads, directly or not', (name, fragments) => {
		expect(fragmentsOf(documentText(name))).toEqual(fragments);
	});

	it.each([
		['Devices', /uptime\(window: DAY\)/],
		['Devices', /heartbeats\(first: 50\)/],
		['DeviceHosts', /devices\(first: 200, after: \$after\)/],
		['HeartbeatAdded', /heartbeatAdded\(deviceId: null\)/],
		['DeviceStatusChanged', /deviceStatusChanged\(deviceId: null\)/],
		['CardReadingsAdded', /metricsAdded\(deviceId: null\)/],
		['LiveSessions', /sessions\(live: true/],
		['Sources', /runs\(first: 20\)/],
		['Device', /day: uptime\(window: DAY\)\s+week: uptime\(window: WEEK\)\s+month: uptime\(window: MONTH\)/],
		['ForgeBranches', /branches\(repository: \$repository, first: 100/]
	])('writes the fixed arguments into %s', (name, pattern) => {
		expect(documentText(name)).toMatch(pattern);
	});

	it('names only catalogue operations as pending', () => {
		const names = new Set(operationNames());
		expect([...pendingDocuments].filter((name) => !names.has(name))).toEqual([]);
	});

	it('sends the two connection tests with one input type and the certificate only in the remote one', () => {
		expect(documentText('TestConnection')).toMatch(/\$input: ConnectionTestInput!/);
		expect(documentText('TestRemoteConnection')).toMatch(/\$input: ConnectionTestInput!/);
		expect(documentText('TestConnection')).not.toMatch(/serverCertificate/);
		expect(documentText('TestRemoteConnection')).toMatch(/serverCertificate/);
	});
});

function pagingHub(pages: { hasNextPage: boolean; endCursor: string | null }[]) {
	const afters: (string | undefined)[] = [];
	const client: Requester = {
		address: { origin: 'https://hub.example.org', http: 'https://hub.example.org/graphql', socket: 'wss://hub.example.org/graphql' },
		async request(_document: string, variables: object = {}): Promise<Result<Data>> {
			afters.push((variables as { after?: string }).after);
			const page = pages[afters.length - 1] ?? { hasNextPage: false, endCursor: null };
			return { ok: true, data: { devices: { pageInfo: page, edges: [{ node: { host: `h${afters.length}` } }] } } };
		}
	};
	return { client, afters };
}

describe('the time a request waits', () => {
	it.each([
		['TestConnection', { deviceWorkMs: 10_000 }],
		['TestRemoteConnection', { deviceWorkMs: 10_000 }],
		['WakeDevice', { deviceWorkMs: 21_000 }],
		['StartSession', { deviceWorkMs: 21_000 }],
		['ForgeCommits', { deviceWorkMs: 60_000, nullableFailures: ['checks'] }],
		// A change on GitHub is answered only once GitHub made it; a merge in
		// turn starts its turns for up to 90 s; a new App's key first mints a
		// token.
		['ForgeMergePullRequest', { deviceWorkMs: 120_000 }],
		['ForgeMergePullRequests', { deviceWorkMs: 180_000 }],
		['ConnectGithubApp', { deviceWorkMs: 40_000 }],
		['Devices', undefined]
	])("%s is sent with the hub's deadline for what it asks of a device", async (name, options) => {
		const seen: (RequestOptions | undefined)[] = [];
		const client: Requester = {
			address: { origin: 'https://hub.example.org', http: 'https://hub.example.org/graphql', socket: 'wss://hub.example.org/graphql' },
			request: async (_document, _variables, given) => {
				seen.push(given);
				return { ok: true, data: {} };
			}
		};
		await send(client, name, {});
		expect(seen).toEqual([options]);
	});
});

describe('every device host', () => {
	const more = (n: number) => Array.from({ length: n }, (_, i) => ({ hasNextPage: true, endCursor: `c${i + 1}` }));
	it('pages by the end cursor until no page is promised', async () => {
		const { client, afters } = pagingHub([...more(2), { hasNextPage: false, endCursor: 'c3' }]);
		expect(await listAllHosts(client)).toEqual({ ok: true, data: ['h1', 'h2', 'h3'] });
		expect(afters).toEqual([undefined, 'c1', 'c2']);
	});

	it('takes fifty pages', async () => {
		const { client } = pagingHub([...more(49), { hasNextPage: false, endCursor: null }]);
		const answer = await listAllHosts(client);
		expect(answer.ok && answer.data.length).toBe(50);
	});

	it.each([
		['past fifty pages', [...more(50), { hasNextPage: false, endCursor: null }], 50],
		['a promise of more without a cursor', [{ hasNextPage: true, endCursor: null }], 1]
	])('refuses %s', async (_, pages, asked) => {
		const { client, afters } = pagingHub(pages);
		expect(await listAllHosts(client)).toEqual({
			ok: false,
			error: { code: 'malformed', message: 'The hub did not list every device.' }
		});
		expect(afters).toHaveLength(asked);
	});
});
