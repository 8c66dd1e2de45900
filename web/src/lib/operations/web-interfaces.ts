// The changes to a device's web interfaces and to the hub's suggestions of them.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';
import type { WebInterface } from './types';

export type OpenIn = 'PELKO_TAB' | 'SYSTEM_BROWSER';

export interface WebInterfaceInput {
	label?: string;
	url: string;
	openIn: OpenIn;
}

const isInterface = (value: unknown): value is WebInterface => {
	const w = value as Partial<WebInterface> | null;
	return typeof w === 'object' && w !== null && typeof w.id === 'string' && typeof w.url === 'string' && typeof w.label === 'string';
};
const made = (root: string) => (data: Record<string, unknown>) => (isInterface(data[root]) ? data[root] : undefined);
// The hub answers a removal with the id; any answer that is there counts.
const done = (root: string) => (data: Record<string, unknown>) => (data[root] === undefined || data[root] === null ? undefined : true);

export const createWebInterface = (client: Requester, deviceId: string, input: WebInterfaceInput) =>
	sendFor(client, 'CreateWebInterface', { deviceId, input }, made('createWebInterface'));

export const updateWebInterface = (client: Requester, id: string, input: WebInterfaceInput) =>
	sendFor(client, 'UpdateWebInterface', { id, input }, made('updateWebInterface'));

export const deleteWebInterface = (client: Requester, id: string) => sendFor(client, 'DeleteWebInterface', { id }, done('deleteWebInterface'));

export const acceptWebInterfaceSuggestion = (client: Requester, checkId: string) =>
	sendFor(client, 'AcceptWebInterfaceSuggestion', { checkId }, made('acceptWebInterfaceSuggestion'));

export const dismissWebInterfaceSuggestion = (client: Requester, checkId: string) =>
	sendFor(client, 'DismissWebInterfaceSuggestion', { checkId }, done('dismissWebInterfaceSuggestion'));

export interface PinnedCertificate {
	id: string;
	pinnedFingerprintSha256: string | null;
	pinnedAt: string | null;
}

const pinned = (data: Record<string, unknown>) => {
	const p = data.acceptWebCertificate as Partial<PinnedCertificate> | null | undefined;
	return typeof p === 'object' && p !== null && typeof p.id === 'string' ? (p as PinnedCertificate) : undefined;
};

export const acceptWebCertificate = (client: Requester, id: string, fingerprintSha256: string) =>
	sendFor(client, 'AcceptWebCertificate', { id, fingerprintSha256 }, pinned);
