import { describe, expect, it } from 'vitest';
import { readable } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import type { Builder, BuildJob, Release } from '$lib/operations/builds';
import { checkRelease, enrolledTargets, refusalText, standingProblems } from './form';
import { appendToBlocks, atBottom, blockSize, follows, isFailureLine, mergeLines } from './log';
import { stages } from './stages';
import { buildsStore } from './screen';
import { countLine, groupReleases, summary, timeInState, waitingNotice } from './words';

const now = Date.parse('2026-12-28T12:00:00Z');
const job = (over: Partial<BuildJob> = {}): BuildJob => ({
	id: 'j1',
	releaseId: 'r1',
	target: 'LINUX_X86_64',
	state: 'QUEUED',
	failureReason: null,
	attempts: 0,
	builderName: null,
	stateChangedAt: new Date(now).toISOString(),
	...over
});
const release = (jobs: BuildJob[], over: Partial<Release> = {}): Release => ({
	id: 'r1',
	version: '0.1.12',
	commit: 'a'.repeat(40),
	createdAt: '2026-12-28T10:00:00Z',
	createdBy: 'alice',
	jobs,
	...over
});

describe('a release and its jobs', () => {
	it.each([
		[['QUEUED', 'BUILDING'], 'Building'],
		[['QUEUED', 'FAILED'], 'Queued'],
		[['FAILED', 'PUBLISHED'], 'Failed'],
		[['PUBLISHED', 'PUBLISHED'], 'Published'],
		[['PUBLISHED', 'CANCELLED'], 'Partly published'],
		[['CANCELLED', 'CANCELLED'], 'Cancelled']
	] as const)('%j sums up as "%s"', (states, word) => {
		expect(summary(release(states.map((state, i) => job({ id: `j${i}`, state }))))).toMatchObject({ word });
	});

	it('counts the published jobs', () => {
		expect(countLine(release([job({ state: 'PUBLISHED' }), job({ id: 'j2' })]))).toBe('1 of 2 published');
	});

	it.each([
		['queued', job(), ['current', 'pending', 'pending', 'pending'], [null, null, null, null]],
		['building on macOS', job({ state: 'BUILDING', target: 'DARWIN_UNIVERSAL' }), ['done', 'current', 'pending', 'pending'], [null, 'checkout, gates, bundle, notarize', null, null]],
		['claimed on Linux', job({ state: 'CLAIMED' }), ['done', 'current', 'pending', 'pending'], [null, 'checkout, gates, bundle', null, null]],
		['uploading', job({ state: 'UPLOADING' }), ['done', 'done', 'current', 'pending'], [null, null, null, null]],
		['published', job({ state: 'PUBLISHED' }), ['done', 'done', 'done', 'done'], [null, null, null, null]],
		['cancelled', job({ state: 'CANCELLED' }), ['skipped', 'skipped', 'skipped', 'skipped'], [null, null, null, null]],
		['failed at the gates', job({ state: 'FAILED', failureReason: 'The gates failed. See the job log.', builderName: 'mac' }), ['done', 'failed', 'skipped', 'skipped'], [null, 'the gates failed', null, null]],
		['failed at the upload', job({ state: 'FAILED', failureReason: 'The upload could not run.' }), ['done', 'done', 'failed', 'skipped'], [null, null, 'the upload failed', null]],
		['failed after a claim, no step named', job({ state: 'FAILED', failureReason: 'builder stopped 3 times', builderName: 'mac' }), ['done', 'skipped', 'skipped', 'skipped'], [null, null, null, null]],
		['failed unclaimed', job({ state: 'FAILED', failureReason: 'Publishing is off on this hub.' }), ['skipped', 'skipped', 'skipped', 'skipped'], [null, null, null, null]]
	])('stages of a job %s', (_, j, marks, details) => {
		expect(stages(j).map((s) => s.mark)).toEqual(marks);
		expect(stages(j).map((s) => s.detail)).toEqual(details);
	});

	it.each([
		[30, 'QUEUED', 'for under a minute'],
		[60, 'BUILDING', 'for 1 minute'],
		[59 * 60, 'BUILDING', 'for 59 minutes'],
		[3600, 'UPLOADING', 'for 1 hour'],
		[30, 'PUBLISHED', 'just now'],
		[5 * 3600, 'FAILED', '5 hours ago'],
		[49 * 3600, 'CANCELLED', '2 days ago']
	] as const)('%i s in %s reads "%s"', (seconds, state, text) => {
		expect(timeInState(job({ state, stateChangedAt: new Date(now - seconds * 1000).toISOString() }), now)).toBe(text);
	});

	it('waits for a builder only when none online can build the target', () => {
		const mac: Builder = { id: 'b1', name: 'mac', platform: { os: 'MACOS', arch: 'AARCH64' }, online: true };
		const linux: Builder = { id: 'b2', name: 'box', platform: { os: 'LINUX', arch: 'X86_64' }, online: false };
		expect(waitingNotice(job(), [mac, linux])).toBe('Waiting for a linux-x86_64 builder');
		expect(waitingNotice(job(), [mac, { ...linux, online: true }])).toBeNull();
		expect(waitingNotice(job({ target: 'DARWIN_UNIVERSAL' }), [mac])).toBeNull();
		expect(waitingNotice(job(), null)).toBeNull();
		expect(waitingNotice(job({ state: 'BUILDING' }), [])).toBeNull();
	});

	it('groups attempts at one version under the newest, open while one runs', () => {
		const ended = (id: string, at: string) => release([job({ id: `${id}j`, releaseId: id, state: 'FAILED' })], { id, createdAt: at });
		const groups = groupReleases([ended('a', '2026-12-01T00:00:00Z'), ended('b', '2026-12-02T00:00:00Z'), release([job()], { id: 'c', createdAt: '2026-12-03T00:00:00Z' }), release([], { id: 'd', version: '0.1.13', createdAt: '2026-12-04T00:00:00Z' })]);
		expect(groups.map((g) => g.release.id)).toEqual(['d', 'c']);
		expect(groups[1]!.earlier.map((e) => [e.release.id, e.attempt])).toEqual([
			['b', 2],
			['a', 1]
		]);
		expect(groups[1]!.earlierOpen).toBe(false);
	});
});

