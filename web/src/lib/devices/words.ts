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

export function checkMessage(message: string): string {
	const text = message.trim();
	if (!text.startsWith(icmpSocketFailure)) return text;
	return `${/[.!?]$/.test(text) ? text : `${text}.`} ${icmpSocketFix}`;
}
