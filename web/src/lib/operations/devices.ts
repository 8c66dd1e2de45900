// The device list's and device form's reads and changes.
import type { HubClient, Requester } from '$lib/hub/client';
import { failed, malformed, ok, type Result } from '$lib/hub/errors';
import type { StoredDevice } from '$lib/device-settings/settings';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';
import type {
	ConnectionTestResult,
	DeviceDetail,
	DevicesPage,
	DeviceStatus,
	HeartbeatEvent,
	HostKey,
	ReadingsEvent,
	ServerCertificate,
	Site,
	StatusChange
} from './types';

const present = <T>(value: unknown): T | undefined => (value === undefined || value === null ? undefined : (value as T));
const list = <T>(value: unknown): T[] | undefined => (Array.isArray(value) ? (value as T[]) : undefined);

export interface DeviceFilter {
	name?: string;
	status?: DeviceStatus[];
	tags?: string[];
	siteId?: string;
}
export type DeviceSort = 'NAME' | 'STATUS' | 'UPTIME';

export const devicesPageSize = 200;

export const listDevices = (
	client: Requester,
	variables: { filter?: DeviceFilter; sort: DeviceSort; first: number; after?: string | null }
) => sendFor(client, 'Devices', variables, (data) => present<DevicesPage>(data.devices));

interface HostsPage {
	pageInfo: { hasNextPage: boolean; endCursor: string | null };
	edges: { node: { host: string } }[];
}

export const hostsPageLimit = 50;
export const incompleteList = 'The hub did not list every device.';

// Every device's host, 200 a page, at most 50 pages.
export async function listAllHosts(client: Requester): Promise<Result<string[]>> {
	const hosts: string[] = [];
	let after: string | null = null;
	for (let page = 0; page < hostsPageLimit; page++) {
		const answer: Result<HostsPage> = await sendFor(client, 'DeviceHosts', after === null ? {} : { after }, (data) =>
			present<HostsPage>(data.devices)
		);
		if (!answer.ok) return answer;
		for (const edge of answer.data.edges) hosts.push(edge.node.host);
		if (!answer.data.pageInfo.hasNextPage) return ok(hosts);
		if (!answer.data.pageInfo.endCursor) break;
		after = answer.data.pageInfo.endCursor;
	}
	return failed(malformed(incompleteList));
}

export const listTags = (client: Requester) => sendFor(client, 'Tags', {}, (data) => list<string>(data.tags));
export const listSites = (client: Requester) => sendFor(client, 'Sites', {}, (data) => list<Site>(data.sites));

export const createSite = (client: Requester, name: string, subnet: string) =>
	sendFor(client, 'CreateSite', { name, subnet }, (data) => present<Site>(data.createSite));

export const createDevice = (client: Requester, input: object) =>
	sendFor(client, 'CreateDevice', { input }, (data) => present<DeviceDetail>(data.createDevice));

const stored = (root: string) => (data: Record<string, unknown>) => {
	const value = (data[root] as { credentialStored?: unknown } | null | undefined)?.credentialStored;
	return typeof value === 'boolean' ? value : undefined;
};

export const setSshCredential = (client: Requester, deviceId: string, credential: object) =>
	sendFor(client, 'SetSshCredential', { deviceId, credential }, stored('setSshCredential'));
export const setRdpCredential = (client: Requester, deviceId: string, password: string) =>
	sendFor(client, 'SetRdpCredential', { deviceId, credential: { password } }, stored('setRdpCredential'));
export const setVncCredential = (client: Requester, deviceId: string, password: string) =>
	sendFor(client, 'SetVncCredential', { deviceId, credential: { password } }, stored('setVncCredential'));

export const createCheck = (client: Requester, input: object) =>
	sendFor(client, 'CreateCheck', { input }, (data) => present<{ id: string }>(data.createCheck));

export const wakeDevice = (client: Requester, deviceId: string) =>
	sendFor(client, 'WakeDevice', { deviceId }, (data) => present<{ sentAt: string; relayName: string }>(data.wakeDevice));

export const testConnection = (client: Requester, input: object, remote: boolean) =>
	sendFor(client, remote ? 'TestRemoteConnection' : 'TestConnection', { input }, (data) =>
		present<ConnectionTestResult>(data.testConnection)
	);

export const acceptHostKey = (client: Requester, deviceId: string, fingerprintSha256: string) =>
	sendFor(client, 'AcceptHostKey', { deviceId, fingerprintSha256 }, (data) => present<HostKey>(data.acceptHostKey));

export const acceptServerCertificate = (client: Requester, deviceId: string, fingerprintSha256: string) =>
	sendFor(client, 'AcceptServerCertificate', { deviceId, fingerprintSha256 }, (data) =>
		present<ServerCertificate>(data.acceptServerCertificate)
	);

export const onStatusChanged = (client: HubClient, observer: TypedObserver<StatusChange>) =>
	subscribeFor(client, 'DeviceStatusChanged', {}, (data) => present<StatusChange>(data.deviceStatusChanged), observer);

export const onHeartbeat = (client: HubClient, observer: TypedObserver<HeartbeatEvent>) =>
	subscribeFor(client, 'HeartbeatAdded', {}, (data) => present<HeartbeatEvent>(data.heartbeatAdded), observer);

export const onReadings = (client: HubClient, observer: TypedObserver<ReadingsEvent>) =>
	subscribeFor(client, 'CardReadingsAdded', {}, (data) => present<ReadingsEvent>(data.metricsAdded), observer);

// One device's record, or null when the hub has no such device.
export const readDevice = (client: Requester, id: string) =>
	sendFor(client, 'Device', { id }, (data) => (data.device === null ? { none: true as const } : present<StoredDevice>(data.device))).then(
		(answer): Result<StoredDevice | null> => (answer.ok ? ok('none' in answer.data ? null : answer.data) : answer)
	);

export const updateDevice = (client: Requester, id: string, input: object) =>
	sendFor(client, 'UpdateDevice', { id, input }, (data) => present<StoredDevice>(data.updateDevice));

// The hub answers the deleted device's id (a boolean from an older hub).
export const deleteDevice = (client: Requester, id: string) =>
	sendFor(client, 'DeleteDevice', { id }, (data) =>
		data.deleteDevice === true || (typeof data.deleteDevice === 'string' && data.deleteDevice !== '') ? true : undefined
	);

export const clearCredential = (client: Requester, protocol: 'SSH' | 'RDP' | 'VNC', deviceId: string) => {
	const name = protocol === 'SSH' ? 'ClearSshCredential' : protocol === 'RDP' ? 'ClearRdpCredential' : 'ClearVncCredential';
	return sendFor(client, name, { deviceId }, stored(name.charAt(0).toLowerCase() + name.slice(1)));
};

export const readSessionLimit = (client: Requester, id: string) =>
	sendFor(client, 'DevicePolicy', { id }, (data) => {
		const device = data.device as { sessionLimit?: unknown } | null | undefined;
		if (!device) return undefined;
		return { limit: typeof device.sessionLimit === 'number' ? device.sessionLimit : null };
	});

export const setSessionLimit = (client: Requester, id: string, limit: number | null) =>
	sendFor(client, 'SetDevicePolicy', { id, input: { sessionLimit: limit ?? 0 } }, (data) => {
		const device = data.updateDevice as { sessionLimit?: unknown } | null | undefined;
		if (!device) return undefined;
		return { limit: typeof device.sessionLimit === 'number' ? device.sessionLimit : null };
	});
