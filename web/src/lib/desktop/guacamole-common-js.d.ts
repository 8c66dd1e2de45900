// The parts of guacamole-common-js 1.5.0 the remote-desktop pane uses.
declare module 'guacamole-common-js' {
	namespace Guacamole {
		class Status {
			code: number;
			message?: string;
		}
		class Tunnel {
			state: number;
			receiveTimeout: number;
			unstableThreshold: number;
			onstatechange: ((state: number) => void) | null;
			onerror: ((status: Status) => void) | null;
			static State: { CONNECTING: 0; OPEN: 1; CLOSED: 2; UNSTABLE: 3 };
		}
		class WebSocketTunnel extends Tunnel {
			constructor(url: string);
		}
		class OutputStream {
			index: number;
		}
		class InputStream {
			index: number;
		}
		class StringWriter {
			constructor(stream: OutputStream);
			sendText(text: string): void;
			sendEnd(): void;
		}
		class StringReader {
			constructor(stream: InputStream);
			ontext: ((text: string) => void) | null;
			onend: (() => void) | null;
		}
		class Display {
			getElement(): HTMLElement;
			getWidth(): number;
			getHeight(): number;
			getScale(): number;
			scale(scale: number): void;
			onresize: ((width: number, height: number) => void) | null;
		}
		class Client {
			constructor(tunnel: Tunnel);
			connect(data?: string): void;
			disconnect(): void;
			getDisplay(): Display;
			sendSize(width: number, height: number): void;
			sendKeyEvent(pressed: 0 | 1 | boolean, keysym: number): void;
			sendMouseState(state: Mouse.State, applyDisplayScale?: boolean): void;
			createClipboardStream(mimetype: string): OutputStream;
			createArgumentValueStream(mimetype: string, name: string): OutputStream;
			onstatechange: ((state: number) => void) | null;
			onerror: ((status: Status) => void) | null;
			onrequired: ((parameters: string[]) => void) | null;
			onclipboard: ((stream: InputStream, mimetype: string) => void) | null;
		}
		class Keyboard {
			constructor(element?: Element | Document);
			onkeydown: ((keysym: number) => boolean | void) | null;
			onkeyup: ((keysym: number) => void) | null;
			reset(): void;
		}
		class Mouse {
			constructor(element: Element);
			onEach(types: string[], listener: (event: Mouse.Event) => void): void;
		}
		namespace Mouse {
			class State {
				x: number;
				y: number;
			}
			class Event {
				state: State;
			}
			class Touchscreen {
				constructor(element: Element);
				onEach(types: string[], listener: (event: Mouse.Event) => void): void;
			}
		}
	}
	export default Guacamole;
}
