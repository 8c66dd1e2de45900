// The operator's display preferences, kept in local storage and applied as
// attributes of the document.

export interface Preferences {
	theme: 'dark' | 'light' | 'system';
	palette: 'graphite' | 'nord';
	motion: 'system' | 'reduce' | 'full';
	fontUi: 'ibm-plex-sans' | 'opendyslexic';
	fontMono: 'ibm-plex-mono' | 'opendyslexic';
}

export interface Storage {
	getItem(key: string): string | null;
	setItem(key: string, value: string): void;
}

const choices = {
	theme: ['pelko.theme', ['dark', 'light', 'system']],
	palette: ['pelko.palette', ['graphite', 'nord']],
	motion: ['pelko.motion', ['system', 'reduce', 'full']],
	fontUi: ['pelko.typeface.ui', ['ibm-plex-sans', 'opendyslexic']],
	fontMono: ['pelko.typeface.mono', ['ibm-plex-mono', 'opendyslexic']]
} as const;

export const navCollapsedKey = 'pelko.nav.collapsed';

// Reading that fails counts as nothing stored.
export function readItem(storage: Storage | undefined, key: string): string | null {
	try {
		return storage?.getItem(key) ?? null;
	} catch {
		return null;
	}
}

// Writing that fails leaves things as they are.
export function writeItem(storage: Storage | undefined, key: string, value: string): void {
	try {
		storage?.setItem(key, value);
	} catch {
		// the current state stays in place
	}
}

function pick<const T extends readonly string[]>(storage: Storage | undefined, key: string, values: T): T[number] {
	const value = readItem(storage, key);
	return value !== null && (values as readonly string[]).includes(value) ? (value as T[number]) : (values[0] as T[number]);
}

export function readPreferences(storage: Storage | undefined): Preferences {
	return {
		theme: pick(storage, ...choices.theme),
		palette: pick(storage, ...choices.palette),
		motion: pick(storage, ...choices.motion),
		fontUi: pick(storage, ...choices.fontUi),
		fontMono: pick(storage, ...choices.fontMono)
	};
}

export function readNavCollapsed(storage: Storage | undefined): boolean {
	return readItem(storage, navCollapsedKey) === 'true';
}

// The document attributes the preferences give; null removes one.
export function preferenceAttributes(preferences: Preferences): Record<string, string | null> {
	return {
		'data-theme': preferences.theme,
		'data-palette': preferences.palette,
		'data-motion': preferences.motion === 'system' ? null : preferences.motion,
		'data-font-ui': preferences.fontUi,
		'data-font-mono': preferences.fontMono
	};
}

export function applyPreferences(element: Element, preferences: Preferences): void {
	for (const [name, value] of Object.entries(preferenceAttributes(preferences))) {
		if (value === null) element.removeAttribute(name);
		else element.setAttribute(name, value);
	}
}

// The font faces the choices need, as the font loading facility names them.
// The dyslexic choices of both rows are served by the one bundled OpenDyslexic
// family (the Nerd Font names before it in the style sheets are taken only
// where the computer has them).
export function fontFaces(preferences: Preferences): string[] {
	const dyslexic = '400 1em "OpenDyslexic"';
	const ui = preferences.fontUi === 'ibm-plex-sans' ? ['200', '400', '500'].map((w) => `${w} 1em "IBM Plex Sans"`) : [dyslexic];
	const mono = preferences.fontMono === 'ibm-plex-mono' ? ['400 1em "IBM Plex Mono"'] : [dyslexic];
	return [...new Set([...ui, ...mono])];
}

export const fontWaitMs = 3000;

// Waits until every face has settled or the wait is over; a face that fails
// does not hold the start.
export async function loadFonts(fonts: { load(face: string): Promise<unknown> } | undefined, faces: string[]): Promise<void> {
	if (!fonts) return;
	let timer: ReturnType<typeof setTimeout> | undefined;
	const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, fontWaitMs)));
	const settled = Promise.allSettled(faces.map((face) => fonts.load(face))).then(() => undefined);
	await Promise.race([settled, limit]);
	clearTimeout(timer);
}
