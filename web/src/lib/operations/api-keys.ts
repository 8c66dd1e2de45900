// The operator's API keys.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';

export type KeyScope = 'READ' | 'WRITE';
export type MadeFor = 'USER' | 'AGENT';

export interface ApiKey {
	id: string;
	name: string;
	scope: KeyScope;
	madeFor: MadeFor;
	prefix: string;
	expiresAt: string;
	createdAt: string;
	lastUsedAt: string | null;
}

export interface ApiKeyInput {
	name: string;
	scope: KeyScope;
	madeFor: MadeFor;
	expiresAt: string;
}

const isKey = (value: unknown): value is ApiKey => {
	const k = value as Partial<ApiKey> | null;
	return typeof k === 'object' && k !== null && typeof k.id === 'string' && typeof k.name === 'string' && typeof k.expiresAt === 'string';
};

export const listApiKeys = (client: Requester) =>
	sendFor(client, 'ApiKeys', {}, (data) =>
		Array.isArray(data.apiKeys) && data.apiKeys.every(isKey) ? (data.apiKeys as ApiKey[]) : undefined
	);

export const createApiKey = (client: Requester, input: ApiKeyInput) =>
	sendFor(client, 'CreateApiKey', { input }, (data) => {
		const made = data.createApiKey as { key?: unknown; secret?: unknown } | null | undefined;
		return made && isKey(made.key) && typeof made.secret === 'string' ? { key: made.key, secret: made.secret } : undefined;
	});

export const revokeApiKey = (client: Requester, id: string) =>
	sendFor(client, 'RevokeApiKey', { id }, (data) => (data.revokeApiKey !== undefined && data.revokeApiKey !== null ? true : undefined));
