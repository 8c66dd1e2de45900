// Reviewing an RDP certificate that changed: read what the device presents
// now, show it, and accept it when the operator says so.
import type { Result } from '$lib/hub/errors';
import type { ServerCertificate } from '$lib/operations/types';

export type Step = 'reading' | 'failed' | 'unchanged' | 'shown' | 'accepting' | 'accepted';

export interface Review {
	step: Step;
	line: string | null;
	certificate: { fingerprintSha256: string; subject: string | null; notAfter: string | null } | null;
}

export const certificateTexts = {
	title: (device: string) => `Certificate of ${device} changed`,
	warning:
		'Expected after a reinstall or a renewed certificate. Otherwise another machine may be answering in its place and could see your screen and read what you type, passwords included. Accept only if you know why it changed. Until then, the old one stays.',
	heading: 'New certificate, SHA-256 fingerprint',
	testFailed: 'Connection test failed. Certificate not read. Retry.',
	unchanged: 'The device presents the accepted certificate again. Nothing to accept: reconnect.',
	noneReachable: 'No server certificate read. Close and check the device settings.',
	noneUnreachable: 'Device unreachable. Certificate not read. Retry.',
	accepted: 'New certificate accepted. Reconnecting…',
	changedAgain: 'The certificate changed again. This is the one the device presents now.',
	notAccepted: 'The hub did not accept the certificate. Retry or close.',
	notGiven: 'Not given'
} as const;

export const reading = (line: string | null = null): Review => ({ step: 'reading', line, certificate: null });

export interface TestAnswer {
	reachable?: boolean | null;
	message?: string | null;
	serverCertificate?: { fingerprintSha256: string; subject?: string | null; notAfter?: string | null } | null;
	certificateMatched?: boolean | null;
}

// The review after the connection test answered; `line` is a notice that
// stays (the certificate changed again).
export function read(answer: Result<TestAnswer>, line: string | null = null): Review {
	if (!answer.ok) return { step: 'failed', line: certificateTexts.testFailed, certificate: null };
	const test = answer.data;
	if (test.serverCertificate && test.certificateMatched) return { step: 'unchanged', line: certificateTexts.unchanged, certificate: null };
	if (!test.serverCertificate) {
		const message = test.message?.trim() ? test.message : test.reachable ? certificateTexts.noneReachable : certificateTexts.noneUnreachable;
		return { step: 'failed', line: message, certificate: null };
	}
	const c = test.serverCertificate;
	return { step: 'shown', line, certificate: { fingerprintSha256: c.fingerprintSha256, subject: c.subject ?? null, notAfter: c.notAfter ?? null } };
}

export type AcceptOutcome = { next: 'reconnect'; review: Review } | { next: 'read-again'; line: string } | { next: 'stay'; review: Review };

export function accepted(current: Review, answer: Result<ServerCertificate>): AcceptOutcome {
	const fingerprint = current.certificate?.fingerprintSha256;
	if (answer.ok && fingerprint && answer.data.fingerprintSha256 === fingerprint) {
		return { next: 'reconnect', review: { ...current, step: 'accepted', line: certificateTexts.accepted } };
	}
	if (!answer.ok && answer.error.code === 'CONFLICT') return { next: 'read-again', line: certificateTexts.changedAgain };
	return { next: 'stay', review: { ...current, step: 'shown', line: certificateTexts.notAccepted } };
}
