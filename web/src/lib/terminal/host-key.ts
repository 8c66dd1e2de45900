// The review of a device's changed SSH host key: read the new key with a
// connection test, ask, and accept exactly the fingerprint read.
import type { Result } from '$lib/hub/errors';
import { sameFingerprint } from '$lib/hub/fingerprint';
import type { ConnectionTestResult, HostKey } from '$lib/operations/types';

export type ReviewStep = 'warned' | 'reviewing' | 'reviewed' | 'confirming' | 'accepting' | 'accepted';

export interface Review {
	step: ReviewStep;
	line: string | null;
	key: HostKey | null;
	// The fingerprint of the key the hub still accepts, shown beside the new
	// one; null until read, or when it could not be.
	accepted?: string | null;
}

export const startReview = (): Review => ({ step: 'warned', line: null, key: null });

export const reviewTexts = {
	testFailed: 'Connection test failed. No key read. Review again.',
	noNewKey: 'No new host key reported. Close and reconnect.',
	unreachable: 'Device unreachable. No key read. Review again.',
	accepted: 'New key accepted. Reconnect to open the session.',
	refused: 'The hub did not accept the key. It may have changed again: review it again.'
} as const;

export const reviewTitle = (device: string) => `Host key of ${device} changed`;
export const reviewQuestion = (device: string) => `Trust this fingerprint as the host key of ${device} from now on?`;
export const keyHeading = (algorithm: string) => `New key, SHA-256 fingerprint (${algorithm})`;
export const acceptedHeading = 'Accepted key, SHA-256 fingerprint';

export function tested(answer: Result<ConnectionTestResult>): Review {
	if (!answer.ok) return { step: 'warned', line: reviewTexts.testFailed, key: null };
	const key = answer.data.hostKey;
	if (!key) return { step: 'warned', line: answer.data.reachable ? reviewTexts.noNewKey : reviewTexts.unreachable, key: null };
	return { step: 'reviewed', line: null, key };
}

export function acceptedAnswer(review: Review, answer: Result<HostKey>): Review {
	if (answer.ok && review.key && sameFingerprint(answer.data.fingerprintSha256, review.key.fingerprintSha256)) {
		return { step: 'accepted', line: reviewTexts.accepted, key: review.key };
	}
	return { step: 'warned', line: reviewTexts.refused, key: null };
}
