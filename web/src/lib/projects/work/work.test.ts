import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ok, type Result } from '$lib/hub/errors';
import { isWorkflowRun, readPullRequestPage, type ForgePage, type MergeMethod, type PullRequest, type WorkflowRun } from '$lib/operations/forge';
import { liveList } from '$lib/projects/live-list';
import { commentCount, commentReady, newIssueInput, newIssueProblems, newIssueReady, openChange } from './issues';
import {
	keptSelection,
	mergeInput,
	mergeManyDialog,
	mergeOneDialog,
	mergeReady,
	mergeableAlone,
	methodChoice,
	resultMarked,
	selectTitle,
	selectable,
	stateWords
} from './pulls';
import { actionName, refreshWhileUnfinished, runActions, runConfirmation, runWords } from './runs';

const run = (more: Partial<WorkflowRun> = {}): WorkflowRun => ({
	repository: 'r1',
	id: '10',
	name: 'CI',
	runNumber: 42,
	attempt: 1,
	event: 'push',
	status: 'COMPLETED',
	conclusion: 'SUCCESS',
	branch: 'main',
	headSha: 'a'.repeat(40),
	commitTitle: 'Fix it',
	actorLogin: 'octo',
	fromFork: false,
	createdAt: '2026-01-01T00:00:00Z',
	url: 'https://github.com/o/r/actions/runs/10',
	rerunnable: true,
	failedJobsRerunnable: false,
	cancellable: false,
	...more
});

const pull = (number: number, more: Partial<PullRequest> = {}): PullRequest => ({
	repository: 'r1',
	number,
	title: `Change ${number}`,
	state: 'OPEN',
	draft: false,
	authorLogin: 'dev',
	headBranch: `topic-${number}`,
	headSha: '0123456789abcdef0123456789abcdef01234567',
	baseBranch: 'main',
	fromFork: false,
	headRepository: 'o/r',
	labels: [],
	updatedAt: '2026-01-01T00:00:00Z',
	url: `https://github.com/o/r/pull/${number}`,
	mergeability: { state: 'CLEAN', canMerge: true },
	checks: null,
	...more
});

