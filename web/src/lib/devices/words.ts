// How device statuses read and rank.
import type { DeviceStatus } from '$lib/operations/types';

export const statuses: DeviceStatus[] = ['UP', 'DOWN', 'DEGRADED', 'MAINTENANCE', 'UNKNOWN'];

export const statusWords: Record<DeviceStatus, { title: string; word: string }> = {
	UP: { title: 'Up', word: 'up' },
	DOWN: { title: 'Down', word: 'down' },
	DEGRADED: { title: 'Degraded', word: 'degraded' },
	MAINTENANCE: { title: 'Maintenance', word: 'in maintenance' },
	UNKNOWN: { title: 'Unknown', word: 'unknown' }
};

// Problems first.
export const statusRank: Record<DeviceStatus, number> = { DOWN: 0, DEGRADED: 1, UNKNOWN: 2, MAINTENANCE: 3, UP: 4 };

export const accessWarningLines: Record<string, string> = {
	IGNORED_CERTIFICATE: 'The certificate is ignored: an impostor would not be detected.',
	RDP_SECURITY: 'Standard RDP security is weak: the sign-in is poorly protected.',
	UNENCRYPTED_VNC: 'VNC is not encrypted. Use it only over the VPN.'
};

// A probe failure that is the hub's own, not the device's: the message says
// how to mend the hub.
const icmpSocketFailure = 'the ICMP socket is unavailable';
export const icmpSocketFix =
	'This hub may not open ICMP sockets: allow its group with sysctl -w net.ipv4.ping_group_range="0 2147483647" on the hub, and put the same line in /etc/sysctl.d/.';

// Failures of the hub itself, which leave a check's result undecided however
// many retries it has.
const undecidedFailures = [icmpSocketFailure, 'Tailscale ping needs the LocalAPI proxy'];

// What a heartbeat's status reads as. A failure still within the check's
// retries is stored as unknown with the failure's message, while the check
// keeps its status until the retries are spent: that one is a retry.
export function heartbeatTitle(beat: { status: DeviceStatus; message?: string | null }, retries: number): string {
	const message = (beat.message ?? '').trim();
	const retry = beat.status === 'UNKNOWN' && retries > 0 && message !== '' && !undecidedFailures.some((f) => message.startsWith(f));
	return retry ? 'Retrying' : statusWords[beat.status].title;
}

export function checkMessage(message: string): string {
	const text = message.trim();
	if (!text.startsWith(icmpSocketFailure)) return text;
	return `${/[.!?]$/.test(text) ? text : `${text}.`} ${icmpSocketFix}`;
}
