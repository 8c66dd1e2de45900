// A remote-desktop session's tunnel: the Guacamole client over the hub's
// WebSocket relay, its states told to the session controller, the close
// code kept from the socket it makes, and one reported end.
import type Guacamole from 'guacamole-common-js';
import type { Tunnel, TunnelEvents } from '$lib/sessions/controller';
import { closeWhenLeft } from '$lib/sessions/leaving';
import { ClipboardText, isPlainText } from './clipboard';

export type GuacamoleModule = typeof Guacamole;

export type Phase = 'disconnected' | 'connecting' | 'waiting' | 'connected';

const phases: Phase[] = ['disconnected', 'connecting', 'waiting', 'connected', 'disconnected', 'disconnected'];
export const phaseOf = (state: number): Phase => phases[state] ?? 'disconnected';

export const receiveLimitMs = 15_000;
export const receiveLimitAfterWakeMs = 120_000;

const tunnelOpen = 1;
const tunnelClosed = 2;
const clientConnected = 3;
const clientDisconnected = 5;

export interface DesktopHooks {
	required(names: string[]): void;
	// A plain-text clipboard stream from the device ended with this text.
	copied(text: string): void;
}

// The address without its query, and the query as the connect data.
export function splitAddress(url: string): { base: string; data: string } {
	const at = url.indexOf('?');
	return at < 0 ? { base: url, data: '' } : { base: url.slice(0, at), data: url.slice(at + 1) };
}

export class DesktopTunnel implements Tunnel {
	phase: Phase = 'connecting';
	opened = false;
	closeCode: number | null = null;
	gatewayError: number | null = null;
	required: string[] = [];
	readonly client: Guacamole.Client;
	private tunnel: Guacamole.WebSocketTunnel;
	private reported = false;
	private closedHere = false;
	private forgetLeaving = () => {};

	constructor(
		private G: GuacamoleModule,
		url: string,
		wakeSent: boolean,
		private events: TunnelEvents,
		private hooks: DesktopHooks
	) {
		const { base, data } = splitAddress(url);
		this.tunnel = new G.WebSocketTunnel(base);
		this.tunnel.receiveTimeout = wakeSent ? receiveLimitAfterWakeMs : receiveLimitMs;
		this.client = new G.Client(this.tunnel);
		this.tunnel.onstatechange = (state) => {
			if (state === tunnelOpen && !this.opened) {
				this.opened = true;
				this.tunnel.receiveTimeout = receiveLimitMs;
				this.events.opened();
			}
			if (state === tunnelClosed) {
				this.client.disconnect();
				this.end();
			}
		};
		this.tunnel.onerror = () => {};
		this.client.onstatechange = (state) => {
			this.phase = phaseOf(state);
			if (state === clientConnected) this.events.connected();
			if (state === clientDisconnected) this.end();
		};
		this.client.onerror = (status) => {
			this.gatewayError = status.code;
		};
		this.client.onrequired = (names) => {
			this.required = [...names];
			this.hooks.required(this.required);
		};
		let current: object | null = null;
		this.client.onclipboard = (stream, mimetype) => {
			if (!isPlainText(mimetype)) return;
			const mine = {};
			current = mine;
			const text = new ClipboardText();
			const reader = new G.StringReader(stream);
			reader.ontext = (part) => {
				if (current === mine) text.add(part);
			};
			reader.onend = () => {
				if (current !== mine) return;
				current = null;
				const done = text.finished();
				if (done !== null) this.hooks.copied(done);
			};
		};
		this.connectKeepingCode(data);
		if (!this.reported) this.forgetLeaving = closeWhenLeft(() => this.close());
	}

	// The library keeps its socket to itself and turns close codes into its
	// own statuses: the socket it makes during connect is watched here.
	private connectKeepingCode(data: string) {
		const Native = globalThis.WebSocket;
		let made = false;
		const keep = (code: number) => {
			this.closeCode = code;
		};
		// The first message opens the tunnel, but the library arms its
		// receive timer before it says so: the open tunnel's limit is set
		// as each message arrives, ahead of the library's handler.
		const heard = () => {
			this.tunnel.receiveTimeout = receiveLimitMs;
		};
		class Watched extends Native {
			constructor(url: string | URL, protocols?: string | string[]) {
				super(url, protocols);
				made = true;
				// Added before the library sets its own handlers, so they run first.
				this.addEventListener('close', (event) => keep(event.code));
				this.addEventListener('message', heard);
			}
		}
		globalThis.WebSocket = Watched;
		try {
			this.client.connect(data);
		} finally {
			globalThis.WebSocket = Native;
		}
		if (!made) {
			this.reported = true;
			this.phase = 'disconnected';
			throw new Error('The session tunnel could not be opened.');
		}
	}

	get ended() {
		return this.phase === 'disconnected' && this.reported;
	}

	private end() {
		if (this.reported) return;
		this.reported = true;
		this.phase = 'disconnected';
		this.forgetLeaving();
		this.events.ended({ opened: this.opened, closeCode: this.closeCode, hubReason: null, gatewayError: this.gatewayError });
	}

	private live() {
		return !this.closedHere && !this.reported && this.phase === 'connected';
	}

	key(pressed: boolean, keysym: number) {
		if (this.live()) this.client.sendKeyEvent(pressed ? 1 : 0, keysym);
	}

	keys(sequence: Array<[number, boolean]>) {
		for (const [keysym, pressed] of sequence) this.key(pressed, keysym);
	}

	size(width: number, height: number) {
		if (this.live()) this.client.sendSize(width, height);
	}

	// Plain text into the device's clipboard.
	clipboard(text: string) {
		if (!this.live()) return;
		const writer = new this.G.StringWriter(this.client.createClipboardStream('text/plain'));
		writer.sendText(text);
		writer.sendEnd();
	}

	// One sign-in value the gateway asked for; an empty one sends only the
	// stream's end.
	argument(name: string, value: string) {
		if (this.closedHere || this.reported) return;
		const writer = new this.G.StringWriter(this.client.createArgumentValueStream('text/plain', name));
		if (value !== '') writer.sendText(value);
		writer.sendEnd();
	}

	close() {
		if (this.closedHere) return;
		this.closedHere = true;
		this.client.disconnect();
		this.end();
	}
}