describe('workflow runs', () => {
	it('names a run by its status, then its conclusion', () => {
		const cases: [Partial<WorkflowRun>, string][] = [
			[{ status: 'QUEUED', conclusion: null }, 'Queued'],
			[{ status: 'IN_PROGRESS', conclusion: null }, 'Running'],
			[{ conclusion: 'SUCCESS' }, 'Succeeded'],
			[{ conclusion: 'FAILURE' }, 'Failed'],
			[{ conclusion: 'TIMED_OUT' }, 'Timed out'],
			[{ conclusion: 'CANCELLED' }, 'Cancelled'],
			[{ conclusion: 'ACTION_REQUIRED' }, 'Needs approval on GitHub'],
			[{ conclusion: 'SKIPPED' }, 'Skipped'],
			[{ conclusion: 'NEUTRAL' }, 'Finished'],
			[{ conclusion: 'STALE' }, 'Finished'],
			[{ conclusion: null }, 'Finished'],
			// A status the page does not know is not a finished run's words.
			[{ status: 'QUEUED', conclusion: 'FAILURE' }, 'Queued']
		];
		for (const [given, words] of cases) expect(runWords(run(given)), JSON.stringify(given)).toBe(words);
	});

	it('offers the changes its flags allow, and a fork only GitHub', () => {
		const cases: [Partial<WorkflowRun>, string[], boolean][] = [
			[{ rerunnable: true, failedJobsRerunnable: true }, ['rerunFailed', 'rerun'], false],
			[{ rerunnable: true }, ['rerun'], false],
			[{ status: 'IN_PROGRESS', conclusion: null, rerunnable: false, cancellable: true }, ['cancel'], false],
			[{ rerunnable: false }, [], false],
			[{ fromFork: true, rerunnable: false }, [], true],
			// An unfinished fork run may still be cancelled, and has no link.
			[{ fromFork: true, status: 'QUEUED', conclusion: null, rerunnable: false, cancellable: true }, ['cancel'], false]
		];
		for (const [given, actions, forkLink] of cases) expect(runActions(run(given)), JSON.stringify(given)).toEqual({ actions, forkLink });
		expect(actionName('rerunFailed', run())).toBe('Re-run failed jobs of CI #42');
	});

	it('says what each change does, with the run, commit and branch', () => {
		const shown = run({ conclusion: 'FAILURE', failedJobsRerunnable: true });
		expect(runConfirmation('rerunFailed', shown)).toEqual({
			title: 'Re-run failed jobs',
			body: 'Re-runs the failed jobs with the repository’s secrets.',
			confirm: 'Re-run failed jobs',
			tone: 'primary',
			lines: ['CI #42', 'Commit ' + 'a'.repeat(40), 'Branch main']
		});
		expect(runConfirmation('rerun', shown)).toMatchObject({ title: 'Re-run every job', confirm: 'Re-run', tone: 'primary' });
		expect(runConfirmation('cancel', run({ branch: null }))).toMatchObject({
			title: 'Cancel run',
			body: 'Stops unfinished jobs.',
			tone: 'danger',
			lines: ['CI #42', 'Commit ' + 'a'.repeat(40)]
		});
	});

	describe('refresh while a run is unfinished', () => {
		beforeEach(() => void vi.useFakeTimers());
		afterEach(() => void vi.useRealTimers());

		const listOf = (pages: WorkflowRun[][]) => {
			const asked: boolean[] = [];
			const list = liveList<WorkflowRun>(async ({ fresh }): Promise<Result<ForgePage<WorkflowRun>>> => {
				asked.push(fresh);
				const rows = pages[Math.min(asked.length - 1, pages.length - 1)]!;
				return ok({ rows, pageInfo: { hasNextPage: false, endCursor: null }, read: { at: '2026-01-01T00:00:00Z', stale: false, problem: null } });
			}, (r) => r.id);
			return { list, asked };
		};
		const queued = run({ status: 'QUEUED', conclusion: null });

		it('reads again with fresh every 30 s while one is queued, and stops once all have completed', async () => {
			const { list, asked } = listOf([[queued], [queued], [run()]]);
			await list.load();
			const stop = refreshWhileUnfinished(list);
			await vi.advanceTimersByTimeAsync(29_999);
			expect(asked).toEqual([false]);
			await vi.advanceTimersByTimeAsync(1);
			expect(asked).toEqual([false, true]);
			await vi.advanceTimersByTimeAsync(30_000);
			expect(asked).toEqual([false, true, true]);
			await vi.advanceTimersByTimeAsync(120_000);
			expect(asked).toEqual([false, true, true]);
			stop();
		});

		it('reads nothing more when every run has completed, or once the tab is gone', async () => {
			const done = listOf([[run()]]);
			await done.list.load();
			const stopDone = refreshWhileUnfinished(done.list);
			await vi.advanceTimersByTimeAsync(90_000);
			expect(done.asked).toEqual([false]);
			stopDone();

			const left = listOf([[queued]]);
			await left.list.load();
			const stopLeft = refreshWhileUnfinished(left.list);
			await vi.advanceTimersByTimeAsync(10_000);
			stopLeft();
			await vi.advanceTimersByTimeAsync(90_000);
			expect(left.asked).toEqual([false]);
		});

		it('starts once a re-run puts a queued run in a finished list', async () => {
			const { list, asked } = listOf([[run()]]);
			await list.load();
			const stop = refreshWhileUnfinished(list);
			list.put(queued);
			await vi.advanceTimersByTimeAsync(30_000);
			expect(asked).toEqual([false, true]);
			stop();
		});
	});
});

