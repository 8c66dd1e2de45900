// The pull requests list's words and rules: which can be merged in a batch
// or alone, what the merge dialog says and asks for, and which results to
// mark.
import type { MergeInput, MergeMethod, MergeResult, MergeState, PullRequest } from '$lib/operations/forge';
import { checksWords, shortSha } from '$lib/projects/history';

export const mergeStateWords: Record<MergeState, string> = {
	CLEAN: 'Ready to merge',
	UNSTABLE: 'An optional check failed',
	CONFLICT: 'Has conflicts',
	BLOCKED: 'A required check or review is missing',
	BEHIND: 'Behind base branch',
	DRAFT: 'Draft',
	UNKNOWN: 'GitHub is still checking'
};

export const methodWords: Record<MergeMethod, string> = { MERGE: 'Merge commit', SQUASH: 'Squash and merge', REBASE: 'Rebase and merge' };

const isOpen = (pull: PullRequest) => pull.state === 'OPEN';
const unstable = (pull: PullRequest) => pull.mergeability?.state === 'UNSTABLE';

// A batch merges only open pull requests of this repository that can merge.
export const selectable = (pull: PullRequest) => isOpen(pull) && !pull.fromFork && pull.mergeability?.canMerge === true;

// The disabled check box's title, or none for one that can be chosen.
export function selectTitle(pull: PullRequest): string | undefined {
	if (selectable(pull)) return undefined;
	return isOpen(pull) && pull.fromFork ? 'From a fork: merge it alone' : 'Not ready to merge';
}

export const selectName = (pull: PullRequest) => `Select #${pull.number} to merge`;

// "Merge #N" alone: one that can merge, or one with an optional check failed.
export const mergeableAlone = (pull: PullRequest) => isOpen(pull) && (pull.mergeability?.canMerge === true || unstable(pull));

export function stateWords(pull: PullRequest): string {
	if (pull.state === 'MERGED') return 'Merged';
	if (!isOpen(pull)) return 'Closed';
	const state = pull.mergeability?.state;
	if (state) return mergeStateWords[state as MergeState] ?? state;
	return checksWords(pull.checks);
}

export const forkSource = (pull: PullRequest) => (pull.fromFork ? ` · from ${pull.headRepository ?? 'a deleted fork'}` : '');

export const pullLine = (pull: PullRequest) => `#${pull.number} ${pull.title} · ${pull.headBranch} at ${shortSha(pull.headSha)}`;

export interface MergeDialog {
	title: string;
	body: string;
	confirm: string;
	tone: 'primary' | 'danger';
	lines: string[];
	// The methods to choose from, shown when there are more than one.
	methods: MergeMethod[];
	// A fork's name to type before the dialog is ready; `name` null: a fork
	// GitHub no longer names, which can never be confirmed.
	fork: { label: string; name: string | null } | null;
}

export const methodChoice = (dialog: MergeDialog) => dialog.methods.length > 1;

export function mergeOneDialog(pull: PullRequest, methods: MergeMethod[]): MergeDialog {
	const risky = unstable(pull) || pull.fromFork;
	return {
		title: `Merge #${pull.number}`,
		body: unstable(pull)
			? 'An optional check failed. Merges at the commit shown; GitHub refuses if the branch moved.'
			: 'Merges at the commit shown; GitHub refuses if the branch moved.',
		confirm: 'Merge',
		tone: risky ? 'danger' : 'primary',
		lines: [pullLine(pull)],
		methods,
		fork: pull.fromFork ? { label: `Type ${pull.headRepository ?? 'the fork'} to merge`, name: pull.headRepository } : null
	};
}

export function mergeManyDialog(pulls: PullRequest[], methods: MergeMethod[]): MergeDialog {
	return {
		title: `Merge ${pulls.length} pull requests`,
		body: 'Merged in turn at the commit shown. One that cannot merge is skipped.',
		confirm: `Merge ${pulls.length}`,
		tone: 'primary',
		lines: pulls.map(pullLine),
		methods,
		fork: null
	};
}

// Ready with a method, and for a fork only on its exact name.
export const mergeReady = (dialog: MergeDialog, method: MergeMethod | null, typed: string) =>
	method !== null && (dialog.fork === null || (dialog.fork.name !== null && typed === dialog.fork.name));

export function mergeInput(pull: PullRequest, method: MergeMethod): MergeInput {
	return {
		repository: pull.repository,
		number: pull.number,
		expectedHeadSha: pull.headSha,
		method,
		allowFailingChecks: unstable(pull),
		forkConfirmed: pull.fromFork ? pull.headRepository : null
	};
}

export const mergeTargets = (pulls: PullRequest[]) => pulls.map((p) => ({ repository: p.repository, number: p.number, expectedHeadSha: p.headSha }));

// Results other than merged (now or before) are marked.
export const resultMarked = (result: MergeResult) => result.outcome !== 'MERGED' && result.outcome !== 'ALREADY_MERGED';

// After a reload the selection keeps only what can still be chosen.
export function keptSelection(selected: ReadonlySet<number>, rows: PullRequest[]): Set<number> {
	return new Set(rows.filter((p) => selected.has(p.number) && selectable(p)).map((p) => p.number));
}
