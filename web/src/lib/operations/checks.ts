// The check reads of a device's own screen, and the values new checks start with.
import type { Requester } from '$lib/hub/client';
import { ok, type Result } from '$lib/hub/errors';
import type { DeviceCheck } from '$lib/device/checks';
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
