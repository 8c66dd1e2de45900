import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import type { Requester } from '$lib/hub/client';
import type { Data, Result } from '$lib/hub/errors';
import { isCommit, readAccess, readCodeDirectory, readForgePage, type Commit, type ForgePage } from '$lib/operations/forge';
import type { Project, ProjectResource, ProjectRepository } from '$lib/operations/projects';
import { gateOf } from './access';
import { codeAddress, readCodePlace, readTab, tabAddress, type CodePlace } from './address';
import { branchOptions, entrySize, pathParts, sizeText, textLines } from './code';
import { checksWords, dayGroups, stampText } from './history';
import { liveList } from './live-list';
import { projectStore } from './store';
import { bucketOf, grouped, lookSentence, standing, statusGroup } from './words';

const repository = (id: string, more: Partial<ProjectRepository> = {}): ProjectRepository => ({
	id,
	fullName: `octo/${id}`,
	url: `https://github.com/octo/${id}`,
	defaultBranch: 'main',
	private: false,
	archived: false,
	fork: false,
	description: null,
	leftOut: false,
	gone: false,
	...more
});
const found = (id: string, kind: ProjectResource['kind'], evidence: ProjectResource['evidence']): ProjectResource => ({
	id,
	kind,
	state: 'FOUND_IN_REPOSITORY',
	foundAt: '2026-01-01T00:00:00Z',
	confirmedAt: null,
	evidence
});
const project = (name: string, more: Partial<Project> = {}): Project => ({
	id: `p-${name}`,
	slug: name,
	name,
	subjectKey: name,
	syncedAt: null,
	repositories: [repository(`r-${name}`)],
	resources: [],
	...more
});
const page = (projects: Project[], endCursor: string | null = null, languages: string[] = []) => ({
	projects: { languages, pageInfo: { hasNextPage: endCursor !== null, endCursor }, edges: projects.map((node) => ({ node })) }
});

