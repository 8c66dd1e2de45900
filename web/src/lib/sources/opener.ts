// Opening GitHub's pages outside the app. In the desktop the system browser
// opens them; in a browser a blank tab is opened at the moment of the press
// (pop-up rules allow only that), cut off from this page, and pointed at
// the address once the hub has given it.
import { callCommand, type Bridge } from '$lib/shell/capabilities';

export interface Opener {
	// True when the page was handed on.
	open(url: string): Promise<boolean>;
	close(): void;
}

interface TabLike {
	closed: boolean;
	opener: unknown;
	location: unknown;
	close(): void;
}

interface WindowLike {
	open(url: string, target: string): TabLike | null;
}

// Must run in the press's own handler, before any await.
export function tabOpener(win: WindowLike): Opener {
	let tab: TabLike | null = null;
	try {
		// Never "noopener": that answers null even when the tab opened.
		tab = win.open('', '_blank');
		if (tab) tab.opener = null;
	} catch {
		tab = null;
	}
	return {
		async open(url) {
			if (!tab || tab.closed) return false;
			try {
				tab.location = url;
				return true;
			} catch {
				return false;
			}
		},
		close() {
			try {
				if (tab && !tab.closed) tab.close();
			} catch {
				// a tab that is gone is closed
			}
			tab = null;
		}
	};
}

export function systemBrowserOpener(bridge: Bridge | null): Opener {
	return {
		async open(url) {
			return (await callCommand(bridge, 'system_browser_open', { url })).ok;
		},
		close() {}
	};
}
