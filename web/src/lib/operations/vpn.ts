// The mesh VPN's picture and the changes made through the hub's broker.
import type { HubClient, Requester } from '$lib/hub/client';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';

export type VpnRole = 'HUB' | 'ROUTER' | 'AGENT' | 'CLIENT' | 'OTHER';
export type KeyState = 'NEVER' | 'VALID' | 'EXPIRING' | 'EXPIRED' | 'TAGGED_WITH_EXPIRY';
export type VpnPath = 'DIRECT' | 'PEER_RELAY' | 'RELAYED' | 'UNKNOWN';
export type SiteRouteState = 'SERVING' | 'OFFLINE' | 'NO_ROUTER';
export type BrokerState = 'NOT_SET' | 'NOT_INSTALLED' | 'READY' | 'FAILED';

export interface VpnNode {
	name: string;
	address: string;
	os: string;
	role: VpnRole;
	tags: string[];
	routes: string[];
	waitingRoutes: string[];
	online: boolean;
	lastSeen: string | null;
	keyExpiry: string | null;
	keyState: KeyState;
	path: VpnPath;
	relayRegion: string | null;
	inPelko: boolean;
	device: { id: string; name: string } | null;
}

export interface SitePath {
	site: { id: string; name: string; subnet: string };
	router: VpnNode | null;
	state: SiteRouteState;
	path: VpnPath;
	relayRegion: string | null;
	hasPingCheck: boolean;
	waitingRouter: VpnNode | null;
}

export interface VpnPicture {
	readAt: string;
	fresh: boolean;
	hub: VpnNode;
	sites: SitePath[];
	nodes: VpnNode[];
	broker: BrokerState;
}

export interface VpnKey {
	key: string;
	expiresAt: string;
	steps: string[];
}

export interface VpnRegistration {
	name: string;
	address: string;
	keyExpiry: string | null;
}

const isNode = (v: unknown): v is VpnNode => {
	const n = v as Partial<VpnNode> | null;
	return typeof n === 'object' && n !== null && typeof n.name === 'string' && typeof n.address === 'string' && typeof n.keyState === 'string';
};

const isPicture = (v: unknown): v is VpnPicture => {
	const p = v as Partial<VpnPicture> | null;
	return (
		typeof p === 'object' &&
		p !== null &&
		typeof p.readAt === 'string' &&
		isNode(p.hub) &&
		Array.isArray(p.sites) &&
		Array.isArray(p.nodes) &&
		p.nodes.every(isNode) &&
		typeof p.broker === 'string'
	);
};

const isKey = (v: unknown): v is VpnKey => {
	const k = v as Partial<VpnKey> | null;
	return typeof k === 'object' && k !== null && typeof k.key === 'string' && typeof k.expiresAt === 'string' && Array.isArray(k.steps);
};

const isRegistration = (v: unknown): v is VpnRegistration => {
	const r = v as Partial<VpnRegistration> | null;
	return typeof r === 'object' && r !== null && typeof r.name === 'string' && typeof r.address === 'string';
};

// The picture, or null when the hub has none.
export const readVpn = (client: Requester) =>
	sendFor(client, 'Vpn', {}, (data) => (data.vpn === null ? null : isPicture(data.vpn) ? data.vpn : undefined));

export const followVpn = (client: HubClient, observer: TypedObserver<VpnPicture>) =>
	subscribeFor(client, 'VpnChanged', {}, (data) => (isPicture(data.vpnChanged) ? data.vpnChanged : undefined), observer);

export const createVpnInvite = (client: Requester) =>
	sendFor(client, 'CreateVpnInvite', {}, (data) => (isKey(data.createVpnInvite) ? data.createVpnInvite : undefined));

export const createRouterKey = (client: Requester, siteId: string) =>
	sendFor(client, 'CreateRouterKey', { siteId }, (data) => (isKey(data.createRouterKey) ? data.createRouterKey : undefined));

export const registerVpnNode = (client: Requester, authId: string) =>
	sendFor(client, 'RegisterVpnNode', { authId }, (data) => (isRegistration(data.registerVpnNode) ? data.registerVpnNode : undefined));

export const renewVpnKey = (client: Requester, name: string) =>
	sendFor(client, 'RenewVpnKey', { name }, (data) => (isRegistration(data.renewVpnKey) ? data.renewVpnKey : undefined));

export const approveSiteRoute = (client: Requester, siteId: string) =>
	sendFor(client, 'ApproveSiteRoute', { siteId }, (data) => (typeof data.approveSiteRoute === 'boolean' ? data.approveSiteRoute : undefined));

// The address of the mesh's coordination server, as this computer's VPN
// client must name it to count as on the hub's mesh.
export const vpnLoginServer = (client: Requester) =>
	sendFor(client, 'VpnLoginServer', {}, (data) => (typeof data.vpnLoginServer === 'string' ? data.vpnLoginServer : undefined));
