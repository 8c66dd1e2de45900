import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import type { ConnectAttempt, Source, SourceAccount } from '$lib/operations/sources';
import { connectFlow, flowView, githubStanding, onGithub, type FlowState } from './flow';
import { checkAppForm, normaliseKey, readKeyFile } from './form';
import { tabOpener } from './opener';
import { mergeAccount, sourcesStore, withoutAccount } from './store';
import { accountControls, accountLines, runLine, timeAgo } from './words';

const now = Date.parse('2026-12-28T12:00:00Z');
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();

const account = (over: Partial<SourceAccount> = {}): SourceAccount => ({
	id: 'a1',
	sourceKey: 'github',
	label: 'Work',
	instanceKey: '42',
	health: 'OK',
	pausedBy: null,
	lastSyncAt: null,
	lastError: null,
	syncing: false,
	runs: [],
	...over
});

describe('time ago', () => {
	it.each([
		[0, '0 s ago'],
		[-30, '0 s ago'],
		[89, '89 s ago'],
		[90, '2 min ago'],
		[89 * 60, '89 min ago'],
		[90 * 60, '2 h ago'],
		[47 * 3600, '47 h ago'],
		[48 * 3600, '2 days ago'],
		[36 * 3600 + 1, '36 h ago']
	])('%i s reads "%s"', (seconds, text) => {
		expect(timeAgo(ago(seconds), now)).toBe(text);
	});

	it('reads an unreadable time as unknown', () => {
		expect(timeAgo('yesterday-ish', now)).toBe('at an unknown time');
		expect(timeAgo(null, now)).toBe('at an unknown time');
	});
});

describe('account entries', () => {
	it('words health, the last sync and its error', () => {
		expect(accountLines(account({ health: 'PAUSED', pausedBy: 'EXTENSION_OFF' }), 'GitHub', now)).toEqual([
			'GitHub. Paused. Its extension is off. Set it on to read again.',
			'Never synced.'
		]);
		expect(accountLines(account({ health: 'PAUSED', pausedBy: null, lastSyncAt: ago(120), syncing: true, lastError: 'GitHub said 502.' }), 'GitHub', now)).toEqual([
			'GitHub. Paused. You paused it. Resume to read again.',
			'Synced 2 min ago. Syncing now.',
			'Last error: GitHub said 502.'
		]);
		expect(accountLines(account({ health: 'NEEDS_RECONNECT' }), 'GitHub', now)[0]).toBe(
			'GitHub. Needs reconnect. The source refused the key. Disconnect, then reconnect with a working key.'
		);
	});

	it('disables what an account cannot do now', () => {
		expect(accountControls(account({ syncing: true }), false)).toEqual({ syncDisabled: true, resume: false, pauseDisabled: false, disconnectDisabled: false });
		expect(accountControls(account({ health: 'PAUSED', pausedBy: 'OPERATOR' }), false).resume).toBe(true);
		expect(accountControls(account({ health: 'PAUSED', pausedBy: 'EXTENSION_OFF' }), false)).toMatchObject({ resume: false, pauseDisabled: true });
		expect(accountControls(account(), true)).toEqual({ syncDisabled: true, resume: false, pauseDisabled: true, disconnectDisabled: true });
	});

	it('words a run', () => {
		const run = { id: 'r', trigger: 'SCHEDULE' as const, startedAt: ago(300), endedAt: ago(240), outcome: 'OK' as const, inserted: 1, changed: 2, unchanged: 3, removed: 0, error: null };
		expect(runLine(run, now)).toBe('On schedule. Started 5 min ago. Ended 4 min ago. Done.');
		expect(runLine({ ...run, trigger: 'MANUAL', endedAt: null, outcome: null }, now)).toBe('By hand. Started 5 min ago. Not ended. Running.');
	});

	it('merges an account by id, appends a new one to its source and removes one', () => {
		const sources: Source[] = [{ key: 'github', name: 'GitHub', accounts: [account()] }];
		const changed = mergeAccount(sources, account({ syncing: true }));
		expect(changed[0]!.accounts).toEqual([account({ syncing: true })]);
		const added = mergeAccount(changed, account({ id: 'a2', label: 'Home' }));
		expect(added[0]!.accounts.map((a) => a.id)).toEqual(['a1', 'a2']);
		expect(withoutAccount(added, 'a1')[0]!.accounts.map((a) => a.id)).toEqual(['a2']);
		expect(sources[0]!.accounts[0]!.syncing).toBe(false);
	});
});

