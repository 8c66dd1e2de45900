// Live reads and changes of a project's repositories on GitHub through the
// hub: access, code, history, workflow runs, pull requests and issues, each
// page with its reading stamp.
import type { Requester } from '$lib/hub/client';
import type { Data } from '$lib/hub/errors';
import { sendFor } from './catalogue';
import { isPageInfo } from './projects';
import type { PageInfo } from './types';

export type RepositoryAccess = 'READY' | 'NOT_CONNECTED' | 'NEEDS_RECONNECT' | 'PAUSED' | 'LEFT_OUT' | 'GONE';

export interface ForgeRead {
	at: string;
	stale: boolean;
	problem: string | null;
}

export interface ForgePage<T> {
	rows: T[];
	pageInfo: PageInfo;
	read: ForgeRead;
}

export type ChecksState = 'NONE' | 'PASSED' | 'FAILED' | 'PENDING';

export interface CommitChecks {
	state: ChecksState | null;
	passed: number;
	failed: number;
	pending: number;
	failing: string[];
}

export interface Commit {
	sha: string;
	title: string;
	authorName: string | null;
	authorLogin: string | null;
	committedAt: string;
	url: string;
	checks: CommitChecks | null;
}

export interface Branch {
	name: string;
	sha: string;
	protected: boolean;
	default: boolean;
}

export interface Release {
	id: string;
	tag: string;
	name: string | null;
	draft: boolean;
	prerelease: boolean;
	publishedAt: string | null;
	createdAt: string;
	url: string;
}

export type EntryKind = 'DIRECTORY' | 'FILE' | 'SYMLINK' | 'SUBMODULE';

export interface CodeEntry {
	name: string;
	path: string;
	kind: EntryKind;
	// Bytes of a file; 0 for every other kind.
	size: number;
}

export interface CodeDirectory {
	ref: string;
	path: string;
	entries: CodeEntry[];
	partial: boolean;
	read: ForgeRead;
}

export type FileContent = 'TEXT' | 'BINARY' | 'TOO_LARGE';

