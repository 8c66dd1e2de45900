// One file connection of a running SSH session: listing, a download held
// in memory, an upload pumped in slices with back-pressure, cancel, and an
// end read from the close code. A message that does not fit ends it.
import { closeWhenLeft } from '$lib/sessions/leaving';
import type { SocketLike, SocketMaker } from '$lib/terminal/tunnel';
import { browserSocket } from '$lib/terminal/tunnel';
import { badName, childPath, leftOutText } from './paths';
import { readHubMessage, requestText, type Entry, type Refusal, type Request } from './protocol';

export const sliceBytes = 65_536;
export const bufferedLimit = 1_048_576;
export const pumpWaitMs = 50;
export const keepAliveMs = 5_000;
export const livenessMs = 15_000;

export type Cause = Refusal | 'busy' | 'offline' | 'bad-request' | 'cancelled' | 'unreadable' | 'ended';
export type End = 'closed' | 'hub-restarting' | 'refused-message' | 'failed' | 'went-quiet' | 'not-opened' | 'lost' | 'misread' | 'ended';

export const causeTexts: Record<Cause, string> = {
	UPLOAD_OFF: 'Uploads are off for this device.',
	DOWNLOAD_OFF: 'Downloads are off for this device.',
	EXISTS: 'A file with this name exists. Pelko never replaces a file.',
	NOT_FOUND: 'The device has no file or folder there.',
	DENIED: 'The device did not allow that.',
	busy: 'Wait for the current transfer to finish.',
	offline: 'The file connection is not open.',
	'bad-request': badName,
	cancelled: 'Transfer cancelled.',
	unreadable: 'That file could not be read.',
	ended: 'The file connection ended.'
};

export const ticketRefused = 'Could not open the file connection. Check the session is still running.';

export const endTexts: Record<End, string> = {
	closed: 'The file connection closed.',
	'hub-restarting': 'The hub is restarting.',
	'refused-message': 'The hub refused a message from this client.',
	failed: 'The connection to the device failed.',
	'went-quiet': 'The connection went quiet.',
	'not-opened': 'The file connection could not be opened.',
	lost: 'The hub stopped answering.',
	misread: 'The hub sent a message this client does not understand.',
	ended: 'The file connection ended unexpectedly.'
};

export function endOfClose(opened: boolean, code: number): End {
	if (!opened) return 'not-opened';
	const ends: Record<number, End> = { 1000: 'closed', 1001: 'hub-restarting', 1002: 'refused-message', 1011: 'failed', 4002: 'went-quiet' };
	return ends[code] ?? 'ended';
}

// What an upload reads: a File or a Blob.
export interface Readable {
	readonly name: string;
	readonly size: number;
	slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

export interface Transfer {
	direction: 'upload' | 'download';
	name: string;
	done: number;
	size: number | null;
}

export interface PanelState {
	phase: 'opening' | 'ready' | 'ended';
	path: string;
	entries: Entry[] | null;
	transfer: Transfer | null;
	status: string | null;
	busy: boolean;
	listLoading: boolean;
}

type Stop = 'cancelled' | 'unreadable';

type Operation =
	| { kind: 'list'; path: string }
	| { kind: 'download'; name: string; expected: number | null; received: number; chunks: Uint8Array[]; stopped: Stop | null }
	| { kind: 'upload'; size: number; sent: number; stopped: Stop | null; wake: (() => void) | null };

export type Outcome = { ok: true } | { ok: false; cause: Cause };

export interface FilesHooks {
	change(state: PanelState): void;
	save(name: string, bytes: Uint8Array): void;
}

const openState = 1;

export class FilesConnection {
	state: PanelState = { phase: 'opening', path: '.', entries: null, transfer: null, status: null, busy: false, listLoading: false };
	private socket: SocketLike;
	private opened = false;
	private finished = false;
	private op: Operation | null = null;
	private settle: ((outcome: Outcome) => void) | null = null;
	private keepAlive: ReturnType<typeof setTimeout> | undefined;
	private liveness: ReturnType<typeof setTimeout> | undefined;
	private forgetLeaving: () => void;

	constructor(
		url: string,
		private hooks: FilesHooks,
		make: SocketMaker = browserSocket
	) {
		this.socket = make(url, 'pelko-files');
		this.socket.binaryType = 'arraybuffer';
		this.socket.onopen = () => {
			this.opened = true;
			this.heard();
			this.restartKeepAlive();
			this.set({ phase: 'ready' });
			void this.list('.');
		};
		this.socket.onmessage = (event) => this.message(event.data);
		this.socket.onclose = (event) => this.ended(endOfClose(this.opened, event.code));
		this.socket.onerror = () => {};
		this.forgetLeaving = closeWhenLeft(() => this.close());
	}

