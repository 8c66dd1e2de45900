// Notification channels, the delivery of a test, and the hub-wide expiry
// thresholds and default template.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';

export type ChannelKind = 'WEBHOOK' | 'NTFY' | 'EMAIL' | 'APPRISE';

export interface Delivery {
	id: string;
	channelId: string | null;
	kind: string;
	at: string;
	ok: boolean;
	reason: string | null;
	code: number | null;
}

export interface WebhookSettings {
	__typename: 'WebhookSettings';
	origin: string;
	method: 'POST' | 'PUT';
	headerNames: string[];
}
export interface NtfySettings {
	__typename: 'NtfySettings';
	server: string;
	priority: number;
	tokenStored: boolean;
}
export interface EmailSettings {
	__typename: 'EmailSettings';
	host: string;
	port: number;
	security: 'STARTTLS' | 'TLS';
	username: string | null;
	from: string;
	to: string[];
	passwordStored: boolean;
}
export interface AppriseSettings {
	__typename: 'AppriseSettings';
	server: string;
	mode: 'STATELESS_URLS' | 'CONFIG_KEY';
	tags: string[];
}
export type ChannelSettings = WebhookSettings | NtfySettings | EmailSettings | AppriseSettings;

export interface Template {
	title: string;
	body: string;
}

export interface Channel {
	id: string;
	name: string;
	kind: ChannelKind;
	onByDefault: boolean;
	settings: ChannelSettings;
	template: Template | null;
	lastDelivery: Delivery | null;
}

export interface NotificationSettings {
	certificateDays: number[];
	template: Template;
	placeholders: string[];
}

// What a save sends: exactly one settings member, secrets null to keep.
export interface ChannelInput {
	name: string;
	onByDefault: boolean;
	settings: Record<string, unknown>;
	template: Template | null;
}

const object = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const isTemplate = (v: unknown): v is Template => object(v) && typeof v.title === 'string' && typeof v.body === 'string';
const isDelivery = (v: unknown): v is Delivery => object(v) && typeof v.id === 'string' && typeof v.ok === 'boolean' && typeof v.at === 'string' && typeof v.kind === 'string';
const isChannel = (v: unknown): v is Channel =>
	object(v) &&
	typeof v.id === 'string' &&
	typeof v.name === 'string' &&
	typeof v.kind === 'string' &&
	object(v.settings) &&
	typeof v.settings.__typename === 'string' &&
	(v.template === null || isTemplate(v.template)) &&
	(v.lastDelivery === null || isDelivery(v.lastDelivery));
const isSettings = (v: unknown): v is NotificationSettings =>
	object(v) && Array.isArray(v.certificateDays) && isTemplate(v.template) && Array.isArray(v.placeholders);

export const listChannels = (client: Requester) =>
	sendFor(client, 'NotificationChannels', {}, (data) =>
		Array.isArray(data.notificationChannels) && data.notificationChannels.every(isChannel) ? (data.notificationChannels as Channel[]) : undefined
	);

export const createChannel = (client: Requester, input: ChannelInput) =>
	sendFor(client, 'CreateNotificationChannel', { input }, (data) => (isChannel(data.createNotificationChannel) ? data.createNotificationChannel : undefined));

export const updateChannel = (client: Requester, id: string, input: ChannelInput) =>
	sendFor(client, 'UpdateNotificationChannel', { id, input }, (data) => (isChannel(data.updateNotificationChannel) ? data.updateNotificationChannel : undefined));

export const deleteChannel = (client: Requester, id: string) =>
	sendFor(client, 'DeleteNotificationChannel', { id }, (data) => (data.deleteNotificationChannel !== undefined && data.deleteNotificationChannel !== null ? true : undefined));

export const sendTest = (client: Requester, id: string) =>
	sendFor(client, 'SendTestNotification', { id }, (data) => (isDelivery(data.sendTestNotification) ? data.sendTestNotification : undefined));

export const readSettings = (client: Requester) =>
	sendFor(client, 'NotificationSettings', {}, (data) => (isSettings(data.notificationSettings) ? data.notificationSettings : undefined));

export const writeSettings = (client: Requester, certificateDays: number[], template: Template) =>
	sendFor(client, 'SetNotificationSettings', { input: { certificateDays, template } }, (data) =>
		isSettings(data.setNotificationSettings) ? data.setNotificationSettings : undefined
	);
