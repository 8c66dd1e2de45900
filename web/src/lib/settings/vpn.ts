// The words of the VPN section: site states, paths, where a node's key
// stands, why the broker's buttons are off, and the order of the nodes.
import type { BrokerState, KeyState, SiteRouteState, VpnNode, VpnPath } from '$lib/operations/vpn';

export type Dot = 'up' | 'down' | 'warning' | 'unknown';

const dayMs = 86_400_000;

export const siteStateWords: Record<SiteRouteState, { word: string; dot: Dot }> = {
	SERVING: { word: 'Serving', dot: 'up' },
	OFFLINE: { word: 'Router offline', dot: 'down' },
	NO_ROUTER: { word: 'No router', dot: 'unknown' }
};

export function pathWord(path: VpnPath, region: string | null): string {
	switch (path) {
		case 'DIRECT':
			return 'Direct';
		case 'PEER_RELAY':
			return 'Peer relay';
		case 'RELAYED':
			return region ? `Relayed (${region})` : 'Relayed';
		default:
			return 'Not known';
	}
}

export const keyDots: Record<KeyState, Dot> = {
	NEVER: 'up',
	VALID: 'up',
	EXPIRING: 'warning',
	TAGGED_WITH_EXPIRY: 'warning',
	EXPIRED: 'down'
};

// The local date in medium style; "an unknown date" for text that is none.
export function mediumDate(text: string | null, locale?: string): string {
	const at = text === null ? NaN : Date.parse(text);
	if (Number.isNaN(at)) return 'an unknown date';
	return new Date(at).toLocaleDateString(locale, { dateStyle: 'medium' });
}

const days = (n: number) => `${n} ${n === 1 ? 'day' : 'days'}`;

export function keyText(node: Pick<VpnNode, 'keyState' | 'keyExpiry'>, now: number, locale?: string): string {
	if (node.keyState === 'NEVER') return 'Does not expire';
	if (node.keyExpiry === null) return 'Expiry not known';
	const at = Date.parse(node.keyExpiry);
	switch (node.keyState) {
		case 'VALID':
			return `Expires on ${mediumDate(node.keyExpiry, locale)}`;
		case 'EXPIRING':
			return `Expires in ${days(Math.max(1, Math.ceil((at - now) / dayMs)))}`;
		case 'EXPIRED': {
			const passed = Math.floor((now - at) / dayMs);
			return passed < 1 ? 'Expired today' : `Expired ${days(passed)} ago`;
		}
		default:
			return `Tagged but expires on ${mediumDate(node.keyExpiry, locale)}: renew as a tagged node`;
	}
}

export function brokerReason(state: BrokerState): string | null {
	switch (state) {
		case 'NOT_SET':
			return 'Enrolment needs the broker (PELKO_VPN_BROKER).';
		case 'NOT_INSTALLED':
			return 'The broker is not installed on the VPS (vpn.md Section 11).';
		case 'FAILED':
			return 'The hub could not reach the broker. Retry in a minute.';
		default:
			return null;
	}
}

export function readText(readAt: string, now: number): string {
	const at = Date.parse(readAt);
	if (Number.isNaN(at)) return 'Read at an unknown time';
	const span = Math.max(0, now - at);
	const units: [number, string][] = [
		[dayMs, 'day'],
		[3_600_000, 'hour'],
		[60_000, 'minute'],
		[1_000, 'second']
	];
	for (const [size, unit] of units) {
		if (span >= size || unit === 'second') {
			const n = Math.floor(span / size);
			return `Read ${n} ${unit}${n === 1 ? '' : 's'} ago`;
		}
	}
	return 'Read at an unknown time';
}

export const renewable = (node: VpnNode) =>
	node.role === 'CLIENT' && node.tags.length === 0 && (node.keyState === 'EXPIRING' || node.keyState === 'EXPIRED');

const inOrder = (node: VpnNode) => node.keyState === 'NEVER' || node.keyState === 'VALID';

// The hub first; then nodes outside Pelko with keys out of order, other
// nodes outside Pelko, known ones with keys out of order, the rest; ties by
// name.
export function orderedNodes(hub: VpnNode, nodes: readonly VpnNode[]): VpnNode[] {
	const rank = (n: VpnNode) => (n.inPelko ? 2 : 0) + (inOrder(n) ? 1 : 0);
	const rest = [...nodes].sort((a, b) => rank(a) - rank(b) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
	return [hub, ...rest];
}

// "m:ss" of the seconds left.
export function clockText(seconds: number): string {
	const s = Math.max(0, Math.floor(seconds));
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