	private set(change: Partial<PanelState>) {
		this.state = { ...this.state, ...change };
		this.hooks.change(this.state);
	}

	private heard() {
		clearTimeout(this.liveness);
		this.liveness = setTimeout(() => this.breakOff('lost'), livenessMs);
	}

	private restartKeepAlive() {
		clearTimeout(this.keepAlive);
		this.keepAlive = setTimeout(() => this.send(JSON.stringify({ type: 'ping' })), keepAliveMs);
	}

	private writable() {
		return this.opened && !this.finished && this.socket.readyState === openState;
	}

	private send(data: string | Uint8Array): boolean {
		if (!this.writable()) return false;
		try {
			this.socket.send(data);
		} catch {
			return false;
		}
		this.restartKeepAlive();
		return true;
	}

	private request(request: Request): Cause | null {
		const text = requestText(request);
		if (text === null) return 'bad-request';
		if (!this.writable()) return 'offline';
		return this.send(text) ? null : 'offline';
	}

	private begin(op: Operation, request: Request): Promise<Outcome> {
		if (this.op) return Promise.resolve({ ok: false, cause: 'busy' });
		const refused = this.request(request);
		if (refused) return Promise.resolve({ ok: false, cause: refused });
		this.op = op;
		this.set({ busy: true });
		return new Promise((resolve) => (this.settle = resolve));
	}

	private complete(outcome: Outcome) {
		const settle = this.settle;
		const op = this.op;
		if (op?.kind === 'upload') {
			op.stopped ??= 'cancelled';
			op.wake?.();
		}
		this.op = null;
		this.settle = null;
		this.set({ busy: false, transfer: null, listLoading: false });
		settle?.(outcome);
	}

	// A message that does not fit ends the connection.
	private breakOff(end: End) {
		if (this.finished) return;
		this.ended(end);
		try {
			this.socket.close(1000);
		} catch {
			// already closing
		}
	}

	private ended(end: End) {
		if (this.finished) return;
		this.finished = true;
		this.forgetLeaving();
		clearTimeout(this.keepAlive);
		clearTimeout(this.liveness);
		if (this.op) this.complete({ ok: false, cause: 'ended' });
		this.set({ phase: 'ended', status: endTexts[end], busy: false, transfer: null, listLoading: false });
	}

	private message(data: unknown) {
		if (this.finished) return;
		this.heard();
		const op = this.op;
		if (typeof data !== 'string') {
			const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : data instanceof Uint8Array ? data : null;
			if (!bytes || op?.kind !== 'download' || op.expected === null) return this.breakOff('misread');
			if (op.stopped) return;
			if (op.received + bytes.length > op.expected) return this.breakOff('misread');
			op.chunks.push(bytes.slice());
			op.received += bytes.length;
			this.set({ transfer: { direction: 'download', name: op.name, done: op.received, size: op.expected } });
			return;
		}
		const message = readHubMessage(data);
		if (!message) return this.breakOff('misread');
		if (message.type === 'ping') return;
		if (!op) return this.breakOff('misread');
		switch (message.type) {
			case 'entries':
				if (op.kind !== 'list') return this.breakOff('misread');
				this.set({ path: message.path, entries: message.entries });
				return this.complete({ ok: true });
			case 'download':
				if (op.kind !== 'download' || op.expected !== null) return this.breakOff('misread');
				op.expected = message.size;
				this.set({ transfer: { direction: 'download', name: op.name, done: 0, size: message.size } });
				return;
			case 'refused':
				if (op.kind === 'upload' && !op.stopped) {
					op.stopped = 'cancelled';
					op.wake?.();
					this.send(JSON.stringify({ type: 'cancel' }));
					return this.complete({ ok: false, cause: message.reason });
				}
				if (op.kind !== 'list' && op.stopped) return this.complete({ ok: false, cause: op.stopped });
				return this.complete({ ok: false, cause: message.reason });
			case 'done':
				if (op.kind === 'list') return this.breakOff('misread');
				if (op.stopped) return this.complete({ ok: false, cause: op.stopped });
				if (op.kind === 'download') {
					if (op.expected === null || op.received !== op.expected) return this.breakOff('misread');
					const bytes = new Uint8Array(op.received);
					let at = 0;
					for (const chunk of op.chunks) {
						bytes.set(chunk, at);
						at += chunk.length;
					}
					this.hooks.save(op.name, bytes);
					return this.complete({ ok: true });
				}
				if (op.sent !== op.size) return this.breakOff('misread');
				return this.complete({ ok: true });
		}
	}