describe('pull requests', () => {
	const fork = pull(5, { fromFork: true, headRepository: 'octo/hello-fork' });
	const unstable = pull(4, { mergeability: { state: 'UNSTABLE', canMerge: false } });

	it('selects for a batch only open, own and mergeable ones', () => {
		const cases: [PullRequest, boolean, string | undefined, boolean][] = [
			[pull(3), true, undefined, true],
			[fork, false, 'From a fork: merge it alone', true],
			[unstable, false, 'Not ready to merge', true],
			[pull(6, { mergeability: { state: 'CONFLICT', canMerge: false } }), false, 'Not ready to merge', false],
			[pull(7, { draft: true, mergeability: { state: 'DRAFT', canMerge: false } }), false, 'Not ready to merge', false],
			[pull(9, { state: 'MERGED', mergeability: null }), false, 'Not ready to merge', false],
			[pull(10, { state: 'CLOSED', fromFork: true, mergeability: null }), false, 'Not ready to merge', false]
		];
		for (const [given, can, title, alone] of cases) {
			expect([selectable(given), selectTitle(given), mergeableAlone(given)], `#${given.number}`).toEqual([can, title, alone]);
		}
	});

	it('words a pull request by its state, mergeability or checks', () => {
		expect(stateWords(pull(1, { state: 'MERGED', mergeability: null }))).toBe('Merged');
		expect(stateWords(pull(1, { state: 'CLOSED', mergeability: null }))).toBe('Closed');
		expect(stateWords(unstable)).toBe('An optional check failed');
		expect(stateWords(pull(1, { mergeability: { state: 'BEHIND', canMerge: false } }))).toBe('Behind base branch');
		expect(stateWords(pull(1, { mergeability: null, checks: { state: 'FAILED', passed: 1, failed: 2, pending: 0, failing: [] } }))).toBe('2 failed');
	});

	it('builds the dialog for one: a fork ready only on its exact name, never a nameless one', () => {
		const methods: MergeMethod[] = ['MERGE', 'SQUASH'];
		const forked = mergeOneDialog(fork, methods);
		expect(forked).toMatchObject({ title: 'Merge #5', confirm: 'Merge', tone: 'danger', fork: { label: 'Type octo/hello-fork to merge', name: 'octo/hello-fork' } });
		expect(forked.lines).toEqual(['#5 Change 5 · topic-5 at 0123456']);
		for (const [typed, ready] of [
			['', false],
			['octo/hello', false],
			['Octo/hello-fork', false],
			['octo/hello-fork ', false],
			['octo/hello-fork', true]
		] as const)
			expect(mergeReady(forked, 'MERGE', typed), typed).toBe(ready);
		expect(mergeInput(fork, 'SQUASH')).toEqual({
			repository: 'r1',
			number: 5,
			expectedHeadSha: fork.headSha,
			method: 'SQUASH',
			allowFailingChecks: false,
			forkConfirmed: 'octo/hello-fork'
		});

		const nameless = mergeOneDialog(pull(11, { fromFork: true, headRepository: null }), methods);
		expect(nameless.fork).toEqual({ label: 'Type the fork to merge', name: null });
		for (const typed of ['', 'the fork', 'null']) expect(mergeReady(nameless, 'MERGE', typed)).toBe(false);

		const shaky = mergeOneDialog(unstable, ['MERGE']);
		expect(shaky).toMatchObject({ tone: 'danger', body: 'An optional check failed. Merges at the commit shown; GitHub refuses if the branch moved.', fork: null });
		expect(mergeInput(unstable, 'MERGE')).toMatchObject({ allowFailingChecks: true, forkConfirmed: null });
		expect(methodChoice(shaky)).toBe(false);

		const plain = mergeOneDialog(pull(3), methods);
		expect(plain).toMatchObject({ tone: 'primary', body: 'Merges at the commit shown; GitHub refuses if the branch moved.' });
		expect(methodChoice(plain)).toBe(true);
		expect(mergeReady(plain, 'MERGE', '')).toBe(true);
		expect(mergeInput(pull(3), 'MERGE')).toMatchObject({ allowFailingChecks: false, forkConfirmed: null });
	});

	it('builds the dialog for several with one line each', () => {
		const many = mergeManyDialog([pull(3), pull(8, { title: 'Other', headBranch: 'x', headSha: 'f'.repeat(40) })], ['MERGE']);
		expect(many).toEqual({
			title: 'Merge 2 pull requests',
			body: 'Merged in turn at the commit shown. One that cannot merge is skipped.',
			confirm: 'Merge 2',
			tone: 'primary',
			lines: ['#3 Change 3 · topic-3 at 0123456', '#8 Other · x at fffffff'],
			methods: ['MERGE'],
			fork: null
		});
	});

	it('marks every result but merged and already merged', () => {
		const outcomes = ['MERGED', 'ALREADY_MERGED', 'HEAD_MOVED', 'NOT_MERGEABLE', 'NOT_READY', 'FORK_REFUSED', 'METHOD_REFUSED', 'NOT_FOUND', 'FAILED', 'UNKNOWN', 'NOT_ATTEMPTED'];
		expect(outcomes.filter((outcome) => resultMarked({ number: 1, outcome, message: '' }))).toEqual(outcomes.slice(2));
	});

	it('keeps in the selection after a reload only what can still be chosen', () => {
		const rows = [pull(3, { state: 'MERGED', mergeability: null }), pull(8), pull(12)];
		expect([...keptSelection(new Set([3, 8, 99]), rows)]).toEqual([8]);
	});
});

