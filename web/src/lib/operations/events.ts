// The hub's event log and its live feed.
import type { HubClient, Requester } from '$lib/hub/client';
import { sendFor, subscribeFor, type TypedObserver } from './catalogue';
import type { EventSource, EventsPage, HubEvent, Severity } from './types';

export interface EventFilter {
	severity?: Severity[];
	source?: EventSource[];
	deviceId?: string;
	since?: string;
}

export const listEvents = (client: Requester, variables: { filter?: EventFilter; first: number; after?: string | null }) =>
	sendFor(client, 'Events', variables, (data) => (data.events ? (data.events as EventsPage) : undefined));

export const onEvent = (client: HubClient, minSeverity: Severity, observer: TypedObserver<HubEvent>) =>
	subscribeFor(client, 'EventAdded', { minSeverity }, (data) => (data.eventAdded ? (data.eventAdded as HubEvent) : undefined), observer);