	private status(outcome: Outcome, success: string | null) {
		if (this.finished) return;
		if (outcome.ok) {
			if (success) this.set({ status: success });
		} else this.set({ status: causeTexts[outcome.cause] });
	}

	async list(path: string): Promise<Outcome> {
		let slow: ReturnType<typeof setTimeout> | undefined;
		const outcome = this.begin({ kind: 'list', path }, { type: 'list', path });
		if (this.op?.kind === 'list') slow = setTimeout(() => this.op?.kind === 'list' && this.set({ listLoading: true }), 300);
		const result = await outcome;
		clearTimeout(slow);
		this.status(result, null);
		return result;
	}

	open(name: string) {
		const path = childPath(this.state.path, name);
		if (path === null) {
			this.set({ status: badName });
			return Promise.resolve<Outcome>({ ok: false, cause: 'bad-request' });
		}
		return this.list(path);
	}

	async download(name: string): Promise<Outcome> {
		const path = childPath(this.state.path, name);
		if (path === null) {
			this.set({ status: badName });
			return { ok: false, cause: 'bad-request' };
		}
		const result = await this.begin({ kind: 'download', name, expected: null, received: 0, chunks: [], stopped: null }, { type: 'download', path });
		this.status(result, 'Downloaded.');
		return result;
	}

	// `leftOut` names the files dropped with this one, which are not sent;
	// the status line says so beside the upload's own outcome.
	async upload(file: Readable, leftOut: readonly string[] = []): Promise<Outcome> {
		const note = leftOutText(leftOut);
		const withNote = (status: string | null) => (note === null ? status : status === null ? note : `${status} ${note}`);
		const path = childPath(this.state.path, file.name);
		if (path === null) {
			this.set({ status: withNote(badName) });
			return { ok: false, cause: 'bad-request' };
		}
		const op: Operation = { kind: 'upload', size: file.size, sent: 0, stopped: null, wake: null };
		const outcome = this.begin(op, { type: 'upload', path, size: file.size });
		if (this.op === op) {
			this.set({ transfer: { direction: 'upload', name: file.name, done: 0, size: file.size } });
			void this.pump(file, op);
		}
		const result = await outcome;
		this.status(result, 'Uploaded.');
		if (note !== null && !this.finished) this.set({ status: withNote(this.state.status) });
		if (!this.finished && this.opened) {
			const status = this.state.status;
			await this.list(this.state.path);
			if (!this.finished) this.set({ status });
		}
		return result;
	}

	private wait(op: Extract<Operation, { kind: 'upload' }>) {
		return new Promise<void>((resolve) => {
			const timer = setTimeout(() => {
				op.wake = null;
				resolve();
			}, pumpWaitMs);
			op.wake = () => {
				clearTimeout(timer);
				op.wake = null;
				resolve();
			};
		});
	}

	private progress(op: Extract<Operation, { kind: 'upload' }>, name: string) {
		if (this.op !== op) return;
		const done = Math.max(0, op.sent - this.socket.bufferedAmount);
		this.set({ transfer: { direction: 'upload', name, done, size: op.size } });
	}

	private async pump(file: Readable, op: Extract<Operation, { kind: 'upload' }>) {
		for (let offset = 0; offset < op.size; offset += sliceBytes) {
			while (!op.stopped && this.socket.bufferedAmount > bufferedLimit) await this.wait(op);
			if (op.stopped) return;
			const end = Math.min(op.size, offset + sliceBytes);
			let slice: Uint8Array | null = null;
			try {
				slice = new Uint8Array(await file.slice(offset, end).arrayBuffer());
			} catch {
				slice = null;
			}
			if (op.stopped) return;
			if (slice === null || slice.length !== end - offset) {
				op.stopped = 'unreadable';
				this.send(JSON.stringify({ type: 'cancel' }));
				return;
			}
			if (!this.send(slice)) return;
			op.sent += slice.length;
			this.progress(op, file.name);
		}
		while (!op.stopped && this.socket.bufferedAmount > 0) {
			await this.wait(op);
			this.progress(op, file.name);
		}
	}

	// Stops a transfer that has not yet moved all its bytes.
	cancel(): boolean {
		const op = this.op;
		if (!op || op.kind === 'list' || op.stopped) return false;
		if (op.kind === 'download' && op.expected !== null && op.received >= op.expected) return false;
		if (op.kind === 'upload' && op.sent >= op.size) return false;
		op.stopped = 'cancelled';
		if (op.kind === 'upload') op.wake?.();
		else op.chunks = [];
		this.send(JSON.stringify({ type: 'cancel' }));
		return true;
	}

	close() {
		if (!this.finished) this.ended(this.opened ? 'closed' : 'not-opened');
		try {
			this.socket.close(1000);
		} catch {
			// already closing
		}
	}
}
