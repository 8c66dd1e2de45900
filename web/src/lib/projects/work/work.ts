// Which of the Work tab's lists the hub serves: a list shows once every
// document it reads and changes with is served.
import { pendingDocuments } from '$lib/operations/catalogue';

export const workDocuments = {
	runs: ['ForgeWorkflowRuns', 'ForgeRerunWorkflowRun', 'ForgeRerunFailedWorkflowJobs', 'ForgeCancelWorkflowRun'],
	dispatch: ['ForgeWorkflows', 'ForgeDispatchWorkflow'],
	pulls: ['ForgePullRequests', 'ForgeMergePullRequest', 'ForgeMergePullRequests'],
	issues: ['ForgeIssues', 'ForgeIssueComments', 'ForgeAddIssueComment', 'ForgeSetIssueOpen'],
	create: ['ForgeCreateIssue']
} as const;

export function workLists(pending: ReadonlySet<string> = pendingDocuments) {
	const served = (names: readonly string[]) => names.every((n) => !pending.has(n));
	const runs = served(workDocuments.runs);
	const issues = served(workDocuments.issues);
	return {
		runs,
		dispatch: runs && served(workDocuments.dispatch),
		pulls: served(workDocuments.pulls),
		issues,
		create: issues && served(workDocuments.create),
		// The tab itself, once any list can show.
		any: runs || issues || served(workDocuments.pulls)
	};
}