export interface CodeFile {
	path: string;
	name: string;
	size: number;
	content: FileContent;
	text: string | null;
	url: string;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null;
const isText = (value: unknown): value is string => typeof value === 'string';
const isTextOrNull = (value: unknown) => value === null || value === undefined || typeof value === 'string';

export const isRead = (value: unknown): value is ForgeRead =>
	isObject(value) && isText(value.at) && typeof value.stale === 'boolean' && isTextOrNull(value.problem);

// One connection page of a list: a row that fails its check makes the whole
// answer unreadable rather than silently short.
export function readForgePage<T>(root: unknown, isRow: (value: unknown) => value is T): ForgePage<T> | undefined {
	if (!isObject(root) || !Array.isArray(root.edges) || !isPageInfo(root.pageInfo) || !isRead(root.read)) return undefined;
	const rows = root.edges.map((edge) => (isObject(edge) ? edge.node : undefined));
	if (!rows.every(isRow)) return undefined;
	return { rows: rows as T[], pageInfo: root.pageInfo, read: root.read };
}

const isChecks = (value: unknown): value is CommitChecks =>
	isObject(value) && typeof value.passed === 'number' && typeof value.failed === 'number' && typeof value.pending === 'number';

export const isCommit = (value: unknown): value is Commit =>
	isObject(value) &&
	isText(value.sha) &&
	isText(value.title) &&
	isText(value.committedAt) &&
	isText(value.url) &&
	(value.checks === null || value.checks === undefined || isChecks(value.checks));

export const isBranch = (value: unknown): value is Branch =>
	isObject(value) && isText(value.name) && isText(value.sha) && typeof value.protected === 'boolean' && typeof value.default === 'boolean';

export const isRelease = (value: unknown): value is Release =>
	isObject(value) && isText(value.id) && isText(value.tag) && isText(value.url) && typeof value.draft === 'boolean' && typeof value.prerelease === 'boolean';

const isEntry = (value: unknown): value is CodeEntry =>
	isObject(value) && isText(value.name) && isText(value.path) && isText(value.kind) && typeof value.size === 'number';

export function readCodeDirectory(data: Data): CodeDirectory | undefined {
	const root = data.codeDirectory;
	if (!isObject(root) || !isText(root.ref) || !isText(root.path) || typeof root.partial !== 'boolean' || !isRead(root.read)) return undefined;
	if (!Array.isArray(root.entries) || !root.entries.every(isEntry)) return undefined;
	return root as unknown as CodeDirectory;
}

export function readCodeFile(data: Data): CodeFile | undefined {
	const root = data.codeFile;
	if (!isObject(root) || !isText(root.path) || !isText(root.name) || typeof root.size !== 'number' || !isText(root.content) || !isText(root.url))
		return undefined;
	if (!isTextOrNull(root.text)) return undefined;
	return root as unknown as CodeFile;
}

// Per repository of the project, how far it can be read; the project itself
// may be gone (null).
export function readAccess(data: Data): Map<string, RepositoryAccess> | null | undefined {
	const root = data.project;
	if (root === null) return null;
	if (!isObject(root) || !Array.isArray(root.repositories)) return undefined;
	const access = new Map<string, RepositoryAccess>();
	for (const repository of root.repositories) {
		if (!isObject(repository) || !isText(repository.id) || !isText(repository.access)) return undefined;
		access.set(repository.id, repository.access as RepositoryAccess);
	}
	return access;
}

export const projectAccess = (client: Requester, slug: string) => sendFor(client, 'ProjectAccess', { slug }, readAccess);

export interface ListArguments {
	repository: string;
	after?: string | null;
	fresh?: boolean;
}

export const forgeCommits = (client: Requester, args: ListArguments & { ref?: string | null }) =>
	sendFor(client, 'ForgeCommits', args, (data) => readForgePage(data.commits, isCommit));

export const forgeBranches = (client: Requester, args: ListArguments) =>
	sendFor(client, 'ForgeBranches', args, (data) => readForgePage(data.branches, isBranch));

export const forgeReleases = (client: Requester, args: ListArguments) =>
	sendFor(client, 'ForgeReleases', args, (data) => readForgePage(data.repositoryReleases, isRelease));

export const forgeCodeDirectory = (client: Requester, args: { repository: string; ref?: string | null; path?: string | null; fresh?: boolean }) =>
	sendFor(client, 'ForgeCodeDirectory', args, readCodeDirectory);

export const forgeCodeFile = (client: Requester, args: { repository: string; ref?: string | null; path: string }) =>
	sendFor(client, 'ForgeCodeFile', args, readCodeFile);

export type OpenOrClosed = 'OPEN' | 'CLOSED';

const isNumber = (value: unknown): value is number => typeof value === 'number';
const isBoolean = (value: unknown): value is boolean => typeof value === 'boolean';
const isTexts = (value: unknown): value is string[] => Array.isArray(value) && value.every(isText);

export type WorkflowRunStatus = 'QUEUED' | 'IN_PROGRESS' | 'COMPLETED';

export interface WorkflowRun {
	repository: string;
	id: string;
	name: string;
	runNumber: number;
	attempt: number;
	event: string;
	status: WorkflowRunStatus | string;
	conclusion: string | null;
	branch: string | null;
	headSha: string;
	commitTitle: string | null;
	actorLogin: string | null;
	fromFork: boolean;
	createdAt: string;
	url: string;
	rerunnable: boolean;
	failedJobsRerunnable: boolean;
	cancellable: boolean;
}

export interface Workflow {
	id: string;
	name: string;
	path: string;
	active: boolean;
}

export interface WorkflowDispatch {
	workflowId: string;
	branch: string;
	acceptedAt: string;
}

export const isWorkflowRun = (value: unknown): value is WorkflowRun =>
	isObject(value) &&
	isText(value.repository) &&
	isText(value.id) &&
	isText(value.name) &&
	isNumber(value.runNumber) &&
	isNumber(value.attempt) &&
	isText(value.status) &&
	isTextOrNull(value.conclusion) &&
	isTextOrNull(value.branch) &&
	isText(value.headSha) &&
	isTextOrNull(value.commitTitle) &&
	isTextOrNull(value.actorLogin) &&
	isBoolean(value.fromFork) &&
	isText(value.createdAt) &&
	isText(value.url) &&
	isBoolean(value.rerunnable) &&
	isBoolean(value.failedJobsRerunnable) &&
	isBoolean(value.cancellable);

const isWorkflow = (value: unknown): value is Workflow =>
	isObject(value) && isText(value.id) && isText(value.name) && isText(value.path) && isBoolean(value.active);

export type MergeState = 'CLEAN' | 'UNSTABLE' | 'CONFLICT' | 'BLOCKED' | 'BEHIND' | 'DRAFT' | 'UNKNOWN';
export type MergeMethod = 'MERGE' | 'SQUASH' | 'REBASE';

export interface PullRequest {
	repository: string;
	number: number;
	title: string;
	state: 'OPEN' | 'CLOSED' | 'MERGED' | string;
	draft: boolean;
	authorLogin: string;
	headBranch: string;
	headSha: string;
	baseBranch: string;
	fromFork: boolean;
	headRepository: string | null;
	labels: string[];
	updatedAt: string;
	url: string;
	mergeability: { state: MergeState | string; canMerge: boolean } | null;
	checks: CommitChecks | null;
}

export interface PullRequestPage extends ForgePage<PullRequest> {
	mergeMethods: MergeMethod[];
}

export type MergeOutcome =
	| 'MERGED'
	| 'ALREADY_MERGED'
	| 'HEAD_MOVED'
	| 'NOT_MERGEABLE'
	| 'NOT_READY'
	| 'FORK_REFUSED'
	| 'METHOD_REFUSED'
	| 'NOT_FOUND'
	| 'FAILED'
	| 'UNKNOWN'
	| 'NOT_ATTEMPTED';

export interface MergeResult {
	number: number;
	outcome: MergeOutcome | string;
	message: string;
}

const isMergeability = (value: unknown) => value === null || value === undefined || (isObject(value) && isText(value.state) && isBoolean(value.canMerge));

export const isPullRequest = (value: unknown): value is PullRequest =>
	isObject(value) &&
	isText(value.repository) &&
	isNumber(value.number) &&
	isText(value.title) &&
	isText(value.state) &&
	isBoolean(value.draft) &&
	isText(value.authorLogin) &&
	isText(value.headBranch) &&
	isText(value.headSha) &&
	isText(value.baseBranch) &&
	isBoolean(value.fromFork) &&
	isTextOrNull(value.headRepository) &&
	isTexts(value.labels) &&
	isText(value.updatedAt) &&
	isText(value.url) &&
	isMergeability(value.mergeability) &&
	(value.checks === null || value.checks === undefined || isChecks(value.checks));

const isMergeResult = (value: unknown): value is MergeResult =>
	isObject(value) && isNumber(value.number) && isText(value.outcome) && isText(value.message);

export interface Issue {
	repository: string;
	number: number;
	title: string;
	open: boolean;
	closeReason: 'COMPLETED' | 'NOT_PLANNED' | null;
	authorLogin: string;
	labels: string[];
	assignees: string[];
	comments: number;
	updatedAt: string;
	url: string;
	body: string | null;
	bodyCut: boolean;
}

export interface IssueComment {
	id: string;
	authorLogin: string;
	body: string;
	bodyCut: boolean;
	createdAt: string;
	url: string;
}

export const isIssue = (value: unknown): value is Issue =>
	isObject(value) &&
	isText(value.repository) &&
	isNumber(value.number) &&
	isText(value.title) &&
	isBoolean(value.open) &&
	isTextOrNull(value.closeReason) &&
	isText(value.authorLogin) &&
	isTexts(value.labels) &&
	isTexts(value.assignees) &&
	isNumber(value.comments) &&
	isText(value.updatedAt) &&
	isText(value.url) &&
	isTextOrNull(value.body) &&
	isBoolean(value.bodyCut);

export const isIssueComment = (value: unknown): value is IssueComment =>
	isObject(value) && isText(value.id) && isText(value.authorLogin) && isText(value.body) && isBoolean(value.bodyCut) && isText(value.createdAt) && isText(value.url);

// A pull request page also carries the repository's merge methods.
export function readPullRequestPage(root: unknown): PullRequestPage | undefined {
	const page = readForgePage(root, isPullRequest);
	if (!page || !isObject(root) || !isTexts(root.mergeMethods)) return undefined;
	return { ...page, mergeMethods: root.mergeMethods as MergeMethod[] };
}

const one =
	<T>(field: string, is: (value: unknown) => value is T) =>
	(data: Data): T | undefined => {
		const value = data[field];
		return is(value) ? value : undefined;
	};

export const forgeWorkflows = (client: Requester, args: { repository: string; fresh?: boolean }) =>
	sendFor(client, 'ForgeWorkflows', args, (data) => (Array.isArray(data.workflows) && data.workflows.every(isWorkflow) ? (data.workflows as Workflow[]) : undefined));

export const forgeWorkflowRuns = (client: Requester, args: ListArguments) =>
	sendFor(client, 'ForgeWorkflowRuns', args, (data) => readForgePage(data.workflowRuns, isWorkflowRun));

export interface RunTarget {
	repository: string;
	runId: string;
	expectedHeadSha: string;
}

export const forgeRerunWorkflowRun = (client: Requester, args: RunTarget) =>
	sendFor(client, 'ForgeRerunWorkflowRun', args, one('rerunWorkflowRun', isWorkflowRun));

export const forgeRerunFailedWorkflowJobs = (client: Requester, args: RunTarget) =>
	sendFor(client, 'ForgeRerunFailedWorkflowJobs', args, one('rerunFailedWorkflowJobs', isWorkflowRun));

export const forgeCancelWorkflowRun = (client: Requester, args: RunTarget) =>
	sendFor(client, 'ForgeCancelWorkflowRun', args, one('cancelWorkflowRun', isWorkflowRun));

const isDispatch = (value: unknown): value is WorkflowDispatch =>
	isObject(value) && isText(value.workflowId) && isText(value.branch) && isText(value.acceptedAt);

// A workflow started by hand takes no inputs from this page.
export const forgeDispatchWorkflow = (client: Requester, args: { repository: string; workflowId: string; branch: string }) =>
	sendFor(client, 'ForgeDispatchWorkflow', { input: { ...args, inputs: [] } }, one('dispatchWorkflow', isDispatch));

export const forgePullRequests = (client: Requester, args: ListArguments & { state: OpenOrClosed }) =>
	sendFor(client, 'ForgePullRequests', args, (data) => readPullRequestPage(data.pullRequests));

export interface MergeInput {
	repository: string;
	number: number;
	expectedHeadSha: string;
	method: MergeMethod;
	allowFailingChecks: boolean;
	forkConfirmed: string | null;
}

export const forgeMergePullRequest = (client: Requester, input: MergeInput) =>
	sendFor(client, 'ForgeMergePullRequest', { input }, one('mergePullRequest', isPullRequest));

export const forgeMergePullRequests = (
	client: Requester,
	args: { pullRequests: { repository: string; number: number; expectedHeadSha: string }[]; method: MergeMethod }
) =>
	sendFor(client, 'ForgeMergePullRequests', args, (data) =>
		Array.isArray(data.mergePullRequests) && data.mergePullRequests.every(isMergeResult) ? (data.mergePullRequests as MergeResult[]) : undefined
	);

export const forgeIssues = (client: Requester, args: ListArguments & { state: OpenOrClosed }) =>
	sendFor(client, 'ForgeIssues', args, (data) => readForgePage(data.issues, isIssue));

export const forgeIssueComments = (client: Requester, args: ListArguments & { number: number }) =>
	sendFor(client, 'ForgeIssueComments', args, (data) => readForgePage(data.issueComments, isIssueComment));

export const forgeCreateIssue = (client: Requester, input: { repository: string; title: string; body: string | null }) =>
	sendFor(client, 'ForgeCreateIssue', { input }, one('createIssue', isIssue));

export const forgeAddIssueComment = (client: Requester, args: { repository: string; number: number; body: string }) =>
	sendFor(client, 'ForgeAddIssueComment', args, one('addIssueComment', isIssueComment));

// Closing says it was done; opening gives no reason at all.
export const forgeSetIssueOpen = (client: Requester, args: { repository: string; number: number; open: boolean }) =>
	sendFor(client, 'ForgeSetIssueOpen', args.open ? args : { ...args, reason: 'COMPLETED' }, one('setIssueOpen', isIssue));
