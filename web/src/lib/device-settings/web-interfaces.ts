// The form of one web interface: its rules, what it sends, and whether it
// differs from the stored interface at all.
import type { OpenIn, WebInterfaceInput } from '$lib/operations/web-interfaces';
import type { WebInterface } from '$lib/operations/types';

export interface WebForm {
	label: string;
	url: string;
	openIn: OpenIn;
}

export const webTexts = {
	none: 'No web interfaces.',
	add: 'Add web interface',
	suggested: 'Suggested from HTTP checks',
	noUrl: 'Enter a URL.',
	badUrl: 'Enter an http or https URL, such as http://192.168.1.20:8080.',
	openIn: { PELKO_TAB: 'Pelko tab', SYSTEM_BROWSER: 'System browser' } as Record<OpenIn, string>
} as const;

export const emptyWebForm = (): WebForm => ({ label: '', url: '', openIn: 'PELKO_TAB' });

export const webFormOf = (w: WebInterface): WebForm => ({
	label: w.label,
	url: w.url,
	openIn: w.openIn === 'SYSTEM_BROWSER' ? 'SYSTEM_BROWSER' : 'PELKO_TAB'
});

// An address the browser parses with a host, over http or https.
export function webUrlProblem(text: string): string | null {
	const url = text.trim();
	if (url === '') return webTexts.noUrl;
	let parsed: URL;
	try {
		parsed = new URL(url);
	} catch {
		return webTexts.badUrl;
	}
	return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname !== '' ? null : webTexts.badUrl;
}

// An empty label sends none, and the hub names the interface after its host.
export function webInput(form: WebForm): WebInterfaceInput {
	const label = form.label.trim();
	return { ...(label !== '' ? { label } : {}), url: form.url.trim(), openIn: form.openIn };
}

// The label the hub gives an interface without one: its address's host name.
function hostLabel(url: string): string | null {
	try {
		return new URL(url).hostname;
	} catch {
		return null;
	}
}

// The form as the hub would store it equals the stored interface: nothing to send.
export function webUnchanged(form: WebForm, stored: WebInterface): boolean {
	const input = webInput(form);
	const label = input.label ?? hostLabel(input.url);
	return input.url === stored.url && label === stored.label && input.openIn === webFormOf(stored).openIn;
}
