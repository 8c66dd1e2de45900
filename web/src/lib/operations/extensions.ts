// The hub's extensions.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';
import type { Extension } from './types';

export const listExtensions = (client: Requester) =>
	sendFor(client, 'Extensions', {}, (data) => (Array.isArray(data.extensions) ? (data.extensions as Extension[]) : undefined));

export const setExtension = (client: Requester, key: string, on: boolean) =>
	sendFor(client, 'SetExtension', { key, on }, (data) =>
		Array.isArray(data.setExtension) ? (data.setExtension as Extension[]) : undefined
	);
