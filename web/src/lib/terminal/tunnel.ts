// The terminal relay's socket: keystrokes out, output in, keep-alive and
// liveness, resizes sent after the widget settles, and one reported end.
import type { Tunnel, TunnelEvents } from '$lib/sessions/controller';
import { closeWhenLeft } from '$lib/sessions/leaving';
import { clampSize, keepAliveMs, livenessMs, pieces, pingMessage, readHubText, resizeDelayMs, resizeMessage, type TerminalSize } from './protocol';

export interface SocketLike {
	readonly readyState: number;
	readonly bufferedAmount: number;
	binaryType: string;
	onopen: ((event: unknown) => void) | null;
	onmessage: ((event: { data: unknown }) => void) | null;
	onclose: ((event: { code: number }) => void) | null;
	onerror: ((event: unknown) => void) | null;
	send(data: string | Uint8Array): void;
	close(code?: number, reason?: string): void;
}

export type SocketMaker = (url: string, protocol: string) => SocketLike;

export const browserSocket: SocketMaker = (url, protocol) => new WebSocket(url, protocol) as unknown as SocketLike;

const open = 1;

export interface TerminalHooks {
	output(bytes: Uint8Array): void;
	// The widget's current size, read when the socket opens.
	size(): TerminalSize;
}

export type Phase = 'connecting' | 'connected' | 'disconnected';

export class TerminalTunnel implements Tunnel {
	phase: Phase = 'connecting';
	opened = false;
	closeCode: number | null = null;
	endReason: string | null = null;
	private socket: SocketLike;
	private closedHere = false;
	private reported = false;
	private keepAlive: ReturnType<typeof setTimeout> | undefined;
	private liveness: ReturnType<typeof setTimeout> | undefined;
	private resizeTimer: ReturnType<typeof setTimeout> | undefined;
	private lastSize: string | null = null;
	private forgetLeaving: () => void;

	constructor(
		url: string,
		private events: TunnelEvents,
		private hooks: TerminalHooks,
		make: SocketMaker = browserSocket
	) {
		this.socket = make(url, 'pelko-terminal');
		this.socket.binaryType = 'arraybuffer';
		this.socket.onopen = () => this.opening();
		this.socket.onmessage = (event) => this.message(event.data);
		this.socket.onclose = (event) => this.end(event.code);
		this.socket.onerror = () => {};
		this.forgetLeaving = closeWhenLeft(() => this.close());
	}

	get ended() {
		return this.phase === 'disconnected';
	}

	private opening() {
		if (this.ended) return;
		this.opened = true;
		this.phase = 'connected';
		this.heard();
		this.restartKeepAlive();
		this.events.connected();
		this.sendSize(this.hooks.size());
	}

	private heard() {
		clearTimeout(this.liveness);
		this.liveness = setTimeout(() => {
			this.end(null);
			this.closeSocket();
		}, livenessMs);
	}

	private restartKeepAlive() {
		clearTimeout(this.keepAlive);
		this.keepAlive = setTimeout(() => this.sendText(pingMessage), keepAliveMs);
	}

	private message(data: unknown) {
		if (this.ended) return;
		this.heard();
		if (typeof data === 'string') {
			const message = readHubText(data);
			if (message.type === 'end') this.endReason = message.reason;
			return;
		}
		if (data instanceof ArrayBuffer) this.hooks.output(new Uint8Array(data));
		else if (data instanceof Uint8Array) this.hooks.output(data);
	}

	private stopTimers() {
		clearTimeout(this.keepAlive);
		clearTimeout(this.liveness);
		clearTimeout(this.resizeTimer);
	}

	private end(code: number | null) {
		if (this.reported) return;
		this.reported = true;
		this.phase = 'disconnected';
		this.closeCode = code;
		this.stopTimers();
		this.forgetLeaving();
		this.events.ended({ opened: this.opened, closeCode: code, hubReason: this.endReason });
	}

	private closeSocket() {
		try {
			this.socket.close(1000);
		} catch {
			// already closing
		}
	}

	private writable() {
		return this.socket.readyState === open && !this.closedHere && !this.ended;
	}

	private sendRaw(data: string | Uint8Array): boolean {
		if (!this.writable()) return false;
		try {
			this.socket.send(data);
		} catch {
			return false;
		}
		this.restartKeepAlive();
		return true;
	}

	sendText(text: string): boolean {
		return this.sendRaw(text);
	}

	// Keystrokes or pasted text, in pieces of at most 32 KiB.
	sendBytes(bytes: Uint8Array): boolean {
		for (const piece of pieces(bytes)) if (!this.sendRaw(piece)) return false;
		return true;
	}

	sendInput(text: string): boolean {
		return this.sendBytes(new TextEncoder().encode(text));
	}

	private sendSize(size: TerminalSize) {
		const message = resizeMessage(clampSize(size.cols, size.rows));
		if (message === this.lastSize) return;
		if (this.sendRaw(message)) this.lastSize = message;
	}

	// A widget resize goes out once the widget has settled.
	resized(size: TerminalSize) {
		clearTimeout(this.resizeTimer);
		if (!this.opened || this.ended) return;
		this.resizeTimer = setTimeout(() => this.sendSize(size), resizeDelayMs);
	}

	get bufferedAmount() {
		return this.socket.bufferedAmount;
	}

	close() {
		if (this.closedHere) return;
		this.closedHere = true;
		this.stopTimers();
		const already = this.socket.readyState >= 2;
		this.closeSocket();
		if (already) this.end(this.closeCode ?? 1000);
	}
}
