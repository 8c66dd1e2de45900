// The check reads of a device's own screen.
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
