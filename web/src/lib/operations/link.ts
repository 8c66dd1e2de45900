// The devices on the hub's device link, invites for new ones and revoking.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';

export type LinkPath = 'DIRECT' | 'RELAYED' | 'NONE';

export interface LinkDevice {
	key: string;
	fingerprint: string;
	name: string;
	address: string;
	path: LinkPath;
	relay: string | null;
	expiresAt: string | null;
	streams: number;
}

// What started the hub, which decides how its link is given another relay;
// null for a hub started some other way.
export type HubStart = 'LOCAL_HUB' | 'MAKE_RUN';

export interface LinkInvite {
	invite: string;
	expiresAt: string;
	startedBy: HubStart | null;
	// What to type on the hub's computer for a relay others reach, HOST:PORT
	// standing for it, as what started the hub says; null when it names none.
	relayCommand: string | null;
}

const hubStarts: readonly unknown[] = ['LOCAL_HUB', 'MAKE_RUN'];

const isDevice = (value: unknown): value is LinkDevice => {
	const d = value as Partial<LinkDevice> | null;
	return (
		typeof d === 'object' &&
		d !== null &&
		typeof d.key === 'string' &&
		typeof d.name === 'string' &&
		typeof d.fingerprint === 'string' &&
		typeof d.path === 'string' &&
		(d.expiresAt === null || typeof d.expiresAt === 'string')
	);
};

export const listLinkDevices = (client: Requester) =>
	sendFor(client, 'LinkDevices', {}, (data) =>
		Array.isArray(data.linkDevices) && data.linkDevices.every(isDevice) ? (data.linkDevices as LinkDevice[]) : undefined
	);

export const createLinkInvite = (client: Requester, name: string) =>
	sendFor(client, 'CreateLinkInvite', { name }, (data) => {
		const made = data.createLinkInvite as Partial<LinkInvite> | null | undefined;
		if (!made || typeof made.invite !== 'string' || typeof made.expiresAt !== 'string') return undefined;
		return {
			invite: made.invite,
			expiresAt: made.expiresAt,
			startedBy: hubStarts.includes(made.startedBy) ? (made.startedBy as HubStart) : null,
			relayCommand: typeof made.relayCommand === 'string' && made.relayCommand !== '' ? made.relayCommand : null
		};
	});

export const revokeLinkDevice = (client: Requester, key: string) =>
	sendFor(client, 'RevokeLinkDevice', { key }, (data) => (typeof data.revokeLinkDevice === 'number' ? data.revokeLinkDevice : undefined));