describe('the release form', () => {
	const targets = new Set(['LINUX_X86_64', 'DARWIN_UNIVERSAL'] as const);
	it.each([
		['0.1.12', true],
		[' 10.0.999999999 ', true],
		['1.02.3', false],
		['1.2', false],
		['1.2.3.4', false],
		['1.2.1234567890', false],
		['v1.2.3', false]
	])('version "%s" taken: %s', (version, taken) => {
		expect(checkRelease({ version, commit: 'a'.repeat(40), targets }).problems.version === undefined).toBe(taken);
	});

	it('sends the commit in lower case and the targets in their order', () => {
		const check = checkRelease({ version: '0.1.12', commit: ` ${'AB'.repeat(20)} `, targets: new Set(['DARWIN_UNIVERSAL', 'LINUX_X86_64'] as const) });
		expect(check.release).toEqual({ version: '0.1.12', commit: 'ab'.repeat(20), targets: ['LINUX_X86_64', 'DARWIN_UNIVERSAL'] });
		expect(checkRelease({ version: 'x', commit: 'g'.repeat(40), targets: new Set() }).problems).toEqual({
			version: 'A version is three numbers with dots between, such as 0.1.12.',
			commit: 'A commit is 40 hex digits.',
			targets: 'Select at least one target.'
		});
		expect(refusalText({ code: 'VALIDATION', message: 'no', fields: [{ message: 'Taken.' }, { message: 'Not on main.' }] })).toBe('Taken. Not on main.');
		expect(refusalText({ code: 'CONFLICT', message: 'Release 0.1.12 exists.' })).toBe('Release 0.1.12 exists.');
	});

	it('drops a problem once its field is put right, and shows none the submit did not find', () => {
		const found = checkRelease({ version: 'x', commit: 'g', targets: new Set() }).problems;
		const now = checkRelease({ version: 'y', commit: 'a'.repeat(40), targets: new Set() }).problems;
		expect(standingProblems(found, now)).toEqual({ version: found.version, targets: found.targets });
		expect(standingProblems({}, now)).toEqual({});
	});

	it('ticks at first only the targets an enrolled builder can build', () => {
		const of = (os: string, arch: string): Builder => ({ id: os, name: os, platform: { os, arch }, online: false });
		expect(enrolledTargets([of('LINUX', 'X86_64')])).toEqual(['LINUX_X86_64']);
		expect(enrolledTargets([of('MACOS', 'AARCH64'), of('LINUX', 'X86_64')])).toEqual(['LINUX_X86_64', 'DARWIN_UNIVERSAL']);
		expect(enrolledTargets([of('LINUX', 'AARCH64')])).toEqual([]);
		expect(enrolledTargets(null)).toEqual([]);
	});
});

const line = (sequence: number, text = `line ${sequence}`) => ({ sequence, text });

