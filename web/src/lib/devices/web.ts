// What the "Web" action of a device does: open its one interface at once or
// offer a menu, and how a browser opens an address.
import { fingerprintHex, fingerprintPairs } from '$lib/hub/fingerprint';
import type { WebInterface } from '$lib/operations/types';

export interface WebEntry {
	id: string;
	label: string;
	url: string;
	// The pinned certificate as upper-case pairs, where a browser cannot hold
	// the page to it.
	pin: string | null;
	web: WebInterface;
}

export type WebChoice = { kind: 'none' } | { kind: 'open'; entry: WebEntry } | { kind: 'menu'; entries: WebEntry[] };

export function webChoice(interfaces: readonly WebInterface[], webViewTabs: boolean): WebChoice {
	const entries = interfaces.map((w) => {
		const hex = w.pinnedFingerprintSha256 ? fingerprintHex(w.pinnedFingerprintSha256) : null;
		return { id: w.id, label: w.label, url: w.url, pin: !webViewTabs && hex !== null ? fingerprintPairs(hex) : null, web: w };
	});
	if (entries.length === 0) return { kind: 'none' };
	if (entries.length === 1 && entries[0]!.pin === null) return { kind: 'open', entry: entries[0]! };
	return { kind: 'menu', entries };
}

// A new window that can neither reach this page nor learn its address;
// other schemes are not opened at all.
export function openInBrowser(url: string, open: (url: string, target: string, features: string) => unknown = window.open.bind(window)): boolean {
	let parsed: URL;
	try {
		parsed = new URL(url);
	} catch {
		return false;
	}
	if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return false;
	open(parsed.href, '_blank', 'noopener,noreferrer');
	return true;
}

// Where an interface opens: a browser window outside the desktop; in the
// desktop the system browser for a plain http interface set to it (a tab
// when that fails), a WEB tab for everything else, whose start checks an
// https page's certificate first.
export function webOpening(web: Pick<WebInterface, 'url' | 'openIn'>, webViewTabs: boolean): 'window' | 'system' | 'tab' {
	if (!webViewTabs) return 'window';
	if (web.openIn === 'SYSTEM_BROWSER' && /^http:/i.test(web.url)) return 'system';
	return 'tab';
}
