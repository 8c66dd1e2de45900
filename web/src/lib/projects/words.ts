// The words of the projects screens: repository standing, resource kinds and
// their evidence, why a project needs a look, and the browse choices.
import type { GlyphName } from '$lib/icons/names';
import type { Evidence, Project, ProjectBrowse, ProjectOrder, ProjectRepository, ProjectResource, ResourceKind } from '$lib/operations/projects';

export function standing(repository: ProjectRepository): string {
	if (repository.leftOut) return 'Left out';
	if (repository.gone) return 'No longer on GitHub';
	if (repository.archived) return 'Archived on GitHub';
	return 'Imported';
}

export const projectLeftOut = (project: Project) => project.repositories.length > 0 && project.repositories.every((r) => r.leftOut);

export const standingLine = (project: Project) => (project.repositories[0] ? standing(project.repositories[0]) : 'No repository');

export const kindWords: Record<ResourceKind, string> = {
	CLOUDFLARE: 'Cloudflare',
	VERCEL: 'Vercel',
	SERVER: 'Server',
	DESKTOP_APPLICATION: 'Desktop application'
};

export const kindIcons: Record<ResourceKind, GlyphName> = {
	CLOUDFLARE: 'simple-icons:cloudflare',
	VERCEL: 'simple-icons:vercel',
	SERVER: 'carbon:bare-metal-server',
	DESKTOP_APPLICATION: 'carbon:application'
};

export const kindWord = (kind: string) => kindWords[kind as ResourceKind] ?? kind;
export const kindIcon = (kind: string): GlyphName => kindIcons[kind as ResourceKind] ?? 'carbon:cloud';

// The desktop application framework's configuration file, as the GitHub
// reading of a repository names it.
export const shellConfigFile = 'tauri.conf.json';

const signWords: Record<string, string> = {
	WRANGLER_CONFIG: 'wrangler.toml',
	VERCEL_JSON: 'vercel.json',
	VERCEL_DEPLOYMENT: 'Vercel deployment record',
	DOCKERFILE: 'Dockerfile',
	COMPOSE_FILE: 'Compose file',
	SHELL_CONF: shellConfigFile
};

export const evidenceWord = (evidence: Evidence) => evidence.path || signWords[evidence.sign] || evidence.sign;
export const evidenceLine = (resource: ProjectResource) => resource.evidence.map(evidenceWord).join(', ');

export const stateWord = (resource: ProjectResource) => (resource.state === 'CONFIRMED' ? 'Confirmed' : 'Found in the repository');

export const nowhereSentence = `Not running anywhere. No wrangler.toml, vercel.json, Dockerfile, Compose file or ${shellConfigFile} found.`;

export function lookSentence(project: Project): string | null {
	if (project.repositories.some((r) => r.gone && !r.leftOut)) return 'A repository is no longer on GitHub. Leave it out.';
	const found = project.resources.filter((r) => r.state === 'FOUND_IN_REPOSITORY');
	if (found.length > 1) return `${found.length} places found in the repository, not confirmed.`;
	const [one] = found;
	if (one) return `${kindWord(one.kind)} found in the repository (${evidenceLine(one)}), not confirmed.`;
	return null;
}

export type StatusGroup = 'look' | 'deployed' | 'undeployed';
export const groupOrder: StatusGroup[] = ['look', 'deployed', 'undeployed'];
export const groupWords: Record<StatusGroup, string> = { look: 'Needs a look', deployed: 'Deployed', undeployed: 'Not deployed' };

export function statusGroup(project: Project): StatusGroup {
	if (lookSentence(project) !== null) return 'look';
	return project.resources.some((r) => r.state === 'CONFIRMED') ? 'deployed' : 'undeployed';
}

export function grouped(projects: Project[]): { group: StatusGroup; title: string; projects: Project[] }[] {
	return groupOrder
		.map((group) => ({ group, title: groupWords[group], projects: projects.filter((p) => statusGroup(p) === group) }))
		.filter((g) => g.projects.length > 0);
}

export const orderWords: Record<ProjectOrder, string> = {
	NAME: 'Grouped by status',
	LAST_COMMIT: 'Last commit',
	CREATED: 'Date created',
	COMMIT_COUNT: 'Commit count',
	STARS: 'Stars'
};
export const orders = Object.keys(orderWords) as ProjectOrder[];

export const allLanguages = 'All languages';

export interface SizeBucket {
	id: string;
	label: string;
	minSizeKib: number | null;
	maxSizeKib: number | null;
}

export const sizeBuckets: SizeBucket[] = [
	{ id: 'any', label: 'Any size', minSizeKib: null, maxSizeKib: null },
	{ id: 'under-1', label: 'Under 1 MiB', minSizeKib: null, maxSizeKib: 1023 },
	{ id: '1-10', label: '1 to 10 MiB', minSizeKib: 1024, maxSizeKib: 10239 },
	{ id: '10-100', label: '10 to 100 MiB', minSizeKib: 10240, maxSizeKib: 102399 },
	{ id: '100-up', label: '100 MiB or more', minSizeKib: 102400, maxSizeKib: null }
];

export const bucketOf = (browse: ProjectBrowse) =>
	sizeBuckets.find((b) => b.minSizeKib === (browse.minSizeKib ?? null) && b.maxSizeKib === (browse.maxSizeKib ?? null)) ?? sizeBuckets[0]!;

export const filtered = (browse: ProjectBrowse) => Boolean(browse.language) || bucketOf(browse).id !== 'any';

// GitHub's addresses are shown as links only when they are plain https.
export const linkable = (url: string | null | undefined): url is string => typeof url === 'string' && url.startsWith('https://');
