// The project page's tab as its address keeps it: "?tab=" + id, none for
// the overview; anything else reads as the overview.
export type ProjectTab = 'overview' | 'work' | 'code' | 'history';

export const tabWords: Record<ProjectTab, string> = { overview: 'Overview', work: 'Work', code: 'Code', history: 'History' };
export const tabIds = Object.keys(tabWords) as ProjectTab[];

export function readTab(params: URLSearchParams): ProjectTab {
	const tab = params.get('tab');
	return tab !== null && (tabIds as string[]).includes(tab) && tab !== 'overview' ? (tab as ProjectTab) : 'overview';
}

export function tabAddress(url: URL, tab: ProjectTab): string {
	const next = new URL(url);
	if (tab === 'overview') next.searchParams.delete('tab');
	else next.searchParams.set('tab', tab);
	// The Code tab's place belongs to that tab alone.
	if (tab !== 'code') for (const key of codeKeys) next.searchParams.delete(key);
	return next.pathname + next.search + next.hash;
}

// The Code tab's place: the branch or other ref, and the folder or file open
// in it. The address keeps it as "path=" (a folder ends in "/", the root is
// no path) and "ref=" (none for the default branch), so that Back walks up
// the folders and a reload or a shared link opens the same file.
export interface CodePlace {
	ref: string;
	path: string;
	kind: 'folder' | 'file';
}

const codeKeys = ['path', 'ref'] as const;

export function readCodePlace(params: URLSearchParams, defaultRef: string): CodePlace {
	const ref = params.get('ref') || defaultRef;
	const written = params.get('path') ?? '';
	const path = written
		.split('/')
		.filter((part) => part.length > 0)
		.join('/');
	const kind = path === '' || written.endsWith('/') ? 'folder' : 'file';
	return { ref, path, kind };
}

export function codeAddress(url: URL, place: CodePlace, defaultRef: string): string {
	const next = new URL(url);
	next.searchParams.set('tab', 'code');
	if (place.path === '') next.searchParams.delete('path');
	else next.searchParams.set('path', place.kind === 'folder' ? place.path + '/' : place.path);
	if (place.ref === defaultRef) next.searchParams.delete('ref');
	else next.searchParams.set('ref', place.ref);
	return next.pathname + next.search + next.hash;
}

// Opening a folder or a file is a step of its own in the history.
export const codeNavigation = { noScroll: true, keepFocus: true } as const;

// Changing tab replaces the address and keeps the place and the focus.
export const tabNavigation = { replaceState: true, noScroll: true, keepFocus: true } as const;

export const projectHref = (slug: string) => '/projects/' + encodeURIComponent(slug);
