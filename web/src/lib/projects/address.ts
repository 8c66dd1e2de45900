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
	return next.pathname + next.search + next.hash;
}

// Changing tab replaces the address and keeps the place and the focus.
export const tabNavigation = { replaceState: true, noScroll: true, keepFocus: true } as const;

export const projectHref = (slug: string) => '/projects/' + encodeURIComponent(slug);