describe('the manual App form', () => {
	const body = 'MIIEpAIBAAKCAQEA'.repeat(10);

	it('rebuilds a key pasted as one line as 64 columns, and keeps any other text trimmed', () => {
		const key = normaliseKey(`  -----BEGIN RSA PRIVATE KEY----- ${body.slice(0, 70)} ${body.slice(70)} -----END RSA PRIVATE KEY-----\n`);
		const lines = key.split('\n');
		expect(lines[0]).toBe('-----BEGIN RSA PRIVATE KEY-----');
		expect(lines.at(-1)).toBe('-----END RSA PRIVATE KEY-----');
		expect(lines.slice(1, -1).join('')).toBe(body);
		expect(lines.slice(1, -2).every((l) => l.length === 64)).toBe(true);
		const block = `-----BEGIN PRIVATE KEY-----\n${body}\n-----END PRIVATE KEY-----`;
		expect(normaliseKey(`\n${block}\n\n`)).toBe(block);
		expect(normaliseKey('  not a key  ')).toBe('not a key');
	});

	it('takes a file of 16,384 bytes and refuses one of 16,385', async () => {
		const file = (size: number) => ({ size, text: async () => 'x'.repeat(size) });
		expect(await readKeyFile(file(16_384))).toEqual({ ok: true, key: 'x'.repeat(16_384) });
		expect(await readKeyFile(file(16_385))).toEqual({ ok: false, problem: 'Too large for a private key. Choose the .pem file from GitHub.' });
		expect(await readKeyFile({ size: 10, text: () => Promise.reject(new Error('gone')) })).toEqual({ ok: false, problem: 'Could not read that file. Paste the key instead.' });
	});

	it('names every problem at once with the first field to focus', () => {
		const empty = checkAppForm({ label: '  ', appId: '', installationId: '12a', privateKey: ' \n ' });
		expect(empty.problems).toEqual({
			label: 'Name: 1 to 64 characters.',
			appId: 'The App ID is digits only.',
			installationId: 'The installation ID is digits only.',
			privateKey: 'Paste the private key or choose its .pem file.'
		});
		expect(empty.first).toBe('label');
		expect(empty.input).toBeNull();
		expect(checkAppForm({ label: 'n'.repeat(65), appId: '1', installationId: '2', privateKey: 'k' }).first).toBe('label');
		expect(checkAppForm({ label: 'é'.repeat(64), appId: '1', installationId: '2', privateKey: 'k' }).first).toBeNull();
		expect(checkAppForm({ label: ' Work ', appId: ' 123 ', installationId: '456', privateKey: ' k ' }).input).toEqual({ label: 'Work', appId: '123', installationId: '456', privateKey: 'k' });
	});
});

