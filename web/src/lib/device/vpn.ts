// The device screen's VPN card: the node of the VPN picture that is this
// device, and the facts the card shows of it.

export interface VpnNode {
	name: string;
	address: string | null;
	os: string | null;
	keyExpiry: string | null;
	keyState: string;
	path: string;
	relayRegion: string | null;
	device: { id: string; name: string } | null;
}

export interface VpnPicture {
	hub: VpnNode | null;
	sites: { router: VpnNode | null; waitingRouter: VpnNode | null }[];
	nodes: VpnNode[];
}

// The node whose device is this one, wherever the picture holds it.
export function nodeOfDevice(picture: VpnPicture | null, deviceId: string): VpnNode | null {
	if (!picture) return null;
	const id = deviceId.toLowerCase();
	const all = [picture.hub, ...picture.sites.flatMap((s) => [s.router, s.waitingRouter]), ...picture.nodes];
	return all.find((n) => n?.device?.id.toLowerCase() === id) ?? null;
}

const pathWords: Record<string, string> = { DIRECT: 'Direct', PEER_RELAY: 'Peer relay', RELAYED: 'Relayed', UNKNOWN: 'Not known' };

export function pathText(node: Pick<VpnNode, 'path' | 'relayRegion'>): string {
	if (node.path === 'RELAYED' && node.relayRegion) return `Relayed (${node.relayRegion})`;
	return pathWords[node.path] ?? pathWords.UNKNOWN!;
}

const dayMs = 24 * 60 * 60 * 1000;
const days = (n: number) => `${n} ${n === 1 ? 'day' : 'days'}`;

export function keyText(node: Pick<VpnNode, 'keyState' | 'keyExpiry'>, now: number, date: (at: Date) => string): string {
	if (node.keyState === 'NEVER') return 'Does not expire';
	const expiry = node.keyExpiry === null ? Number.NaN : Date.parse(node.keyExpiry);
	if (Number.isNaN(expiry)) return 'Expiry not known';
	switch (node.keyState) {
		case 'EXPIRING':
			return `Expires in ${days(Math.max(1, Math.ceil((expiry - now) / dayMs)))}`;
		case 'EXPIRED': {
			const ago = Math.floor((now - expiry) / dayMs);
			return ago < 1 ? 'Expired today' : `Expired ${days(ago)} ago`;
		}
		case 'TAGGED_WITH_EXPIRY':
			return `Tagged but expires on ${date(new Date(expiry))}: renew as a tagged node`;
		default:
			return `Expires on ${date(new Date(expiry))}`;
	}
}
