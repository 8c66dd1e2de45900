// A job's four stages and how far it got through them.
import type { BuildJob } from '$lib/operations/builds';

export type Mark = 'done' | 'current' | 'failed' | 'pending' | 'skipped';
export interface Stage {
	name: 'Claim' | 'Build' | 'Upload' | 'Publish';
	mark: Mark;
	detail: string | null;
}

export const markWords: Record<Mark, string> = { done: 'done', current: 'in progress', failed: 'failed', pending: 'not started', skipped: 'not run' };

const names = ['Claim', 'Build', 'Upload', 'Publish'] as const;
const steps: [string, number, string][] = [
	['The checkout', 1, 'checkout'],
	['The gates', 1, 'gates'],
	['The bundle', 1, 'bundle'],
	['The upload', 2, 'upload']
];

const track = (marks: Mark[], details: (string | null)[] = []): Stage[] => names.map((name, i) => ({ name, mark: marks[i]!, detail: details[i] ?? null }));

export function stages(job: BuildJob): Stage[] {
	const upTo = (current: number, detail: string | null = null) =>
		track(
			names.map((_, i) => (i < current ? 'done' : i === current ? 'current' : 'pending')),
			names.map((_, i) => (i === current ? detail : null))
		);
	switch (job.state) {
		case 'QUEUED':
			return upTo(0);
		case 'CLAIMED':
		case 'BUILDING':
			return upTo(1, job.target === 'DARWIN_UNIVERSAL' ? 'checkout, gates, bundle, notarize' : 'checkout, gates, bundle');
		case 'UPLOADING':
			return upTo(2);
		case 'PUBLISHED':
			return track(['done', 'done', 'done', 'done']);
		case 'CANCELLED':
			return track(['skipped', 'skipped', 'skipped', 'skipped']);
		case 'FAILED': {
			const reason = job.failureReason ?? '';
			const step = steps.find(([prefix]) => reason.startsWith(prefix));
			if (step) {
				const [, at, word] = step;
				return track(
					names.map((_, i) => (i < at ? 'done' : i === at ? 'failed' : 'skipped')),
					names.map((_, i) => (i === at ? `the ${word} failed` : null))
				);
			}
			const claimed = job.builderName !== null || job.attempts > 0;
			return track(names.map((_, i) => (i === 0 && claimed ? 'done' : 'skipped')));
		}
		default:
			return upTo(0);
	}
}
