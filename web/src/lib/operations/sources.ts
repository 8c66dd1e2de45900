// The hub's sources of records (GitHub App installations today) and the
// guided GitHub connect attempt.
import type { HubClient, Requester } from '$lib/hub/client';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';

export type SourceHealth = 'OK' | 'STARTING' | 'STALLED' | 'NEVER_SYNCED' | 'NEEDS_RECONNECT' | 'PAUSED';
export type PausedBy = 'OPERATOR' | 'EXTENSION_OFF';
export type RunTrigger = 'CONNECT' | 'SCHEDULE' | 'MANUAL';
export type RunOutcome = 'OK' | 'FAILED' | 'STOPPED';

export interface SyncRun {
	id: string;
	trigger: RunTrigger;
	startedAt: string;
	endedAt: string | null;
	outcome: RunOutcome | null;
	inserted: number;
	changed: number;
	unchanged: number;
	removed: number;
	error: string | null;
}

export interface SourceAccount {
	id: string;
	sourceKey: string;
	label: string;
	instanceKey: string;
	health: SourceHealth;
	pausedBy: PausedBy | null;
	lastSyncAt: string | null;
	lastError: string | null;
	syncing: boolean;
	runs: SyncRun[];
}

export interface Source {
	key: string;
	name: string;
	accounts: SourceAccount[];
}

export interface GithubAppInput {
	label: string;
	appId: string;
	installationId: string;
	privateKey: string;
}

export type ConnectPhase = 'WAITING_FOR_BROWSER' | 'AT_GITHUB' | 'APP_CREATED' | 'CONNECTED' | 'FAILED' | 'CANCELLED';

export interface ConnectAttempt {
	id: string;
	phase: ConnectPhase;
	startedBy: string;
	expiresAt: string;
	pageUrl: string | null;
	appSlug: string | null;
	ownerLogin: string | null;
	installUrl: string | null;
	appSettingsUrl: string | null;
	failure: string | null;
	message: string | null;
	account: { health: SourceHealth; pausedBy: PausedBy | null } | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

const isRun = (v: unknown): v is SyncRun => isObject(v) && typeof v.id === 'string' && typeof v.trigger === 'string' && typeof v.startedAt === 'string';

export const isAccount = (v: unknown): v is SourceAccount =>
	isObject(v) &&
	typeof v.id === 'string' &&
	typeof v.sourceKey === 'string' &&
	typeof v.label === 'string' &&
	typeof v.health === 'string' &&
	typeof v.syncing === 'boolean' &&
	Array.isArray(v.runs) &&
	v.runs.every(isRun);

const isSource = (v: unknown): v is Source =>
	isObject(v) && typeof v.key === 'string' && typeof v.name === 'string' && Array.isArray(v.accounts) && v.accounts.every(isAccount);

// An attempt, or null for none; undefined when the answer has another shape.
function attemptOf(v: unknown): ConnectAttempt | null | undefined {
	if (v === null) return null;
	if (!isObject(v) || typeof v.id !== 'string' || typeof v.phase !== 'string' || typeof v.startedBy !== 'string') return undefined;
	return v as unknown as ConnectAttempt;
}

const accountOf = (v: unknown) => (isAccount(v) ? v : undefined);

export const listSources = (client: Requester) =>
	sendFor(client, 'Sources', {}, (data) => (Array.isArray(data.sources) && data.sources.every(isSource) ? (data.sources as Source[]) : undefined));

export const connectGithubApp = (client: Requester, input: GithubAppInput) =>
	sendFor(client, 'ConnectGithubApp', { input }, (data) => accountOf(data.connectGithubApp));

export const syncSourceAccount = (client: Requester, id: string) => sendFor(client, 'SyncSourceAccount', { id }, (data) => accountOf(data.syncSourceAccount));

export const setSourceAccountPaused = (client: Requester, id: string, paused: boolean) =>
	sendFor(client, 'SetSourceAccountPaused', { id, paused }, (data) => accountOf(data.setSourceAccountPaused));

// The hub answers the removed account's id.
export const removeSourceAccount = (client: Requester, id: string, deleteRecords: boolean) =>
	sendFor(client, 'RemoveSourceAccount', { id, deleteRecords }, (data) =>
		typeof data.removeSourceAccount === 'string' || data.removeSourceAccount === true ? true : undefined
	);

export const watchSourceAccounts = (client: HubClient, observer: TypedObserver<SourceAccount>) =>
	subscribeFor(client, 'SourceAccountChanged', {}, (data) => accountOf(data.sourceAccountChanged), observer);

export const readGithubConnect = (client: Requester) => sendFor(client, 'GithubConnect', {}, (data) => attemptOf(data.githubConnect));

export const startGithubConnect = (client: Requester) =>
	sendFor(client, 'StartGithubConnect', { input: {} }, (data) => {
		const attempt = attemptOf(data.startGithubConnect);
		return attempt === null ? undefined : attempt;
	});

export const openGithubConnect = (client: Requester, id: string) =>
	sendFor(client, 'OpenGithubConnect', { id }, (data) => {
		const link = data.openGithubConnect as { url?: unknown } | null | undefined;
		return isObject(link) && typeof link.url === 'string' ? link.url : undefined;
	});

export const cancelGithubConnect = (client: Requester, id: string) =>
	sendFor(client, 'CancelGithubConnect', { id }, (data) => {
		const attempt = attemptOf(data.cancelGithubConnect);
		return attempt === null ? undefined : attempt;
	});

export const watchGithubConnect = (client: HubClient, observer: TypedObserver<ConnectAttempt>) =>
	subscribeFor(
		client,
		'GithubConnectChanged',
		{},
		(data) => {
			const attempt = attemptOf(data.githubConnectChanged);
			return attempt === null ? undefined : attempt;
		},
		observer
	);
