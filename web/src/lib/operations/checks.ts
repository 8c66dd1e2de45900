// The check reads of a device's own screen, and the values new checks start with.
import type { Requester } from '$lib/hub/client';
import { ok, type Result } from '$lib/hub/errors';
import type { DeviceCheck } from '$lib/device/checks';
import type { Check } from '$lib/checks/form';
import { noChoices, type Channel, type Choices } from '$lib/checks/channels';
import type { Heartbeat } from './types';
import { sendFor } from './catalogue';

// A device's checks, or null when the hub has no such device.
export const deviceChecks = (client: Requester, deviceId: string) =>
	sendFor(client, 'DeviceChecks', { deviceId }, (data) => {
		const device = data.device as { checks?: unknown } | null | undefined;
		if (device === null) return { none: true as const };
		return Array.isArray(device?.checks) ? { checks: device.checks as DeviceCheck[] } : undefined;
	}).then((answer): Result<DeviceCheck[] | null> => (answer.ok ? ok('none' in answer.data ? null : answer.data.checks) : answer));

export interface CheckDefaults {
	intervalSeconds: number;
	retries: number;
	retryIntervalSeconds: number;
	degradedThresholdMs: number;
}

const isDefaults = (value: unknown): value is CheckDefaults => {
	const d = value as Partial<CheckDefaults> | null;
	return (
		typeof d === 'object' &&
		d !== null &&
		[d.intervalSeconds, d.retries, d.retryIntervalSeconds, d.degradedThresholdMs].every((n) => typeof n === 'number')
	);
};

// The values new checks start with.
export const checkDefaults = (client: Requester) =>
	sendFor(client, 'CheckDefaults', {}, (data) => (isDefaults(data.checkDefaults) ? data.checkDefaults : undefined));

export const setCheckDefaults = (client: Requester, input: CheckDefaults) =>
	sendFor(client, 'SetCheckDefaults', { input }, (data) => (isDefaults(data.setCheckDefaults) ? data.setCheckDefaults : undefined));

// The check editor's changes; each answers the check as stored.
const isCheck = (value: unknown): value is Check => {
	const c = value as Partial<Check> | null;
	return typeof c === 'object' && c !== null && typeof c.id === 'string' && typeof c.name === 'string' && typeof c.type === 'string';
};
const stored = (root: string) => (data: Record<string, unknown>) => (isCheck(data[root]) ? data[root] : undefined);

export const createCheck = (client: Requester, input: object) => sendFor(client, 'CreateCheck', { input }, stored('createCheck'));
export const updateCheck = (client: Requester, id: string, input: object) => sendFor(client, 'UpdateCheck', { id, input }, stored('updateCheck'));
export const setCheckPaused = (client: Requester, id: string, paused: boolean) => sendFor(client, 'SetCheckPaused', { id, paused }, stored('setCheckPaused'));
// The hub answers a deletion with the id; any answer that is there counts.
export const deleteCheck = (client: Requester, id: string) =>
	sendFor(client, 'DeleteCheck', { id }, (data) => (data.deleteCheck === undefined || data.deleteCheck === null ? undefined : true));

export interface HeartbeatsPage {
	pageInfo: { hasNextPage: boolean; endCursor: string | null };
	edges: { node: Heartbeat }[];
}

export const heartbeatsPageSize = 100;

// One page of a check's heartbeats, newest first; null when the check is gone.
export const checkHeartbeats = (client: Requester, id: string, after: string | null) =>
	sendFor(client, 'CheckHeartbeats', { id, first: heartbeatsPageSize, ...(after === null ? {} : { after }) }, (data) => {
		const check = data.check as { heartbeats?: HeartbeatsPage } | null | undefined;
		if (check === null) return { pageInfo: { hasNextPage: false, endCursor: null }, edges: [] };
		return check && Array.isArray(check.heartbeats?.edges) ? check.heartbeats : undefined;
	});

// The channels a check may alert, and a check's own choices.
const isChannel = (value: unknown): value is Channel => {
	const c = value as Partial<Channel> | null;
	return typeof c === 'object' && c !== null && typeof c.id === 'string' && typeof c.name === 'string' && typeof c.kind === 'string';
};
export const notificationChannels = (client: Requester) =>
	sendFor(client, 'NotificationChannels', {}, (data) =>
		Array.isArray(data.notificationChannels) && data.notificationChannels.every(isChannel)
			? data.notificationChannels.map((c: Channel) => ({ id: c.id, name: c.name, kind: c.kind, onByDefault: c.onByDefault === true }))
			: undefined
	);

const choicesOf = (value: unknown): Choices | undefined => {
	const n = value as { channels?: unknown; resendEveryBeats?: unknown } | null | undefined;
	if (!n || !Array.isArray(n.channels) || typeof n.resendEveryBeats !== 'number') return undefined;
	const ids = n.channels.map((c: { id?: unknown }) => c?.id);
	return ids.every((id) => typeof id === 'string') ? { channelIds: ids as string[], resendEveryBeats: n.resendEveryBeats } : undefined;
};

// A check's choices; those of no choice at all when the check is gone.
export const checkNotifications = (client: Requester, id: string) =>
	sendFor(client, 'CheckNotifications', { id }, (data) => {
		const check = data.check as { notifications?: unknown } | null | undefined;
		return check === null ? noChoices : choicesOf(check?.notifications);
	});

export const setCheckNotifications = (client: Requester, checkId: string, input: Choices) =>
	sendFor(client, 'SetCheckNotifications', { checkId, input }, (data) => choicesOf(data.setCheckNotifications));