describe('the guided connect', () => {
	const attempt = (over: Partial<ConnectAttempt>): ConnectAttempt => ({
		id: 'c1',
		phase: 'WAITING_FOR_BROWSER',
		startedBy: 'OPERATOR',
		expiresAt: '2026-12-28T13:00:00Z',
		pageUrl: 'https://hub.example/connect/github/c1',
		appSlug: null,
		ownerLogin: null,
		installUrl: null,
		appSettingsUrl: null,
		failure: null,
		message: null,
		account: null,
		...over
	});
	const state = (a: ConnectAttempt | null, over: Partial<FlowState> = {}): FlowState => ({ attempt: a, restarted: false, blocked: false, refusal: null, busy: false, ...over });
	const buttons = (s: FlowState, standing: ReturnType<typeof githubStanding> | null = null) => {
		const v = flowView(s, standing);
		return [v.connect && 'Connect GitHub', v.continueInBrowser && 'Continue in browser', v.install && 'Install on GitHub', v.deleteApp && 'Delete App on GitHub', v.cancel && 'Cancel'].filter(Boolean);
	};
	const install = 'https://github.com/apps/pelko-x/installations/new?state=t';
	const settings = 'https://github.com/settings/apps/pelko-x';

	it.each([
		['no attempt', state(null), null, ['Connect GitHub']],
		['no attempt after a restart', state(null, { restarted: true }), 'The hub restarted and dropped the connection. Delete any App you made on GitHub, then start again.', ['Connect GitHub']],
		['waiting for the browser', state(attempt({})), 'Opening GitHub in your browser.', ['Continue in browser', 'Cancel']],
		[
			'at GitHub',
			state(attempt({ phase: 'AT_GITHUB' })),
			'Waiting for you on GitHub. Press "Create GitHub App". If the name is taken, change it there and press again. GitHub may ask for your password first.',
			['Continue in browser', 'Cancel']
		],
		['App made', state(attempt({ phase: 'APP_CREATED', appSlug: 'pelko-x', ownerLogin: 'octo', installUrl: install })), 'The App pelko-x is made for octo. Press Install on GitHub.', ['Install on GitHub', 'Cancel']],
		['App made, off GitHub', state(attempt({ phase: 'APP_CREATED', installUrl: 'https://github.com.evil.example/apps/x' })), 'The App is made. Press Install on GitHub.', ['Cancel']],
		['connected', state(attempt({ phase: 'CONNECTED', account: { health: 'STARTING', pausedBy: null } })), 'GitHub is connected. The first sync has started.', []],
		[
			'connected, extension off',
			state(attempt({ phase: 'CONNECTED', account: { health: 'PAUSED', pausedBy: 'EXTENSION_OFF' } })),
			'GitHub is connected. Set Projects on in Settings > Extensions to read it.',
			[]
		],
		['expired with an App', state(attempt({ phase: 'FAILED', failure: 'EXPIRED', appSlug: 'pelko-x', appSettingsUrl: settings })), 'The App pelko-x was not installed in time. Delete it on GitHub, then start again.', ['Connect GitHub', 'Delete App on GitHub']],
		['expired without one', state(attempt({ phase: 'FAILED', failure: 'EXPIRED' })), 'The connection timed out. Press Connect GitHub.', ['Connect GitHub']],
		['exchange refused', state(attempt({ phase: 'FAILED', failure: 'EXCHANGE_REFUSED' })), 'GitHub did not accept the reply from its page. Start again. Delete any new App on GitHub that starts with "pelko-".', ['Connect GitHub']],
		['GitHub unreachable', state(attempt({ phase: 'FAILED', failure: 'GITHUB_UNREACHABLE' })), 'The hub could not reach GitHub. Start again. Delete any new App on GitHub that starts with "pelko-".', ['Connect GitHub']],
		['reply unusable', state(attempt({ phase: 'FAILED', failure: 'REPLY_UNUSABLE', appSlug: 'pelko-x' })), "GitHub's reply could not be used. Delete the App pelko-x on GitHub, then start again.", ['Connect GitHub']],
		['key refused', state(attempt({ phase: 'FAILED', failure: 'KEY_REFUSED' })), "GitHub refused the new App's key. Delete the App on GitHub, then start again.", ['Connect GitHub']],
		['another failure', state(attempt({ phase: 'FAILED', failure: 'SOMETHING', message: 'The hub gave up.' })), 'The hub gave up.', ['Connect GitHub']],
		['another failure, no message', state(attempt({ phase: 'FAILED', failure: null })), 'The connection did not finish. Press Connect GitHub.', ['Connect GitHub']],
		['cancelled', state(attempt({ phase: 'CANCELLED' })), 'Cancelled.', ['Connect GitHub']],
		['cancelled with an App', state(attempt({ phase: 'CANCELLED', appSlug: 'pelko-x', appSettingsUrl: settings })), 'Cancelled. The App pelko-x is still on GitHub. Delete it there.', ['Connect GitHub', 'Delete App on GitHub']],
		['started by an agent', state(attempt({ startedBy: 'AGENT' })), 'An AI agent started this. Opening GitHub in your browser.', ['Continue in browser', 'Cancel']]
	])('%s', (_, s, line, shown) => {
		expect(flowView(s).line).toBe(line);
		expect(buttons(s)).toEqual(shown);
	});

	it.each([
		['another session, the first sync running', null, [account({ health: 'STARTING', syncing: true })], 'GitHub is connected. The first sync has started.', []],
		['another session, the first sync about to start', null, [account({ health: 'NEVER_SYNCED' })], 'GitHub is connected. The first sync has started.', []],
		['another session, the first syncs failing', null, [account({ health: 'STALLED', lastError: 'GitHub did not answer.' })], null, []],
		['another session, the account synced', null, [account({ lastSyncAt: ago(60) })], null, []],
		['connected, the first sync since done', attempt({ phase: 'CONNECTED', account: { health: 'STARTING', pausedBy: null } }), [account({ lastSyncAt: ago(780) })], null, []],
		['connected, its account not listed yet', attempt({ phase: 'CONNECTED', account: { health: 'STARTING', pausedBy: null } }), [], 'GitHub is connected. The first sync has started.', []],
		['connected before its first run, not listed yet', attempt({ phase: 'CONNECTED', account: { health: 'NEVER_SYNCED', pausedBy: null } }), [], 'GitHub is connected. The first sync has started.', []],
		['another session, the extension off', null, [account({ health: 'PAUSED', pausedBy: 'EXTENSION_OFF' })], 'GitHub is connected. Set Projects on in Settings > Extensions to read it.', []],
		['no GitHub account', null, [account({ sourceKey: 'other' })], null, ['Connect GitHub']],
		['a failed attempt beside an account', attempt({ phase: 'FAILED', failure: 'EXPIRED' }), [account({})], 'The connection timed out. Press Connect GitHub.', ['Connect GitHub']]
	])('with the source list: %s', (_, a, accounts, line, shown) => {
		const standing = githubStanding([{ key: 'github', name: 'GitHub', accounts }]);
		expect(flowView(state(a), standing).line).toBe(line);
		expect(buttons(state(a), standing)).toEqual(shown);
	});

	it('offers the connect page only when the tab was blocked and it is a web address', () => {
		expect(flowView(state(attempt({}), { blocked: true })).blockedPage).toBe('https://hub.example/connect/github/c1');
		expect(flowView(state(attempt({}))).blockedPage).toBeNull();
		expect(flowView(state(attempt({ pageUrl: 'javascript:alert(1)' }), { blocked: true })).blockedPage).toBeNull();
		expect(onGithub('https://github.com')).toBe(true);
		expect(onGithub('https://github.company.example/x')).toBe(false);
	});
});

