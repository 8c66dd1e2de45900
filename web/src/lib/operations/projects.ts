// The hub's project catalogue: both lists, one project, and the operator's
// changes to its repositories and resources.
import type { Requester } from '$lib/hub/client';
import type { Data } from '$lib/hub/errors';
import { sendFor } from './catalogue';
import type { PageInfo } from './types';

export type ResourceKind = 'CLOUDFLARE' | 'VERCEL' | 'SERVER' | 'DESKTOP_APPLICATION';
export type ResourceState = 'FOUND_IN_REPOSITORY' | 'CONFIRMED';
export type ProjectOrder = 'NAME' | 'LAST_COMMIT' | 'CREATED' | 'COMMIT_COUNT' | 'STARS';

export interface Evidence {
	sign: string;
	path: string | null;
}

export interface ProjectResource {
	id: string;
	kind: ResourceKind;
	state: ResourceState;
	foundAt: string | null;
	confirmedAt: string | null;
	evidence: Evidence[];
}

export interface ProjectRepository {
	id: string;
	fullName: string;
	url: string;
	defaultBranch: string | null;
	private: boolean;
	archived: boolean;
	fork: boolean;
	description: string | null;
	leftOut: boolean;
	gone: boolean;
}

export interface Project {
	id: string;
	slug: string;
	name: string;
	subjectKey: string;
	syncedAt: string | null;
	repositories: ProjectRepository[];
	resources: ProjectResource[];
}

export interface ProjectBrowse {
	order?: ProjectOrder;
	language?: string | null;
	minSizeKib?: number | null;
	maxSizeKib?: number | null;
}

export interface ProjectPage {
	languages: string[];
	projects: Project[];
	pageInfo: PageInfo;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null;
const isText = (value: unknown): value is string => typeof value === 'string';
const isTextOrNull = (value: unknown) => value === null || value === undefined || typeof value === 'string';

export const isPageInfo = (value: unknown): value is PageInfo =>
	isObject(value) && typeof value.hasNextPage === 'boolean' && isTextOrNull(value.endCursor);

export const isResource = (value: unknown): value is ProjectResource =>
	isObject(value) &&
	isText(value.id) &&
	isText(value.kind) &&
	isText(value.state) &&
	Array.isArray(value.evidence) &&
	value.evidence.every((e) => isObject(e) && isText(e.sign) && isTextOrNull(e.path));

const isRepository = (value: unknown): value is ProjectRepository =>
	isObject(value) &&
	isText(value.id) &&
	isText(value.fullName) &&
	isText(value.url) &&
	typeof value.leftOut === 'boolean' &&
	typeof value.gone === 'boolean' &&
	typeof value.archived === 'boolean';

export const isProject = (value: unknown): value is Project =>
	isObject(value) &&
	isText(value.id) &&
	isText(value.slug) &&
	isText(value.name) &&
	Array.isArray(value.repositories) &&
	value.repositories.every(isRepository) &&
	Array.isArray(value.resources) &&
	value.resources.every(isResource);

export function readProjectPage(data: Data): ProjectPage | undefined {
	const root = data.projects;
	if (!isObject(root) || !Array.isArray(root.languages) || !root.languages.every(isText) || !isPageInfo(root.pageInfo)) return undefined;
	if (!Array.isArray(root.edges)) return undefined;
	const projects = root.edges.map((edge) => (isObject(edge) ? edge.node : undefined));
	if (!projects.every(isProject)) return undefined;
	return { languages: root.languages as string[], projects: projects as Project[], pageInfo: root.pageInfo };
}

export const pageSize = 50;

export const listProjects = (client: Requester, leftOut: boolean, browse: ProjectBrowse, after: string | null = null) =>
	sendFor(client, 'Projects', { leftOut, first: pageSize, after, browse }, readProjectPage);

// The answer of a project that is not there is null, which is not malformed.
export const readProject = (client: Requester, slug: string) =>
	sendFor(client, 'Project', { slug }, (data): Project | null | undefined =>
		data.project === null ? null : isProject(data.project) ? data.project : undefined
	);

const changed = (root: string) => (data: Data) => (isProject(data[root]) ? data[root] : undefined);

export const leaveOutRepository = (client: Requester, id: string) => sendFor(client, 'LeaveOutRepository', { id }, changed('leaveOutRepository'));

export const restoreRepository = (client: Requester, id: string) => sendFor(client, 'RestoreRepository', { id }, changed('restoreRepository'));

export const confirmProjectResource = (client: Requester, id: string) =>
	sendFor(client, 'ConfirmProjectResource', { id }, (data) => (isResource(data.confirmProjectResource) ? data.confirmProjectResource : undefined));
