// Live reads of a project's repositories on GitHub through the hub: access,
// code, commits, branches and releases, each page with its reading stamp.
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

export type ChecksState = 'PASSED' | 'FAILED' | 'PENDING';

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
	size: number | null;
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
	isObject(value) && isText(value.name) && isText(value.path) && isText(value.kind) && (value.size === null || value.size === undefined || typeof value.size === 'number');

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