describe('the browser opener', () => {
	class FakeTab {
		closed = false;
		opener: unknown = 'the page';
		location: unknown = 'about:blank';
		close() {
			this.closed = true;
		}
	}
	const fakeWindow = (answer: FakeTab | null) => {
		const calls: [string, string][] = [];
		return { calls, open: (url: string, target: string) => (calls.push([url, target]), answer) };
	};

	it('opens a blank tab at once, cuts its opener, and points it at the link later', async () => {
		const tab = new FakeTab();
		const win = fakeWindow(tab);
		const opener = tabOpener(win);
		expect(win.calls).toEqual([['', '_blank']]);
		expect(tab.opener).toBeNull();
		expect(await opener.open('https://hub.example/connect/github/c1?ticket=t')).toBe(true);
		expect(tab.location).toBe('https://hub.example/connect/github/c1?ticket=t');
		opener.close();
		expect(tab.closed).toBe(true);
	});

	it('reports a tab that never opened or was closed as not opened', async () => {
		expect(await tabOpener(fakeWindow(null)).open('https://x.example/')).toBe(false);
		const tab = new FakeTab();
		const opener = tabOpener(fakeWindow(tab));
		tab.closed = true;
		expect(await opener.open('https://x.example/')).toBe(false);
		const throwing = tabOpener({
			open: () => {
				throw new Error('blocked');
			}
		});
		expect(await throwing.open('https://x.example/')).toBe(false);
	});
});

