import { vi } from 'vitest';

// A WebSocket that a unit test plays the hub through: every socket made is
// kept in `made`, in order, and the test opens, answers and closes it.
export class FakeSocket {
	static CONNECTING = 0;
	static OPEN = 1;
	static CLOSING = 2;
	static CLOSED = 3;
	static made: FakeSocket[] = [];
	readyState = FakeSocket.CONNECTING;
	sent: Record<string, unknown>[] = [];
	onopen: (() => void) | null = null;
	onmessage: ((event: { data: string }) => void) | null = null;
	onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
	onerror: ((event: unknown) => void) | null = null;
	closedWith: number | null = null;
	constructor(
		readonly url: string,
		readonly protocol: string
	) {
		FakeSocket.made.push(this);
	}
	send(text: string) {
		this.sent.push(JSON.parse(text));
	}
	close(code = 1000, reason = '') {
		if (this.readyState === FakeSocket.CLOSED) return;
		this.closedWith = code;
		this.hubCloses(code, reason);
	}
	open() {
		this.readyState = FakeSocket.OPEN;
		this.onopen?.();
	}
	hubSays(message: object) {
		this.onmessage?.({ data: JSON.stringify(message) });
	}
	hubCloses(code: number, reason = '') {
		this.readyState = FakeSocket.CLOSED;
		this.onclose?.({ code, reason, wasClean: true });
	}
}

// Lets the fake timers run what is due now.
export const settle = () => vi.advanceTimersByTimeAsync(0);

// The socket made `index`-th, opened and acknowledged by the hub.
export async function acknowledged(index = 0) {
	await settle();
	const ws = FakeSocket.made[index]!;
	ws.open();
	await settle();
	ws.hubSays({ type: 'connection_ack' });
	await settle();
	return ws;
}
