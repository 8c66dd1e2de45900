// How long the hub keeps each kind of record.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';

export interface RetentionPeriod {
	subject: string;
	days: number;
	minDays: number;
	maxDays: number;
	defaultDays: number;
}

const isPeriod = (value: unknown): value is RetentionPeriod => {
	const p = value as Partial<RetentionPeriod> | null;
	return (
		typeof p === 'object' &&
		p !== null &&
		typeof p.subject === 'string' &&
		[p.days, p.minDays, p.maxDays, p.defaultDays].every((n) => typeof n === 'number')
	);
};

export const listRetention = (client: Requester) =>
	sendFor(client, 'Retention', {}, (data) =>
		Array.isArray(data.retention) && data.retention.every(isPeriod) ? (data.retention as RetentionPeriod[]) : undefined
	);

export const setRetention = (client: Requester, subject: string, days: number) =>
	sendFor(client, 'SetRetention', { subject, days }, (data) => (isPeriod(data.setRetention) ? data.setRetention : undefined));
