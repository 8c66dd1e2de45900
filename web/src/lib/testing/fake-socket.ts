// A relay socket the tests play the hub through.
import type { SocketLike } from '$lib/terminal/tunnel';

export class FakeSocket implements SocketLike {
	readyState = 0;
	bufferedAmount = 0;
	binaryType = 'blob';
	onopen: ((event: unknown) => void) | null = null;
	onmessage: ((event: { data: unknown }) => void) | null = null;
	onclose: ((event: { code: number }) => void) | null = null;
	onerror: ((event: unknown) => void) | null = null;
	sent: (string | Uint8Array)[] = [];
	closedWith: number | null = null;

	constructor(
		readonly url: string,
		readonly protocol: string
	) {}

	send(data: string | Uint8Array) {
		if (this.readyState !== 1) throw new Error('not open');
		this.sent.push(typeof data === 'string' ? data : data.slice());
	}
	close(code = 1000) {
		if (this.readyState >= 2) return;
		this.closedWith = code;
		this.readyState = 2;
	}
	open() {
		this.readyState = 1;
		this.onopen?.({});
	}
	text(message: string | object) {
		this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
	}
	bytes(data: Uint8Array) {
		const copy = data.slice();
		this.onmessage?.({ data: copy.buffer });
	}
	hubCloses(code: number) {
		this.readyState = 3;
		this.onclose?.({ code });
	}
	texts() {
		return this.sent.filter((s): s is string => typeof s === 'string').map((s) => JSON.parse(s) as Record<string, unknown>);
	}
	binaries() {
		return this.sent.filter((s): s is Uint8Array => typeof s !== 'string');
	}
}

export function socketMaker() {
	const made: FakeSocket[] = [];
	const make = (url: string, protocol: string) => {
		const s = new FakeSocket(url, protocol);
		made.push(s);
		return s;
	};
	return { made, make };
}