// A hub whose answers the test hands out one by one, in any order.
function hub() {
	const waiting: { name: string; variables: Record<string, unknown>; answer: (r: Result<Data>) => void }[] = [];
	const client: Requester = {
		address: { origin: 'https://hub.example.org', http: 'https://hub.example.org/graphql', socket: 'wss://hub.example.org/graphql' },
		request(document: string, variables: object = {}) {
			const name = /^(?:query|mutation) (\w+)/.exec(document)![1]!;
			return new Promise((answer) => waiting.push({ name, variables: variables as Record<string, unknown>, answer }));
		}
	};
	const take = (name: string, test: (v: Record<string, unknown>) => boolean = () => true) => {
		const at = waiting.findIndex((w) => w.name === name && test(w.variables));
		if (at < 0) throw new Error(`no ${name} waiting; waiting: ${waiting.map((w) => w.name).join(', ')}`);
		return waiting.splice(at, 1)[0]!;
	};
	return { client, waiting, take };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const answerLists = async (h: ReturnType<typeof hub>, main: Data, leftOut: Data = page([])) => {
	h.take('Projects', (v) => v.leftOut === false).answer({ ok: true, data: main });
	h.take('Projects', (v) => v.leftOut === true).answer({ ok: true, data: leftOut });
	await settle();
};

describe('project words', () => {
	it('says why a project needs a look and groups it', () => {
		const docker = project('a', { resources: [found('x', 'SERVER', [{ sign: 'DOCKERFILE', path: 'deploy/Dockerfile' }])] });
		expect(lookSentence(docker)).toBe('Server found in the repository (deploy/Dockerfile), not confirmed.');
		expect(statusGroup(docker)).toBe('look');
		const three = project('b', {
			resources: [found('1', 'SERVER', []), found('2', 'VERCEL', [{ sign: 'VERCEL_JSON', path: null }]), found('3', 'CLOUDFLARE', [])]
		});
		expect(lookSentence(three)).toBe('3 places found in the repository, not confirmed.');
		const gone = project('c', { repositories: [repository('g', { gone: true })], resources: three.resources });
		expect(lookSentence(gone)).toBe('A repository is no longer on GitHub. Leave it out.');
		const confirmed = project('d', { resources: [{ ...found('4', 'SERVER', []), state: 'CONFIRMED' }] });
		const plain = project('e');
		expect(grouped([plain, confirmed, docker]).map((g) => [g.title, g.projects.map((p) => p.name)])).toEqual([
			['Needs a look', ['a']],
			['Deployed', ['d']],
			['Not deployed', ['e']]
		]);
	});

	it('orders standing: left out, then gone, then archived', () => {
		expect(standing(repository('a', { leftOut: true, gone: true, archived: true }))).toBe('Left out');
		expect(standing(repository('a', { gone: true, archived: true }))).toBe('No longer on GitHub');
		expect(standing(repository('a', { archived: true }))).toBe('Archived on GitHub');
		expect(standing(repository('a'))).toBe('Imported');
	});

	it('reads a size filter back as its bucket', () => {
		expect(bucketOf({}).label).toBe('Any size');
		expect(bucketOf({ maxSizeKib: 1023 }).label).toBe('Under 1 MiB');
		expect(bucketOf({ minSizeKib: 1024, maxSizeKib: 10239 }).label).toBe('1 to 10 MiB');
		expect(bucketOf({ minSizeKib: 102400 }).label).toBe('100 MiB or more');
	});
});

describe('the project page words', () => {
	it('reads an unknown tab as the overview and writes none for it', () => {
		expect(readTab(new URLSearchParams('tab=bogus'))).toBe('overview');
		expect(readTab(new URLSearchParams('tab=history'))).toBe('history');
		const url = new URL('https://hub.example.org/projects/a?tab=code');
		expect(tabAddress(url, 'overview')).toBe('/projects/a');
		expect(tabAddress(url, 'history')).toBe('/projects/a?tab=history');
	});

	it('keeps the Code tab\'s place in the address and drops it on another tab', () => {
		const url = new URL('https://hub.example.org/projects/a?tab=code');
		const cases: [string, CodePlace, string][] = [
			['the root of the default branch', { ref: 'main', path: '', kind: 'folder' }, '/projects/a?tab=code'],
			['a folder', { ref: 'main', path: 'docs/api', kind: 'folder' }, '/projects/a?tab=code&path=docs%2Fapi%2F'],
			['a file on another branch', { ref: 'feature/x', path: 'docs/a b.md', kind: 'file' }, '/projects/a?tab=code&path=docs%2Fa+b.md&ref=feature%2Fx']
		];
		for (const [what, place, address] of cases) {
			expect(codeAddress(url, place, 'main'), what).toBe(address);
			expect(readCodePlace(new URL(address, url).searchParams, 'main'), what).toEqual(place);
		}
		// Doubled and leading slashes are no parts of the path.
		expect(readCodePlace(new URLSearchParams('path=/docs//guide.md'), 'main')).toEqual({ ref: 'main', path: 'docs/guide.md', kind: 'file' });
		expect(tabAddress(new URL('https://hub.example.org/projects/a?tab=code&path=docs%2F&ref=x'), 'history')).toBe('/projects/a?tab=history');
	});

	it('offers the default branch and the current one when the first page lacks them', () => {
		expect(branchOptions(['a', 'b'], 'feature/x', 'main')).toEqual(['main', 'feature/x', 'a', 'b']);
		expect(branchOptions(['main', 'b'], 'b', 'main')).toEqual(['main', 'b']);
		expect(branchOptions(['a'], 'main', 'main')).toEqual(['main', 'a']);
		expect(branchOptions([], 'main', null)).toEqual(['main']);
	});

	it('writes sizes, path parts and lines', () => {
		expect([1023, 1024, 1_048_576].map(sizeText)).toEqual(['1023 B', '1.0 KB', '1.0 MB']);
		expect(entrySize({ name: 's', path: 's', kind: 'SUBMODULE', size: 0 })).toBe('Submodule');
		// The hub sizes a folder 0: it shows no size, an empty file "0 B".
		expect(entrySize({ name: 'd', path: 'd', kind: 'DIRECTORY', size: 0 })).toBe('');
		expect(entrySize({ name: 'e', path: 'e', kind: 'FILE', size: 0 })).toBe('0 B');
		expect(pathParts('src//lib/a.ts').map((p) => p.path)).toEqual(['src', 'src/lib', 'src/lib/a.ts']);
		expect(textLines('one\r\ntwo\n')).toEqual(['one', 'two']);
		expect(textLines('')).toEqual([]);
	});

	it('gates a repository the hub did not answer for as not connected', () => {
		const access = new Map([['a', 'READY' as const], ['b', 'PAUSED' as const]]);
		expect(gateOf(access, 'a')).toBeNull();
		expect(gateOf(access, 'b')?.title).toBe('Account paused');
		expect(gateOf(access, 'c')?.title).toBe('Not connected');
	});

	it('words checks and stamps, and groups commits by local day', () => {
		expect(checksWords({ state: 'PASSED', passed: 3, failed: 0, pending: 0, failing: [] })).toBe('Checks passed');
		expect(checksWords({ state: 'FAILED', passed: 1, failed: 2, pending: 0, failing: ['a', 'b'] })).toBe('2 failed');
		expect(checksWords(null)).toBe('No checks');
		const now = new Date(2026, 5, 10, 12).getTime();
		expect(stampText({ at: new Date(now - 3 * 60_000).toISOString(), stale: true, problem: null }, now)).toBe('Stale, read 3 minutes ago');
		const at = (d: number, h: number) => ({ t: new Date(2026, 5, d, h).toISOString() });
		const groups = dayGroups([at(10, 9), at(10, 1), at(9, 23), at(3, 5)], (r) => r.t, now);
		expect(groups.map((g) => [g.heading, g.rows.length])).toEqual([
			['Today', 2],
			['Yesterday', 1],
			[new Date(2026, 5, 3).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' }), 1]
		]);
	});
});

describe('the project store', () => {
	it('drops an older load and keeps the newer one', async () => {
		const h = hub();
		const store = projectStore(h.client);
		void store.load();
		void store.setBrowse({ order: 'STARS' });
		const older = h.waiting.slice(0, 2);
		h.waiting.splice(0, 2);
		await answerLists(h, page([project('new')], null, ['Rust']), page([], null, ['C', 'Rust']));
		older.forEach((w) => w.answer({ ok: true, data: page([project('old')]) }));
		await settle();
		expect(get(store).status).toBe('ready');
		expect(get(store.shown).main.map((p) => p.name)).toEqual(['new']);
		expect(get(store).languages).toEqual(['C', 'Rust']);
	});

	it('drops a page of more that arrives after the filter changed', async () => {
		const h = hub();
		const store = projectStore(h.client);
		void store.load();
		await answerLists(h, page([project('a')], 'c1'));
		void store.more('main');
		const more = h.take('Projects', (v) => v.after === 'c1');
		void store.setBrowse({ language: 'Go' });
		await answerLists(h, page([project('go')]));
		more.answer({ ok: true, data: page([project('b')]) });
		await settle();
		expect(get(store.shown).main.map((p) => p.name)).toEqual(['go']);
	});

	it('reloads after a leave out under an order other than by name, and merges by id under it', async () => {
		const h = hub();
		const store = projectStore(h.client);
		void store.load();
		await answerLists(h, page([project('a'), project('b')]));
		const leaving = store.setLeftOut('r-a', true);
		expect(get(store.shown).leftOut.map((p) => p.name)).toEqual(['a']);
		const out = project('a', { repositories: [repository('r-a', { leftOut: true })] });
		h.take('LeaveOutRepository').answer({ ok: true, data: { leaveOutRepository: out } });
		await leaving;
		expect(h.waiting).toHaveLength(0);
		expect(get(store.shown).leftOut.map((p) => p.name)).toEqual(['a']);

		void store.setBrowse({ order: 'STARS' });
		await answerLists(h, page([project('b')]), page([out]));
		void store.setLeftOut('r-b', true);
		h.take('LeaveOutRepository').answer({ ok: true, data: { leaveOutRepository: project('b', { repositories: [repository('r-b', { leftOut: true })] }) } });
		await settle();
		expect(h.waiting.filter((w) => w.name === 'Projects')).toHaveLength(2);
	});

	it('drops a failed confirmation and keeps the refusal', async () => {
		const h = hub();
		const store = projectStore(h.client);
		void store.load();
		await answerLists(h, page([project('a', { resources: [found('x', 'SERVER', [])] })]));
		const confirming = store.confirm('x');
		expect(get(store.shown).main[0]!.resources[0]!.state).toBe('CONFIRMED');
		h.take('ConfirmProjectResource').answer({ ok: false, error: { code: 'CONFLICT', message: 'The resource is no longer found.' } });
		await confirming;
		expect(get(store.shown).main[0]!.resources[0]!.state).toBe('FOUND_IN_REPOSITORY');
		expect(get(store).refusal).toBe('The resource is no longer found.');
	});

	it('calls an answer without its shape malformed', async () => {
		const h = hub();
		const store = projectStore(h.client);
		void store.open('a');
		h.take('Project').answer({ ok: true, data: { project: { id: 'p' } } });
		await settle();
		expect(get(store)).toMatchObject({ status: 'failed', loadProblem: "Can't read the hub's answer." });
		void store.open('nope');
		h.take('Project').answer({ ok: true, data: { project: null } });
		await settle();
		expect(get(store)).toMatchObject({ status: 'ready', found: null });
	});
});

describe('the GitHub reads', () => {
	it('reads a page with one unreadable row, or without its stamp, as nothing', () => {
		const read = { at: '2026-01-01T00:00:00Z', stale: false, problem: null };
		const pageInfo = { hasNextPage: false, endCursor: null };
		const good = { sha: 'a', title: 't', authorName: null, authorLogin: null, committedAt: '2026-01-01T00:00:00Z', url: 'https://github.com/c', checks: null };
		expect(readForgePage({ edges: [{ node: good }], pageInfo, read }, isCommit)?.rows).toHaveLength(1);
		expect(readForgePage({ edges: [{ node: good }, { node: { sha: 'b' } }], pageInfo, read }, isCommit)).toBeUndefined();
		expect(readForgePage({ edges: [], pageInfo }, isCommit)).toBeUndefined();
		expect(readCodeDirectory({ codeDirectory: { ref: 'main', path: '', entries: [{ name: 'a' }], partial: false, read } })).toBeUndefined();
		expect(readAccess({ project: null })).toBeNull();
		expect(readAccess({ project: { repositories: [{ id: 'r' }] } })).toBeUndefined();
	});
});

describe('a live list', () => {
	const commit = (sha: string): Commit => ({ sha, title: sha, authorName: null, authorLogin: 'octo', committedAt: '2026-01-01T00:00:00Z', url: 'https://github.com/c', checks: null });
	const commits = (shas: string[], endCursor: string | null = null): Result<ForgePage<Commit>> => ({
		ok: true,
		data: { rows: shas.map(commit), pageInfo: { hasNextPage: endCursor !== null, endCursor }, read: { at: '2026-01-01T00:00:00Z', stale: false, problem: null } }
	});

	it('keeps its rows through a refresh, and says when one fails', async () => {
		const answers: Result<ForgePage<Commit>>[] = [
			commits(['a', 'b'], 'c1'),
			{ ok: false, error: { code: 'UNAVAILABLE', message: 'GitHub limits requests.' } },
			commits(['b', 'c']),
			{ ok: false, error: { code: 'unreachable', message: '' } }
		];
		const asked: { after: string | null; fresh: boolean }[] = [];
		const list = liveList<Commit>(async (args) => (asked.push(args), answers.shift()!), (c) => c.sha);
		await list.load();
		await list.load(true);
		expect(get(list)).toMatchObject({ status: 'ready', refreshFailed: 'GitHub limits requests.', refreshing: false });
		expect(get(list).rows.map((c) => c.sha)).toEqual(['a', 'b']);
		await list.more();
		expect(get(list).rows.map((c) => c.sha)).toEqual(['a', 'b', 'c']);
		expect(asked).toEqual([
			{ after: null, fresh: false },
			{ after: null, fresh: true },
			{ after: 'c1', fresh: false }
		]);
		const empty = liveList<Commit>(async () => answers.shift()!, (c) => c.sha);
		await empty.load();
		expect(get(empty)).toMatchObject({ status: 'failed', error: 'The hub did not answer.' });
	});
});
