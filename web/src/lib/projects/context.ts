// The project store the projects layout makes once for the list and the
// project page.
import { getContext, setContext } from 'svelte';
import { pendingDocuments } from '$lib/operations/catalogue';
import type { ProjectStore } from './store';

const key = Symbol('pelko.projects');

export const provideProjects = (store: ProjectStore) => setContext(key, store);
export const useProjects = () => getContext<ProjectStore>(key);

// The projects area is offered once the hub serves its list.
export const projectsServed = () => !pendingDocuments.has('Projects') && !pendingDocuments.has('Project');
