// The new release form's rules.
import type { Builder, BuildTarget } from '$lib/operations/builds';
import { canBuild, targetOrder } from './words';

const number = '(?:0|[1-9][0-9]{0,8})';
const versionPattern = new RegExp(`^${number}\\.${number}\\.${number}$`);
const commitPattern = /^[0-9a-f]{40}$/;

export interface ReleaseForm {
	version: string;
	commit: string;
	targets: ReadonlySet<BuildTarget>;
}

export interface ReleaseCheck {
	problems: { version?: string; commit?: string; targets?: string };
	release: { version: string; commit: string; targets: BuildTarget[] } | null;
}

export function checkRelease(form: ReleaseForm): ReleaseCheck {
	const version = form.version.trim();
	const commit = form.commit.trim().toLowerCase();
	const targets = targetOrder.filter((t) => form.targets.has(t));
	const problems: ReleaseCheck['problems'] = {};
	if (!versionPattern.test(version)) problems.version = 'A version is three numbers with dots between, such as 0.1.12.';
	if (!commitPattern.test(commit)) problems.commit = 'A commit is 40 hex digits.';
	if (targets.length === 0) problems.targets = 'Select at least one target.';
	return { problems, release: Object.keys(problems).length === 0 ? { version, commit, targets } : null };
}

// The problems a submit found that the fields still have, in their words
// now: a field put right loses its problem at once.
export function standingProblems(found: ReleaseCheck['problems'], now: ReleaseCheck['problems']): ReleaseCheck['problems'] {
	const out: ReleaseCheck['problems'] = {};
	for (const key of ['version', 'commit', 'targets'] as const) if (found[key] && now[key]) out[key] = now[key];
	return out;
}

// The targets ticked at first: those an enrolled builder can build.
export const enrolledTargets = (builders: Builder[] | null): BuildTarget[] => targetOrder.filter((t) => (builders ?? []).some((b) => canBuild(b, t)));

// The hub's refusal: its field messages for a validation with fields, else
// its message.
export function refusalText(error: { code: string; message: string; fields?: { message: string }[] }): string {
	if (error.code === 'VALIDATION' && error.fields && error.fields.length > 0) return error.fields.map((f) => f.message).join(' ');
	return error.message;
}
