// The workflow runs list's words and rules: what a run is called, which
// changes it offers, what each confirmation says, and the refresh that
// follows runs still going.
import type { LiveList } from '$lib/projects/live-list';
import type { WorkflowRun } from '$lib/operations/forge';

const conclusionWords: Record<string, string> = {
	SUCCESS: 'Succeeded',
	FAILURE: 'Failed',
	TIMED_OUT: 'Timed out',
	CANCELLED: 'Cancelled',
	ACTION_REQUIRED: 'Needs approval on GitHub',
	SKIPPED: 'Skipped'
};

// Status first; a finished run by its conclusion.
export function runWords(run: Pick<WorkflowRun, 'status' | 'conclusion'>): string {
	if (run.status === 'QUEUED') return 'Queued';
	if (run.status === 'IN_PROGRESS') return 'Running';
	return (run.conclusion && conclusionWords[run.conclusion]) || 'Finished';
}

export const unfinished = (run: Pick<WorkflowRun, 'status'>) => run.status !== 'COMPLETED';

export const runName = (run: Pick<WorkflowRun, 'name' | 'runNumber'>) => `${run.name} #${run.runNumber}`;

export type RunAction = 'rerunFailed' | 'rerun' | 'cancel';

export interface RunActions {
	actions: RunAction[];
	// A finished run from a fork is run again on GitHub only.
	forkLink: boolean;
}

export function runActions(run: WorkflowRun): RunActions {
	const actions: RunAction[] = [];
	if (run.failedJobsRerunnable) actions.push('rerunFailed');
	if (run.rerunnable) actions.push('rerun');
	if (run.cancellable) actions.push('cancel');
	return { actions, forkLink: run.fromFork && !unfinished(run) };
}

export const actionLabels: Record<RunAction, string> = { rerunFailed: 'Re-run failed', rerun: 'Re-run', cancel: 'Cancel' };

// The accessible name of an action's button.
export const actionName = (action: RunAction, run: WorkflowRun) =>
	action === 'rerunFailed' ? `Re-run failed jobs of ${runName(run)}` : `${actionLabels[action]} ${runName(run)}`;

export const forkLine = 'From a fork: re-run it on GitHub';

export interface RunConfirmation {
	title: string;
	body: string;
	confirm: string;
	tone: 'primary' | 'danger';
	lines: string[];
}

export function runLines(run: WorkflowRun): string[] {
	return [runName(run), `Commit ${run.headSha}`, ...(run.branch ? [`Branch ${run.branch}`] : [])];
}

export function runConfirmation(action: RunAction, run: WorkflowRun): RunConfirmation {
	const lines = runLines(run);
	switch (action) {
		case 'rerunFailed':
			return { title: 'Re-run failed jobs', body: 'Re-runs the failed jobs with the repository’s secrets.', confirm: 'Re-run failed jobs', tone: 'primary', lines };
		case 'rerun':
			return { title: 'Re-run every job', body: 'Re-runs every job with the repository’s secrets.', confirm: 'Re-run', tone: 'primary', lines };
		case 'cancel':
			return { title: 'Cancel run', body: 'Stops unfinished jobs.', confirm: 'Cancel run', tone: 'danger', lines };
	}
}

export const runRefreshMs = 30_000;

// While any shown run is unfinished the list is read again with `fresh`
// every 30 seconds, counted from the last answer; the returned function
// stops it (the tab went away).
export function refreshWhileUnfinished(list: LiveList<WorkflowRun>, everyMs = runRefreshMs): () => void {
	let timer: ReturnType<typeof setTimeout> | null = null;
	const stop = () => {
		if (timer !== null) clearTimeout(timer);
		timer = null;
	};
	const unsubscribe = list.subscribe((s) => {
		const wanted = s.status === 'ready' && !s.refreshing && s.rows.some(unfinished);
		if (!wanted) stop();
		else if (timer === null)
			timer = setTimeout(() => {
				timer = null;
				void list.load(true);
			}, everyMs);
	});
	return () => {
		unsubscribe();
		stop();
	};
}

// The run workflow dialog: active workflows only, the first chosen, ready
// with a workflow and a branch.
export const runnable = <W extends { active: boolean }>(workflows: W[]) => workflows.filter((w) => w.active);
export const workflowLabel = (workflow: { name: string; path: string }) => `${workflow.name} (${workflow.path})`;
export const dispatchReady = (workflowId: string | null, branch: string) => workflowId !== null && branch.trim() !== '';