describe('the connect flow store', () => {
	const attempt = { id: 'c1', phase: 'AT_GITHUB', startedBy: 'OPERATOR', expiresAt: '', pageUrl: 'https://hub.example/p', appSlug: null, ownerLogin: null, installUrl: null, appSettingsUrl: null, failure: null, message: null, account: null };
	function fakeClient(answers: Record<string, () => unknown>) {
		const asked: string[] = [];
		return {
			asked,
			client: {
				address: { origin: 'http://hub.test', graphql: 'http://hub.test/graphql', socket: 'ws://hub.test/graphql' },
				async request(document: string) {
					const name = /(?:query|mutation) (\w+)/.exec(document)![1]!;
					asked.push(name);
					const answer = answers[name]?.();
					return answer instanceof Error ? { ok: false, error: { code: 'CONFLICT', message: answer.message } } : { ok: true, data: answer };
				},
				subscribe: () => () => {},
				onReconnect: () => () => {},
				close() {}
			} as unknown as HubClient
		};
	}
	const memory = () => {
		const items = new Map<string, string>();
		return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k), items };
	};

	it('reads an active attempt the hub dropped over a reload as a restart, once', async () => {
		const storage = memory();
		let current: unknown = attempt;
		const { client } = fakeClient({ GithubConnect: () => ({ githubConnect: current }) });
		const first = connectFlow(client, storage);
		await first.open();
		expect(storage.items.get('pelko.githubConnect')).toBe('c1');
		first.close();
		current = null;
		const reloaded = connectFlow(client, storage);
		await reloaded.open();
		expect(get(reloaded).restarted).toBe(true);
		expect(storage.items.has('pelko.githubConnect')).toBe(false);
		const again = connectFlow(client, storage);
		await again.open();
		expect(get(again).restarted).toBe(false);
	});

	it('closes the tab when the start fails, and marks a tab that did not open as blocked', async () => {
		let closed = 0;
		const opener = (opens: boolean) => ({ open: async () => opens, close: () => void closed++ });
		const refused = connectFlow(fakeClient({ StartGithubConnect: () => new Error('Another connection is running.') }).client, memory());
		await refused.connect(opener(true));
		expect(closed).toBe(1);
		expect(get(refused).refusal).toBe('Another connection is running.');
		const { client, asked } = fakeClient({
			StartGithubConnect: () => ({ startGithubConnect: { ...attempt, phase: 'WAITING_FOR_BROWSER' } }),
			OpenGithubConnect: () => ({ openGithubConnect: { url: 'https://hub.example/p?ticket=t' } })
		});
		const flow = connectFlow(client, memory());
		await flow.connect(opener(false));
		expect(get(flow)).toMatchObject({ blocked: true, busy: false, refusal: null });
		await flow.continueInBrowser(opener(true));
		expect(get(flow).blocked).toBe(false);
		expect(asked).toEqual(['StartGithubConnect', 'OpenGithubConnect', 'OpenGithubConnect']);
	});
});

describe('the sources store', () => {
	it('keeps an event that came while a change was answered, and no event brings back a removed account', async () => {
		let push: ((data: unknown) => void) | null = null;
		let release: (() => void) | null = null;
		const client = {
			address: { origin: 'http://hub.test', graphql: 'http://hub.test/graphql', socket: 'ws://hub.test/graphql' },
			async request(document: string) {
				if (document.includes('query Sources')) return { ok: true, data: { sources: [{ key: 'github', name: 'GitHub', accounts: [account()] }] } };
				if (document.includes('mutation SyncSourceAccount')) {
					await new Promise<void>((resolve) => (release = resolve));
					return { ok: true, data: { syncSourceAccount: account({ syncing: false }) } };
				}
				if (document.includes("mutation RemoveSourceAccount")) return { ok: true, data: { removeSourceAccount: "a1" } };
				return { ok: false, error: { code: 'INTERNAL', message: 'no' } };
			},
			subscribe: (_d: string, _v: object, observer: { next(data: unknown): void }) => {
				push = (data) => observer.next(data);
				return () => {};
			},
			onReconnect: () => () => {},
			close() {}
		} as unknown as HubClient;
		const store = sourcesStore(client);
		await store.open();
		const syncing = store.sync('a1');
		await Promise.resolve();
		push!({ sourceAccountChanged: account({ syncing: true }) });
		release!();
		await syncing;
		expect(get(store).sources[0]!.accounts[0]!.syncing).toBe(true);
		expect(await store.disconnect('a1', true)).toBeNull();
		push!({ sourceAccountChanged: account({ syncing: false }) });
		expect(get(store).sources[0]!.accounts).toEqual([]);
	});
});
