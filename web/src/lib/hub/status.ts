// The connection status the shell shows: what the hub client's requests and
// socket last heard from the hub.
import { writable, type Readable } from 'svelte/store';

export type Connection = 'connecting' | 'connected' | 'unreachable';
export interface ConnectionStatus {
	connection: Connection;
	lastContactAt: number | null;
}
export type Signal = 'acknowledged' | 'refused' | 'answered' | 'closed' | 'failed';

export const initialStatus: ConnectionStatus = { connection: 'connecting', lastContactAt: null };

export function nextStatus(status: ConnectionStatus, signal: Signal, now: number): ConnectionStatus {
	switch (signal) {
		case 'acknowledged':
		case 'refused':
		case 'answered':
			return { connection: 'connected', lastContactAt: now };
		case 'closed':
			return { ...status, connection: status.connection === 'connected' ? 'connecting' : 'unreachable' };
		case 'failed':
			return { ...status, connection: 'unreachable' };
	}
}

export interface StatusStore extends Readable<ConnectionStatus> {
	signal(signal: Signal): void;
}

export function statusStore(now: () => number): StatusStore {
	const store = writable(initialStatus);
	return {
		subscribe: store.subscribe,
		signal: (signal) => store.update((status) => nextStatus(status, signal, now()))
	};
}
