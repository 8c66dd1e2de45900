// The texts of the "Build releases on this computer" row and its list of
// builders, from the store's state.
import { platformText, toolDescriptions } from './commands';
import type { BuilderRow } from './store';
import type { WorkerStatus } from './worker';

export const rowLabel = 'Build releases on this computer';
export const listLabel = 'Builders';

const stepWords = { checkout: 'checking out', gates: 'running the gates', bundle: 'bundling', upload: 'uploading' } as const;

export function statusLine(enrolled: boolean | null, busy: boolean, status: WorkerStatus): string {
	if (busy) return enrolled ? 'Turning off…' : 'Enrolling…';
	if (!enrolled) return 'Off.';
	switch (status.kind) {
		case 'building':
			return `Building ${status.job.version}: ${stepWords[status.step]}.`;
		case 'missing':
			return 'A tool is missing. No builds claimed.';
		case 'starting':
			return 'Starting.';
		case 'unsupported':
			return 'This computer cannot build releases.';
		case 'tools-unknown':
			return 'Tool check failed. Retrying shortly.';
		case 'waiting':
			return 'Waiting for a release.';
		case 'unreachable':
			return 'Hub unreachable. Retrying shortly.';
		case 'refused':
			return 'The hub refused this builder. Turn building off, then on.';
		case 'stopped':
			return 'Off.';
	}
}

// The platform line: empty before the check answers.
export function platformLine(check: { os: string; arch: string } | 'failed' | null): string {
	if (check === null) return '';
	if (check === 'failed') return 'Platform not detected.';
	return platformText(check.os, check.arch);
}

export const missingItems = (tools: readonly string[]) => tools.map((t) => toolDescriptions[t] ?? t);

// The tools the row lists as missing: the worker's, else the tool check's.
export function missingTools(status: WorkerStatus, check: { missing: readonly string[] } | 'failed' | null): readonly string[] {
	if (status.kind === 'missing') return status.tools;
	if (check !== null && check !== 'failed') return check.missing;
	return [];
}

// Presses are refused while the store is busy or does not know yet.
export const switchable = (enrolled: boolean | null, busy: boolean) => !busy && enrolled !== null;

export function builderHint(row: BuilderRow): string {
	return `${platformText(row.platform.os, row.platform.arch)}, ${row.online ? 'online' : 'offline'}`;
}

export const revokeName = (row: BuilderRow) => `Revoke ${row.name}`;
export const listTexts = {
	empty: 'No builders.',
	notLoaded: 'Builders did not load.',
	notRevoked: 'The hub could not revoke that builder.'
} as const;