describe('issues', () => {
	it('counts comments and guards the comment box', () => {
		expect([commentCount(0), commentCount(1), commentCount(2)]).toEqual(['0 comments', '1 comment', '2 comments']);
		expect([commentReady('', false), commentReady(' \n ', false), commentReady('ok', true), commentReady('ok', false)]).toEqual([false, false, false, true]);
	});

	it('closes as done or reopens', () => {
		const issue = { open: true } as Parameters<typeof openChange>[0];
		expect(openChange(issue)).toEqual({ label: 'Close as done', open: false });
		expect(openChange({ ...issue, open: false })).toEqual({ label: 'Reopen', open: true });
	});

	it('takes a new issue with a trimmed title of 1 to 256 characters and a description of at most 65,536', () => {
		const cases: [string, string, boolean][] = [
			['', '', false],
			['   ', '', false],
			['Disk fills up', '', true],
			['x'.repeat(256), '', true],
			['x'.repeat(257), '', false],
			// Characters, not UTF-16 units: 256 emoji are 256 characters.
			['😀'.repeat(256), '', true],
			['  ' + 'x'.repeat(256) + '  ', '', true],
			['Disk', 'y'.repeat(65_536), true],
			['Disk', 'y'.repeat(65_537), false]
		];
		for (const [title, description, ready] of cases) expect(newIssueReady(title, description), `${title.length}/${description.length}`).toBe(ready);
		expect(newIssueProblems('x'.repeat(257), '').title).toBe('The title is at most 256 characters.');
		expect(newIssueInput('r1', '  Disk fills up ', '')).toEqual({ repository: 'r1', title: 'Disk fills up', body: null });
		expect(newIssueInput('r1', 'Disk', '  \n')).toMatchObject({ body: null });
		expect(newIssueInput('r1', 'Disk', 'It does.\n')).toMatchObject({ body: 'It does.\n' });
	});
});

describe('the Work tab\'s answers', () => {
	const page = (rows: unknown[], more: object = {}) => ({
		edges: rows.map((node) => ({ node })),
		pageInfo: { hasNextPage: false, endCursor: null },
		read: { at: '2026-01-01T00:00:00Z', stale: false, problem: null },
		...more
	});

	it('reads a pull request page only with its merge methods and whole rows', () => {
		expect(readPullRequestPage(page([pull(3)], { mergeMethods: ['MERGE', 'SQUASH'] }))?.mergeMethods).toEqual(['MERGE', 'SQUASH']);
		expect(readPullRequestPage(page([pull(3)]))).toBeUndefined();
		expect(readPullRequestPage(page([{ ...pull(3), headSha: null }], { mergeMethods: [] }))).toBeUndefined();
		// A mergeability that failed on its own reads as none.
		expect(readPullRequestPage(page([{ ...pull(3), mergeability: null, checks: null }], { mergeMethods: [] }))?.rows).toHaveLength(1);
		expect([isWorkflowRun(run()), isWorkflowRun({ ...run(), id: 10 }), isWorkflowRun({ ...run(), attempt: undefined })]).toEqual([true, false, false]);
	});

	it('appends a comment after the thread, or replaces one it holds', async () => {
		const rows = [{ id: 'a' }, { id: 'b' }];
		const list = liveList<{ id: string; text?: string }>(
			async () => ok({ rows, pageInfo: { hasNextPage: false, endCursor: null }, read: { at: '2026-01-01T00:00:00Z', stale: false, problem: null } }),
			(c) => c.id
		);
		await list.load();
		list.append({ id: 'c' });
		list.append({ id: 'a', text: 'edited' });
		let seen: unknown[] = [];
		list.subscribe((s) => (seen = s.rows))();
		expect(seen).toEqual([{ id: 'a', text: 'edited' }, { id: 'b' }, { id: 'c' }]);
	});
});