describe('the job log', () => {
	it('merges by sequence, the later copy winning', () => {
		expect(mergeLines([line(1), line(2)], [line(3)]).map((l) => l.sequence)).toEqual([1, 2, 3]);
		const merged = mergeLines([line(1), line(3)], [line(2), line(3, 'again'), line(0)]);
		expect(merged.map((l) => l.sequence)).toEqual([0, 1, 2, 3]);
		expect(merged[3]!.text).toBe('again');
	});

	it('appends only lines after the held ones', () => {
		expect(follows([line(1), line(2)], [line(3), line(5)])).toBe(true);
		expect(follows([], [line(4)])).toBe(true);
		// A later copy of the last line, or lines out of order, are merged.
		expect(follows([line(1), line(2)], [line(2, 'again')])).toBe(false);
		expect(follows([line(1)], [line(3), line(2)])).toBe(false);
	});

	it('fills the last block and starts new ones, leaving the others as they were', () => {
		const first = appendToBlocks([], [1, 2, 3, 4, 5], 2);
		expect(first).toEqual([[1, 2], [3, 4], [5]]);
		const last = first[2]!;
		const more = appendToBlocks(first, [6, 7, 8], 2);
		expect(more).toEqual([[1, 2], [3, 4], [5, 6], [7, 8]]);
		expect(more[0]).toBe(first[0]);
		expect(more[1]).toBe(first[1]);
		// The block that grew is a new one: the view only redraws a block it does not hold already.
		expect(more[2]).not.toBe(last);
		expect(last).toEqual([5]);
		expect(appendToBlocks(more, [], 2)).toBe(more);
	});

	it.each([
		['test widget::draws ... (failed)', true],
		['  error: cannot find value', true],
		['error[E0425]: cannot find value', true],
		['FAIL src/app.test.ts', true],
		["thread 'main' panicked at src/main.rs:3", true],
		['npm ERR! code 1', true],
		['no errors: all good', false],
		['failures: 0', false]
	])('marks "%s": %s', (text, marked) => {
		expect(isFailureLine(text)).toBe(marked);
	});

	it('follows within 24 px of the bottom', () => {
		expect(atBottom({ scrollTop: 976, clientHeight: 0, scrollHeight: 1000 })).toBe(true);
		expect(atBottom({ scrollTop: 975, clientHeight: 0, scrollHeight: 1000 })).toBe(false);
	});
});

describe('the Builds screen store', () => {
	// A hub answering the log in pages and nothing else of note.
	function fakeHub(total: number) {
		const asked: (number | null)[] = [];
		let live: { next(data: unknown): void } | null = null;
		const client = {
			address: { origin: 'http://hub.test', graphql: 'http://hub.test/graphql', socket: 'ws://hub.test/graphql' },
			status: readable({ connection: 'connected', lastContactAt: null }),
			async request(document: string, variables: { after?: number | null; first?: number } = {}) {
				if (document.includes('buildJobLog')) {
					asked.push(variables.after ?? null);
					const from = (variables.after ?? 0) + 1;
					const to = Math.min(total, from + (variables.first ?? 500) - 1);
					const lines = [];
					for (let s = from; s <= to; s++) lines.push({ sequence: s, text: s === 2 ? 'GET https://b.example/x?X-Amz-Signature=1' : `line ${s}` });
					return { ok: true as const, data: { buildJobLog: lines } };
				}
				return { ok: false as const, error: { code: 'INTERNAL' as const, message: 'not here' } };
			},
			subscribe: (_document: string, _variables: object, observer: { next(data: unknown): void }) => {
				live = observer;
				return () => {};
			},
			onReconnect: () => () => {},
			close() {}
		};
		return { client: client as unknown as HubClient, asked, live: () => live };
	}

	it('reads a log of 1,200 lines in pages of 500, 500 and 200, redacted', async () => {
		const { client, asked } = fakeHub(1200);
		const store = buildsStore(client);
		let state = { shown: [] as (readonly { sequence: number; text: string }[])[] };
		const stop = store.subscribe((s) => (state = s));
		await store.select('j1');
		stop();
		expect(asked).toEqual([null, 500, 1000]);
		const shown = state.shown.flat();
		expect(shown).toHaveLength(1200);
		expect(shown[1]!.text).toBe('GET [redacted]');
	});

	it('draws live lines after the held ones alone, and merges others from the first line', async () => {
		const { client, live } = fakeHub(450);
		const store = buildsStore(client);
		let state = { lines: [] as unknown[], shown: [] as (readonly { sequence: number; text: string }[])[] };
		const stop = store.subscribe((s) => (state = s));
		store.open();
		await store.select('j1');
		const send = (lines: { sequence: number; text: string }[]) => live()!.next({ buildJobUpdated: { job: job({ state: 'BUILDING' }), logLines: lines } });
		const read = () => state.shown.flat().map((l) => l.text);
		expect(state.shown.map((b) => b.length)).toEqual([blockSize, blockSize, 450 - 2 * blockSize]);
		const held = state.shown;

		// A key block begun live hides what follows it.
		send([line(451), line(452, '-----BEGIN OPENSSH PRIVATE KEY-----'), line(453, 'b3BlbnNzaC1rZXk')]);
		expect(state.shown[0]).toBe(held[0]);
		expect(state.shown[1]).toBe(held[1]);
		expect(read().slice(449)).toEqual(['line 450', 'line 451', '[redacted]', '[redacted]']);

		// A later copy of an early line: redacted again from the first line,
		// not from inside the key block.
		send([line(5, 'line 5 again')]);
		store.close();
		stop();
		const texts = read();
		expect(texts).toHaveLength(453);
		expect(state.lines).toHaveLength(453);
		expect(texts.slice(0, 6)).toEqual(['line 1', 'GET [redacted]', 'line 3', 'line 4', 'line 5 again', 'line 6']);
		expect(texts.slice(450)).toEqual(['line 451', '[redacted]', '[redacted]']);
		expect(state.shown.every((b) => b.length <= blockSize)).toBe(true);
	});
});
