// The five appearance choices: their rows and options, and a choice written
// to local storage and applied to the document at once.
import type { Preferences, Storage } from '$lib/shell/preferences';

export type ChoiceKey = keyof Preferences;

export interface AppearanceRow<K extends ChoiceKey = ChoiceKey> {
	key: K;
	label: string;
	storageKey: string;
	options: { value: Preferences[K]; label: string }[];
	// The rows that share one "not saved" message; it shows under the last.
	group: string;
}

export const appearanceRows: AppearanceRow[] = [
	{
		key: 'theme',
		label: 'Theme',
		storageKey: 'pelko.theme',
		options: [
			{ value: 'dark', label: 'Dark' },
			{ value: 'light', label: 'Light' },
			{ value: 'system', label: 'System' }
		],
		group: 'theme'
	},
	{
		key: 'palette',
		label: 'Colours',
		storageKey: 'pelko.palette',
		options: [
			{ value: 'graphite', label: 'Graphite' },
			{ value: 'nord', label: 'Nord' }
		],
		group: 'palette'
	},
	{
		key: 'motion',
		label: 'Reduce motion',
		storageKey: 'pelko.motion',
		options: [
			{ value: 'system', label: 'System' },
			{ value: 'reduce', label: 'On' },
			{ value: 'full', label: 'Off' }
		],
		group: 'motion'
	},
	{
		key: 'fontUi',
		label: 'Interface font',
		storageKey: 'pelko.typeface.ui',
		options: [
			{ value: 'ibm-plex-sans', label: 'IBM Plex Sans' },
			{ value: 'opendyslexic', label: 'OpenDyslexic' }
		],
		group: 'fonts'
	},
	{
		key: 'fontMono',
		label: 'Monospace font',
		storageKey: 'pelko.typeface.mono',
		options: [
			{ value: 'ibm-plex-mono', label: 'IBM Plex Mono' },
			{ value: 'opendyslexic', label: 'OpenDyslexic' }
		],
		group: 'fonts'
	}
];

export const notSavedMessage = 'Not saved on this device. Lasts until restart.';

// Shows a choice (through `show`, which applies it to the document) and
// stores it; the answer says whether local storage took it. Choosing the
// option already chosen does nothing.
export function choose<K extends ChoiceKey>(
	current: Preferences,
	key: K,
	value: Preferences[K],
	show: (preferences: Preferences) => void,
	storage: Storage | undefined
): { preferences: Preferences; saved: boolean } | null {
	if (current[key] === value) return null;
	const preferences = { ...current, [key]: value };
	show(preferences);
	const row = appearanceRows.find((r) => r.key === key)!;
	try {
		if (!storage) throw new Error('no local storage');
		storage.setItem(row.storageKey, value);
		return { preferences, saved: true };
	} catch {
		return { preferences, saved: false };
	}
}

// Whether a row carries its group's message: the last row of each group.
export const carriesMessage = (row: AppearanceRow) => appearanceRows.filter((r) => r.group === row.group).at(-1) === row;
