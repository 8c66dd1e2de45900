// The extensions section's rows: each extension's kind, its hint, and
// whether switching it on first needs the operator to agree to others.
import type { Extension } from '$lib/operations/types';

export type RowKind = 'unbuilt' | 'fixed' | 'needed' | 'switch';

export function rowKind(e: Extension): RowKind {
	if (!e.built) return 'unbuilt';
	if (e.fixed) return 'fixed';
	if (e.neededBy.length > 0) return 'needed';
	return 'switch';
}

// Names joined with ", " and " and " before the last; keys become names
// where the list knows them.
export function nameList(keys: readonly string[], all: readonly Extension[]): string {
	const names = keys.map((k) => all.find((e) => e.key === k)?.name ?? k);
	if (names.length <= 1) return names[0] ?? '';
	return `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
}

export function extensionHint(e: Extension, all: readonly Extension[]): string | null {
	switch (rowKind(e)) {
		case 'unbuilt':
			return 'Not built yet';
		case 'fixed':
			return 'Always on.';
		case 'needed': {
			const names = nameList(e.neededBy, all);
			return `${names} needs it. Set ${names} off first.`;
		}
		default:
			return e.needs.length > 0 ? `Needs ${nameList(e.needs, all)}` : null;
	}
}

// The extensions a switch to on would also set on (by the settled list);
// empty when it can go at once.
export const missingNeeds = (e: Extension, settled: readonly Extension[]): string[] =>
	e.needs.filter((k) => !settled.some((s) => s.key === k && s.on));

export function confirmation(e: Extension, settled: readonly Extension[]) {
	const missing = missingNeeds(e, settled);
	return { title: `Set ${e.name} on`, body: `${e.name} also sets ${nameList(missing, settled)} on`, confirm: 'Set on' };
}
