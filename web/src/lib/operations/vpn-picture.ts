// The mesh VPN's picture as a device's screen reads it, and its changes.
import type { HubClient, Requester } from '$lib/hub/client';
import type { VpnPicture } from '$lib/device/vpn';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';

const isPicture = (value: unknown): value is VpnPicture => {
	const p = value as Partial<VpnPicture> | null | undefined;
	return typeof p === 'object' && p !== null && Array.isArray(p.sites) && Array.isArray(p.nodes);
};

export const vpnPicture = (client: Requester) => sendFor(client, 'Vpn', {}, (data) => (isPicture(data.vpn) ? data.vpn : undefined));

export const onVpnChanged = (client: HubClient, observer: TypedObserver<VpnPicture>) =>
	subscribeFor(client, 'VpnChanged', {}, (data) => (isPicture(data.vpnChanged) ? data.vpnChanged : undefined), observer);
