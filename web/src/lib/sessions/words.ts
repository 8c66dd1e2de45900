// What a session says about itself: the copy-and-paste policy, why it
// ended, why it did not start, and how far its start got.
import type { ApiError } from '$lib/hub/errors';
import type { SessionProtocol } from './tabs';
import type { TunnelFailure } from './tunnel';

export interface ClipboardPolicy {
	read: boolean;
	copy: boolean;
	paste: boolean;
}

export const unreadPolicy: ClipboardPolicy = { read: false, copy: false, paste: false };

export function policyNotice(p: ClipboardPolicy): string | null {
	if (!p.read) return 'Copy and paste are off: the hub did not answer.';
	if (p.copy && p.paste) return null;
	if (p.copy) return 'Paste to the device is off.';
	if (p.paste) return 'Copy from the device is off.';
	return 'Copy and paste are off for this device.';
}

// The state shown on the keys menu's Paste entry, none when it is usable.
export function pasteEntryState(p: ClipboardPolicy): string | null {
	if (!p.read) return 'Off: the hub did not answer';
	return p.paste ? null : 'Off for this device';
}

export const endReasons = [
	'OPERATOR',
	'REMOTE_CLOSED',
	'GATEWAY_ERROR',
	'AUTH_FAILED',
	'HOST_KEY_MISMATCH',
	'SERVER_CERTIFICATE_MISMATCH',
	'PROTOCOL_ERROR',
	'TIMEOUT',
	'HUB_SHUTDOWN'
] as const;
export type EndReason = (typeof endReasons)[number];

export const isEndReason = (value: unknown): value is EndReason => typeof value === 'string' && (endReasons as readonly string[]).includes(value);

export interface TunnelEnd {
	opened: boolean;
	closeCode: number | null;
	hubReason: string | null; // sent in the stream
	gatewayError?: number | null; // a remote-desktop gateway's status
}

export function localEndReason(end: TunnelEnd): string | null {
	if (end.hubReason) return end.hubReason;
	if (!end.opened) return null;
	const byCode: Record<number, EndReason> = {
		4001: 'HOST_KEY_MISMATCH',
		4003: 'SERVER_CERTIFICATE_MISMATCH',
		4002: 'TIMEOUT',
		1001: 'HUB_SHUTDOWN',
		1002: 'PROTOCOL_ERROR'
	};
	if (end.closeCode !== null && byCode[end.closeCode]) return byCode[end.closeCode]!;
	if (end.gatewayError !== undefined && end.gatewayError !== null) {
		return end.gatewayError === 769 || end.gatewayError === 771 ? 'AUTH_FAILED' : 'GATEWAY_ERROR';
	}
	if (end.closeCode === 1011) return 'GATEWAY_ERROR';
	if (end.closeCode === 1000 || end.closeCode === 1005) return 'REMOTE_CLOSED';
	return null;
}

const reasonTexts: Record<EndReason, string> = {
	OPERATOR: 'You ended the session.',
	REMOTE_CLOSED: 'The device closed the session.',
	GATEWAY_ERROR: 'The hub lost the connection to the device.',
	AUTH_FAILED: 'The device refused the sign-in, or no credential is stored.',
	HOST_KEY_MISMATCH: "The device's host key changed. Not connected.",
	SERVER_CERTIFICATE_MISMATCH: "The device's RDP certificate changed. Not connected.",
	PROTOCOL_ERROR: 'The hub closed the session: the app sent something it does not accept.',
	TIMEOUT: 'Timed out: the hub heard nothing from Pelko.',
	HUB_SHUTDOWN: 'The hub shut down.'
};

export const reasonText = (reason: string) =>
	isEndReason(reason) ? reasonTexts[reason] : 'The session ended for a reason this version does not know.';

export function endText(reason: string | null, opened: boolean): string {
	if (opened) return reason ? reasonText(reason) : 'Connection to the hub lost.';
	return reason ? `Could not open the session. ${reasonText(reason)}` : 'Could not open the session.';
}

export type StartError = { kind: 'hub'; error: ApiError } | { kind: 'tunnel'; error: TunnelFailure };

export function startFailureText(failure: StartError, protocol: SessionProtocol): string {
	if (failure.kind === 'tunnel') return `Could not open the session. ${failure.error.message}`;
	switch (failure.error.code) {
		case 'CONFLICT':
			if (protocol === 'SSH') return 'Could not open the session. No accepted host key: run the connection test first.';
			if (protocol === 'RDP') return 'Could not open the session. RDP certificate not accepted yet: run the connection test first.';
			return 'Could not open the session. The hub refused it: check the VNC settings, then run the connection test.';
		case 'NOT_FOUND':
			return 'Could not open the session. The device no longer exists.';
		case 'FORBIDDEN':
			return 'Could not open the session. The hub does not allow it.';
		case 'UNAUTHENTICATED':
			return 'Could not open the session. Sign in to the hub again.';
		case 'unreachable':
			return 'Could not open the session. The hub did not answer.';
		default:
			return 'Could not open the session.';
	}
}

export type StepState = 'done' | 'in progress' | 'stopped' | 'waiting';
export interface ProgressStep {
	name: string;
	state: StepState;
}

export interface Progress {
	ticket: boolean;
	tunnelOpened: boolean;
	connected: boolean;
	stopped: boolean;
	wakeSent: boolean;
}

export function progressSteps(p: Progress, deviceName: string): ProgressStep[] {
	const done = [p.ticket, p.tunnelOpened, p.connected, p.connected];
	const names = ['Request', 'Gateway', 'Device', 'Ready'];
	const first = done.indexOf(false);
	const steps: ProgressStep[] = names.map((name, i) => ({
		name,
		state: done[i] ? 'done' : i === first ? (p.stopped ? 'stopped' : 'in progress') : 'waiting'
	}));
	if (p.wakeSent) steps.splice(1, 0, { name: `Waking ${deviceName}`, state: p.tunnelOpened ? 'done' : p.stopped ? 'stopped' : 'in progress' });
	return steps;
}
