// Sessions, their tickets and file tickets, and the live sessions list.
import type { HubClient, Requester } from '$lib/hub/client';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';
import type { PageInfo } from './types';

const present = <T>(value: unknown): T | undefined => (value === undefined || value === null ? undefined : (value as T));

export interface SessionTicket {
	sessionId: string;
	token: string;
	tunnelPath: string;
	expiresAt: string;
	wakeSent: boolean;
}

export interface FilesTicket {
	sessionId: string;
	token: string;
	tunnelPath: string;
	expiresAt: string;
}

export interface SessionRecord {
	id: string;
	deviceId: string;
	deviceName: string;
	protocol: string;
	operatorName?: string | null;
	startedAt: string;
	endedAt: string | null;
	endReason: string | null;
	clientAddr?: string | null;
}

export interface SessionsPage {
	pageInfo: PageInfo;
	edges: { node: SessionRecord }[];
}

export const startSession = (client: Requester, input: object) =>
	sendFor(client, 'StartSession', { input }, (data) => present<SessionTicket>(data.startSession));

export const endSession = (client: Requester, id: string) =>
	sendFor(client, 'EndSession', { id }, (data) => present<SessionRecord>(data.endSession));

export const deviceTransfer = (client: Requester, id: string) =>
	sendFor(client, 'DeviceTransfer', { id }, (data) => present<{ copy: boolean; paste: boolean }>((data.device as { transfer?: unknown } | null)?.transfer));

export const openFiles = (client: Requester, sessionId: string) =>
	sendFor(client, 'OpenFiles', { sessionId }, (data) => present<FilesTicket>(data.openFiles));

export const liveSessionsLimit = 200;
export const liveSessions = (client: Requester) =>
	sendFor(client, 'LiveSessions', { first: liveSessionsLimit }, (data) => present<SessionsPage>(data.sessions));

export const historyPageSize = 50;
export const deviceSessions = (client: Requester, deviceId: string, after: string | null) =>
	sendFor(client, 'DeviceSessions', after === null ? { deviceId, first: historyPageSize } : { deviceId, first: historyPageSize, after }, (data) =>
		present<SessionsPage>(data.sessions)
	);

export const onSessionChanged = (client: HubClient, observer: TypedObserver<SessionRecord>) =>
	subscribeFor(client, 'LiveSessionChanged', {}, (data) => present<SessionRecord>((data.sessionChanged as { session?: unknown } | null)?.session), observer);
