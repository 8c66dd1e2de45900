import { describe, expect, it } from 'vitest';
import { closeSignal, givenUpSignal, retryWaitMs, subscriptionError } from './socket';
import { nextStatus, type ConnectionStatus, type Signal } from './status';

describe('live socket retries', () => {
	it('waits 1, 2, 4, 8, 16 and then 30 seconds between attempts', () => {
		expect([0, 1, 2, 3, 4, 5, 6, 20].map(retryWaitMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
	});

	it.each([
		[1000, null],
		[4005, null],
		[4403, 'refused'],
		[1006, 'closed'],
		[1001, 'closed'],
		[4500, 'closed']
	] as const)('a close with %i signals %s', (code, signal) => {
		expect(closeSignal(code)).toBe(signal);
	});

	it.each([
		[{ code: 4400, reason: 'bad' }, false, 'answered'],
		[{ code: 4500, reason: 'boom' }, false, 'answered'],
		[{ code: 1002, reason: '' }, false, 'failed'],
		[new Error('socket'), false, 'failed'],
		[{ code: 4005, reason: 'token' }, true, null]
	] as const)('giving up after %j signals %s', (failure, unreadable, signal) => {
		expect(givenUpSignal(failure, unreadable)).toBe(signal);
	});
});

describe('subscription errors', () => {
	it.each([
		['an unreadable token', { code: 4005, reason: 'x' }, true, 'UNAUTHENTICATED', 'The access token could not be read.'],
		['a refused token', { code: 4403, reason: 'Forbidden' }, false, 'UNAUTHENTICATED', 'The hub refused the access token. Log in again.'],
		['a failure inside the hub', { code: 4500, reason: 'x' }, false, 'INTERNAL', 'The live connection to the hub failed.'],
		['a failure inside the client', { code: 4005, reason: 'x' }, false, 'INTERNAL', 'The live connection to the hub failed.'],
		['another protocol code', { code: 4400, reason: 'x' }, false, 'malformed', "Can't read the hub's answer."],
		['a close of the network', { code: 1006, reason: '' }, false, 'unreachable', 'The hub did not answer. Check the VPN client.'],
		['an event without a code', new Event('error'), false, 'unreachable', 'The hub did not answer. Check the VPN client.'],
		[
			'GraphQL errors',
			[{ message: 'Not yours.', extensions: { code: 'FORBIDDEN' } }],
			false,
			'FORBIDDEN',
			'Not yours.'
		]
	])('maps %s', (_, event, unreadable, code, message) => {
		expect(subscriptionError(event, unreadable)).toMatchObject({ code, message });
	});
});

describe('connection status', () => {
	const at = (connection: ConnectionStatus['connection'], lastContactAt: number | null = null): ConnectionStatus => ({
		connection,
		lastContactAt
	});
	it.each([
		[at('connecting'), 'acknowledged', at('connected', 50)],
		[at('unreachable', 5), 'refused', at('connected', 50)],
		[at('connecting'), 'answered', at('connected', 50)],
		[at('connected', 5), 'closed', at('connecting', 5)],
		[at('connecting', 5), 'closed', at('unreachable', 5)],
		[at('connected', 5), 'failed', at('unreachable', 5)]
	] as [ConnectionStatus, Signal, ConnectionStatus][])('%j hears %s', (status, signal, expected) => {
		expect(nextStatus(status, signal, 50)).toEqual(expected);
	});
});
