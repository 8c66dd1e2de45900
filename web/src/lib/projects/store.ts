// The project store: both lists of the catalogue with the browse settings,
// the project the project page opened, and the operator's changes shown at
// once while the hub takes them.
import { derived, get, writable, type Readable } from 'svelte/store';
import type { Requester } from '$lib/hub/client';
import {
	confirmProjectResource,
	leaveOutRepository,
	listProjects,
	readProject,
	restoreRepository,
	type Project,
	type ProjectBrowse
} from '$lib/operations/projects';
import { filtered, projectLeftOut } from './words';

export type ListName = 'main' | 'leftOut';

export interface ProjectsState {
	status: 'loading' | 'ready' | 'failed';
	loadProblem: string;
	refusal: string | null;
	found: Project | null | undefined;
	loads: number;
	browse: ProjectBrowse;
	projects: Project[];
	next: Record<ListName, string | null>;
	overrides: Map<string, boolean>;
	confirming: Set<string>;
	languages: string[];
}

export interface Shown {
	main: Project[];
	leftOut: Project[];
	found: Project | null | undefined;
}

export interface ProjectStore extends Readable<ProjectsState> {
	shown: Readable<Shown>;
	load(): Promise<void>;
	more(list: ListName): Promise<void>;
	setBrowse(change: ProjectBrowse): Promise<void>;
	open(slug: string): Promise<void>;
	setLeftOut(repositoryId: string, leftOut: boolean): Promise<void>;
	confirm(resourceId: string): Promise<void>;
}

export const mergeProjects = (list: Project[], changed: Project[]) => {
	const byId = new Map(changed.map((p) => [p.id, p]));
	const merged = list.map((p) => byId.get(p.id) ?? p);
	const known = new Set(list.map((p) => p.id));
	return merged.concat(changed.filter((p) => !known.has(p.id)));
};

const mergeLanguages = (...lists: string[][]) => [...new Set(lists.flat())].sort();

// What the screens draw: the pending left-out values and confirmations
// applied, ordered by name when the order is by name.
export function shownProjects(state: ProjectsState): Shown {
	const apply = (p: Project): Project => ({
		...p,
		repositories: p.repositories.map((r) => (state.overrides.has(r.id) ? { ...r, leftOut: state.overrides.get(r.id)! } : r)),
		resources: p.resources.map((r) => (state.confirming.has(r.id) ? { ...r, state: 'CONFIRMED' as const } : r))
	});
	const all = state.projects.map(apply);
	if ((state.browse.order ?? 'NAME') === 'NAME') all.sort((a, b) => a.name.localeCompare(b.name));
	return {
		main: all.filter((p) => !projectLeftOut(p)),
		leftOut: all.filter(projectLeftOut),
		found: state.found ? apply(state.found) : state.found
	};
}

export function projectStore(client: Requester): ProjectStore {
	const state = writable<ProjectsState>({
		status: 'loading',
		loadProblem: '',
		refusal: null,
		found: undefined,
		loads: 0,
		browse: { order: 'NAME' },
		projects: [],
		next: { main: null, leftOut: null },
		overrides: new Map(),
		confirming: new Set(),
		languages: []
	});

	async function load() {
		state.update((s) => ({ ...s, loads: s.loads + 1, status: 'loading' }));
		const { loads, browse } = get(state);
		const [main, leftOut] = await Promise.all([listProjects(client, false, browse), listProjects(client, true, browse)]);
		if (get(state).loads !== loads) return;
		if (!main.ok || !leftOut.ok) {
			const problem = !main.ok ? main.error.message : !leftOut.ok ? leftOut.error.message : '';
			state.update((s) => ({ ...s, status: 'failed', loadProblem: problem }));
			return;
		}
		state.update((s) => ({
			...s,
			status: 'ready',
			loadProblem: '',
			projects: mergeProjects(main.data.projects, leftOut.data.projects),
			next: { main: main.data.pageInfo.hasNextPage ? main.data.pageInfo.endCursor : null, leftOut: leftOut.data.pageInfo.hasNextPage ? leftOut.data.pageInfo.endCursor : null },
			languages: mergeLanguages(main.data.languages, leftOut.data.languages)
		}));
	}

	async function more(list: ListName) {
		const { loads, browse, next } = get(state);
		const cursor = next[list];
		if (!cursor) return;
		const answer = await listProjects(client, list === 'leftOut', browse, cursor);
		const now = get(state);
		if (now.loads !== loads || now.next[list] !== cursor) return;
		if (!answer.ok) {
			state.update((s) => ({ ...s, refusal: answer.error.message }));
			return;
		}
		state.update((s) => ({
			...s,
			projects: mergeProjects(s.projects, answer.data.projects),
			next: { ...s.next, [list]: answer.data.pageInfo.hasNextPage ? answer.data.pageInfo.endCursor : null },
			languages: mergeLanguages(s.languages, answer.data.languages)
		}));
	}

	function keepChanged(project: Project) {
		state.update((s) => ({
			...s,
			projects: s.projects.some((p) => p.id === project.id) ? mergeProjects(s.projects, [project]) : s.projects,
			found: s.found && s.found.id === project.id ? project : s.found
		}));
	}

	return {
		subscribe: state.subscribe,
		shown: derived(state, shownProjects),
		load,
		more,
		async setBrowse(change) {
			state.update((s) => ({ ...s, browse: { ...s.browse, ...change } }));
			await load();
		},
		async open(slug) {
			// Another project's page is not shown while this one loads.
			state.update((s) => ({ ...s, loads: s.loads + 1, status: 'loading', found: s.found?.slug === slug ? s.found : undefined }));
			const loads = get(state).loads;
			const answer = await readProject(client, slug);
			if (get(state).loads !== loads) return;
			if (!answer.ok) {
				state.update((s) => ({ ...s, status: 'failed', loadProblem: answer.error.message }));
				return;
			}
			const found = answer.data;
			state.update((s) => ({
				...s,
				status: 'ready',
				loadProblem: '',
				found,
				projects: found && s.projects.some((p) => p.id === found.id) ? mergeProjects(s.projects, [found]) : s.projects
			}));
		},
		async setLeftOut(repositoryId, leftOut) {
			state.update((s) => ({ ...s, refusal: null, overrides: new Map(s.overrides).set(repositoryId, leftOut) }));
			const answer = await (leftOut ? leaveOutRepository(client, repositoryId) : restoreRepository(client, repositoryId));
			if (answer.ok) keepChanged(answer.data);
			else state.update((s) => ({ ...s, refusal: answer.error.message }));
			state.update((s) => {
				const overrides = new Map(s.overrides);
				overrides.delete(repositoryId);
				return { ...s, overrides };
			});
			const { browse } = get(state);
			// A filter or an order other than by name may now place the project
			// elsewhere; only the hub knows where.
			if (answer.ok && (filtered(browse) || (browse.order ?? 'NAME') !== 'NAME')) await load();
		},
		async confirm(resourceId) {
			state.update((s) => ({ ...s, refusal: null, confirming: new Set(s.confirming).add(resourceId) }));
			const answer = await confirmProjectResource(client, resourceId);
			state.update((s) => {
				const confirming = new Set(s.confirming);
				confirming.delete(resourceId);
				if (!answer.ok) return { ...s, confirming, refusal: answer.error.message };
				const replace = (p: Project) =>
					p.resources.some((r) => r.id === resourceId) ? { ...p, resources: p.resources.map((r) => (r.id === resourceId ? answer.data : r)) } : p;
				return { ...s, confirming, projects: s.projects.map(replace), found: s.found ? replace(s.found) : s.found };
			});
		}
	};
}
