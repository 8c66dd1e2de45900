// A device's metrics: its readings, drives and the series of one range, and
// its live samples.
import type { HubClient, Requester } from '$lib/hub/client';
import type { Drive, Gpu, Series } from '$lib/charts/metrics';
import type { MetricsMessage } from '$lib/device/live-metrics';
import type { MetricRange } from '$lib/device/screen';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';
import type { MetricsSource, Readings } from './types';

export interface DeviceMetrics {
	id: string;
	metricsSource: MetricsSource;
	metricsStale: boolean;
	readings: Readings | null;
	gpus: Gpu[];
	storage: { drives: Drive[] } | null;
	metrics: Series[];
}

export const deviceMetrics = (client: Requester, id: string, range: MetricRange) =>
	sendFor(client, 'DeviceMetrics', { id, range }, (data) => {
		const d = data.device as Partial<DeviceMetrics> | null | undefined;
		return d && Array.isArray(d.metrics) && Array.isArray(d.gpus) ? (d as DeviceMetrics) : undefined;
	});

const present = <T>(value: unknown): T | undefined => (value === undefined || value === null ? undefined : (value as T));

// What each collection of this device stored, from now on.
export const onMetrics = (client: HubClient, deviceId: string, observer: TypedObserver<MetricsMessage>) =>
	subscribeFor(client, 'MetricsAdded', { deviceId }, (data) => present<MetricsMessage>(data.metricsAdded), observer);

export interface AgentStatusAnswer {
	metricsSource: MetricsSource;
	metricsStale: boolean;
}

const agentOf = (root: string) => (data: Record<string, unknown>) => {
	const d = data[root] as Partial<AgentStatusAnswer> | null | undefined;
	return d && typeof d.metricsSource === 'string' && typeof d.metricsStale === 'boolean' ? (d as AgentStatusAnswer) : undefined;
};

export const agentStatus = (client: Requester, id: string) => sendFor(client, 'AgentStatus', { id }, agentOf('device'));

export interface AgentEnrolment {
	code: string;
	expiresAt: string;
}

export const enrolAgent = (client: Requester, deviceId: string) =>
	sendFor(client, 'EnrolAgent', { deviceId }, (data) => {
		const e = data.enrolAgent as Partial<AgentEnrolment> | null | undefined;
		return e && typeof e.code === 'string' && typeof e.expiresAt === 'string' ? (e as AgentEnrolment) : undefined;
	});

export const revokeAgentToken = (client: Requester, deviceId: string) =>
	sendFor(client, 'RevokeAgentToken', { deviceId }, agentOf('revokeAgentToken'));
