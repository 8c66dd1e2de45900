import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { socketMaker, type FakeSocket } from '$lib/testing/fake-socket';
import { pageLeft } from '$lib/sessions/leaving';
import { FilesConnection, causeTexts, endTexts, type PanelState, type Readable } from './connection';
import { childPath, leftOutText, parentPath, saveName, sizeText } from './paths';
import { readHubMessage, requestText } from './protocol';

describe('file paths and names', () => {
	it.each([
		['/home/a/', '/home'],
		['/home/a', '/home'],
		['a', '.'],
		['a/b', 'a'],
		['/', '/'],
		['///', '/'],
		['/home', '/'],
		['.', '.']
	])('up from %s is %s', (path, parent) => {
		expect(parentPath(path)).toBe(parent);
	});

	it.each([
		['.', 'notes.txt', './notes.txt'],
		['/', 'etc', '/etc'],
		['/home/a', 'b', '/home/a/b'],
		['/home', '', null],
		['/home', '..', null],
		['/home', '.', null],
		['/home', 'a/b', null],
		['/home', 'a\0b', null]
	])('in %s the name %j is %j', (path, name, child) => {
		expect(childPath(path, name)).toBe(child);
	});

	const long = `${'é'.repeat(200)}.tar.gz`;
	it.each([
		['..report.pdf ', 'report.pdf'],
		['dir/sub\\evil.sh', 'evil.sh'],
		['\u0000\u202e.. ', 'download'],
		['a\u200bb\u0007.txt', 'ab.txt'],
		[long, 'cut to 255 bytes with its extension']
	])('%j is saved as %j', (name, saved) => {
		const result = saveName(name);
		expect(new TextEncoder().encode(result).length).toBeLessThanOrEqual(255);
		if (name === long) {
			expect(result.endsWith('.gz')).toBe(true);
			expect(new TextEncoder().encode(result).length).toBe(255);
		} else expect(result).toBe(saved);
	});

	it.each([
		[null, '—'],
		[0, '0 B'],
		[1023, '1023 B'],
		[1536, '1.5 KiB'],
		[10 * 1024, '10 KiB'],
		[5.25 * 1024 ** 3, '5.3 GiB'],
		[300 * 1024 ** 4, '300 TiB']
	])('%j bytes read %s', (size, text) => {
		expect(sizeText(size)).toBe(text);
	});

	it.each<[string[], string | null]>([
		[[], null],
		[['b.txt'], 'One file at a time: b.txt was not uploaded.'],
		[['b.txt', 'c.txt'], 'One file at a time: b.txt and c.txt were not uploaded.'],
		[['b', 'c', 'd'], 'One file at a time: b, c and d were not uploaded.'],
		[['b', 'c', 'd', 'e', 'f'], 'One file at a time: b, c, d and 2 more were not uploaded.']
	])('the files dropped beside the first, %j, read %j', (names, text) => {
		expect(leftOutText(names)).toBe(text);
	});
});

describe('file relay messages', () => {
	it.each([
		[{ type: 'list', path: '.' }, '{"type":"list","path":"."}'],
		[{ type: 'upload', path: './a', size: 0 }, '{"type":"upload","path":"./a","size":0}'],
		[{ type: 'cancel' }, '{"type":"cancel"}'],
		[{ type: 'list', path: '' }, null],
		[{ type: 'download', path: 'a\0' }, null],
		[{ type: 'download', path: 'a\ud800' }, null],
		[{ type: 'list', path: 'é'.repeat(2049) }, null],
		[{ type: 'list', path: 'a'.repeat(4096) }, null],
		[{ type: 'upload', path: 'a', size: -1 }, null],
		[{ type: 'upload', path: 'a', size: 2 ** 53 }, null]
	] as const)('%j is sent as %j', (request, text) => {
		expect(requestText(request)).toBe(text);
	});

	const entry = { name: 'a', kind: 'file', size: 3, modifiedAt: '2026-01-01T10:00:00.123Z' };
	it.each([
		[{ type: 'ping' }, true],
		[{ type: 'ping', x: 1 }, false],
		[{ type: 'done' }, true],
		[{ type: 'download', size: 10 }, true],
		[{ type: 'download', size: 1.5 }, false],
		[{ type: 'refused', reason: 'EXISTS' }, true],
		[{ type: 'refused', reason: 'LATER' }, false],
		[{ type: 'entries', path: '.', entries: [entry, { ...entry, kind: 'dir', size: null, modifiedAt: null }] }, true],
		[{ type: 'entries', path: '.', entries: [{ ...entry, extra: 1 }] }, false],
		[{ type: 'entries', path: '.', entries: [{ ...entry, kind: 'socket' }] }, false],
		[{ type: 'entries', path: '.', entries: [{ ...entry, modifiedAt: '2026-01-01 10:00:00' }] }, false],
		[{ type: 'entries', path: '.', entries: [{ ...entry, modifiedAt: '2026-01-01T10:00:00+02:00' }] }, true],
		[{ type: 'entries', path: '', entries: [] }, false],
		[{ type: 'entries', path: '.', entries: Array(10_000).fill(entry) }, true],
		[{ type: 'entries', path: '.', entries: Array(10_001).fill(entry) }, false]
	])('%j is understood: %s', (message, understood) => {
		expect(readHubMessage(JSON.stringify(message)) !== null).toBe(understood);
	});
});

class Bytes implements Readable {
	constructor(
		readonly name: string,
		private data: Uint8Array,
		private short = false
	) {}
	get size() {
		return this.data.length;
	}
	slice(start: number, end: number) {
		const part = this.data.slice(start, this.short ? end - 1 : end);
		return { arrayBuffer: async () => part.buffer };
	}
}

describe('the file connection', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	function ready() {
		const sockets = socketMaker();
		const saved: { name: string; bytes: Uint8Array }[] = [];
		const states: PanelState[] = [];
		const files = new FilesConnection('wss://hub.example.org/files?token=t', { change: (s) => states.push(s), save: (name, bytes) => saved.push({ name, bytes }) }, sockets.make);
		const socket = sockets.made[0]!;
		socket.open();
		expect(socket.texts()).toEqual([{ type: 'list', path: '.' }]);
		socket.text({ type: 'entries', path: '/home/ann', entries: [] });
		return { files, socket, saved, last: () => states.at(-1)! };
	}

	const flush = async () => {
		for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
	};

	it('lists the starting folder on open and downloads exactly the announced bytes', async () => {
		const { files, socket, saved, last } = ready();
		expect(last()).toMatchObject({ phase: 'ready', path: '/home/ann', entries: [] });
		const done = files.download('..notes.txt ');
		expect(socket.texts().at(-1)).toEqual({ type: 'download', path: '/home/ann/..notes.txt ' });
		socket.text({ type: 'download', size: 5 });
		socket.bytes(new Uint8Array([1, 2]));
		socket.bytes(new Uint8Array([3, 4, 5]));
		socket.text({ type: 'done' });
		expect(await done).toEqual({ ok: true });
		expect(saved).toHaveLength(1);
		expect([...saved[0]!.bytes]).toEqual([1, 2, 3, 4, 5]);
		expect(last().status).toBe('Downloaded.');
	});

	it('a download announced as 10 bytes that receives 11 ends the connection as misread', async () => {
		const { files, socket, last } = ready();
		const done = files.download('a');
		socket.text({ type: 'download', size: 10 });
		socket.bytes(new Uint8Array(11));
		expect(await done).toEqual({ ok: false, cause: 'ended' });
		expect(last()).toMatchObject({ phase: 'ended', status: endTexts.misread });
		expect(socket.closedWith).toBe(1000);
	});

	it('a listing of 10,001 entries ends the connection as misread', () => {
		const { files, socket, last } = ready();
		void files.list('/');
		socket.text({ type: 'entries', path: '/', entries: Array(10_001).fill({ name: 'a', kind: 'file', size: 1, modifiedAt: null }) });
		expect(last().status).toBe(endTexts.misread);
	});

	it('an empty file uploads as the request alone and succeeds on done', async () => {
		const { files, socket, last } = ready();
		const done = files.upload(new Bytes('empty', new Uint8Array(0)));
		await flush();
		expect(socket.texts().at(-1)).toEqual({ type: 'upload', path: '/home/ann/empty', size: 0 });
		expect(socket.binaries()).toHaveLength(0);
		socket.text({ type: 'done' });
		await flush();
		expect(socket.texts().at(-1)).toEqual({ type: 'list', path: '/home/ann' });
		socket.text({ type: 'entries', path: '/home/ann', entries: [{ name: 'empty', kind: 'file', size: 0, modifiedAt: null }] });
		expect(await done).toEqual({ ok: true });
		expect(last()).toMatchObject({ status: 'Uploaded.', busy: false });
	});

	it('names the files dropped beside the one uploaded, whatever its outcome, through the listing after it', async () => {
		const { files, socket, last } = ready();
		const done = files.upload(new Bytes('a.txt', new Uint8Array(0)), ['b.txt']);
		await flush();
		expect(socket.texts().filter((m) => m.type === 'upload')).toEqual([{ type: 'upload', path: '/home/ann/a.txt', size: 0 }]);
		socket.text({ type: 'done' });
		await flush();
		socket.text({ type: 'entries', path: '/home/ann', entries: [{ name: 'a.txt', kind: 'file', size: 0, modifiedAt: null }] });
		expect(await done).toEqual({ ok: true });
		expect(last().status).toBe('Uploaded. One file at a time: b.txt was not uploaded.');

		const refused = files.upload(new Bytes('a.txt', new Uint8Array(0)), ['b.txt', 'c.txt']);
		await flush();
		socket.text({ type: 'refused', reason: 'EXISTS' });
		await flush();
		socket.text({ type: 'entries', path: '/home/ann', entries: [] });
		expect(await refused).toEqual({ ok: false, cause: 'EXISTS' });
		expect(last().status).toBe(`${causeTexts.EXISTS} One file at a time: b.txt and c.txt were not uploaded.`);

		expect(await files.upload(new Bytes('..', new Uint8Array(0)), ['b.txt'])).toEqual({ ok: false, cause: 'bad-request' });
		expect(last().status).toBe(`${causeTexts['bad-request']} One file at a time: b.txt was not uploaded.`);
	});

	it('an upload pumps 64 KiB slices, waits while a megabyte is buffered, and keeps the refusal on the status line', async () => {
		const { files, socket, last } = ready();
		const data = new Uint8Array(200_000).map((_, i) => i % 251);
		socket.bufferedAmount = 2_000_000;
		const done = files.upload(new Bytes('big.bin', data));
		await flush();
		expect(socket.binaries()).toHaveLength(0);
		socket.bufferedAmount = 0;
		await vi.advanceTimersByTimeAsync(60);
		await flush();
		expect(socket.binaries().map((b) => b.length)).toEqual([65_536, 65_536, 65_536, 3_392]);
		expect(socket.binaries().flatMap((b) => [...b])).toEqual([...data]);
		socket.text({ type: 'refused', reason: 'EXISTS' });
		await flush();
		socket.text({ type: 'entries', path: '/home/ann', entries: [] });
		expect(await done).toEqual({ ok: false, cause: 'EXISTS' });
		expect(socket.texts().some((m) => m.type === 'cancel')).toBe(true);
		expect(last().status).toBe('A file with this name exists. Pelko never replaces a file.');
	});

	it('a file that reads short stops as unreadable with a cancel', async () => {
		const { files, socket, last } = ready();
		const done = files.upload(new Bytes('short', new Uint8Array(10), true));
		await flush();
		expect(socket.texts().at(-1)).toEqual({ type: 'cancel' });
		socket.text({ type: 'done' });
		await flush();
		socket.text({ type: 'entries', path: '/home/ann', entries: [] });
		expect(await done).toEqual({ ok: false, cause: 'unreadable' });
		expect(last().status).toBe(causeTexts.unreadable);
	});

	it('one operation at a time; a cancelled download settles as cancelled', async () => {
		const { files, socket, last } = ready();
		const first = files.download('a');
		expect(await files.list('/')).toEqual({ ok: false, cause: 'busy' });
		socket.text({ type: 'download', size: 4 });
		socket.bytes(new Uint8Array(2));
		expect(files.cancel()).toBe(true);
		socket.text({ type: 'refused', reason: 'NOT_FOUND' });
		expect(await first).toEqual({ ok: false, cause: 'cancelled' });
		expect(last().status).toBe('Transfer cancelled.');
	});

	it.each([
		[1000, endTexts.closed],
		[1001, endTexts['hub-restarting']],
		[1002, endTexts['refused-message']],
		[1011, endTexts.failed],
		[4002, endTexts['went-quiet']],
		[1006, endTexts.ended]
	])('a close with %i reads %s', (code, text) => {
		const { socket, last } = ready();
		socket.hubCloses(code);
		expect(last()).toMatchObject({ phase: 'ended', status: text });
	});

	it('a connection that never opened, and a silent hub, end with their texts', () => {
		const sockets = socketMaker();
		let state: PanelState | null = null;
		new FilesConnection('wss://x/files?token=t', { change: (s) => (state = s), save: () => {} }, sockets.make);
		(sockets.made[0] as FakeSocket).hubCloses(1006);
		expect(state!.status).toBe(endTexts['not-opened']);
		const { socket, last } = ready();
		vi.advanceTimersByTime(5_001);
		expect(socket.texts().at(-1)).toEqual({ type: 'ping' });
		vi.advanceTimersByTime(10_000);
		expect(last().status).toBe(endTexts.lost);
	});

	it('leaving the page closes the socket, and a connection that ended is left alone', () => {
		const open = ready();
		const ended = ready();
		ended.socket.hubCloses(1011);
		pageLeft();
		expect(open.socket.closedWith).toBe(1000);
		expect(open.last()).toMatchObject({ phase: 'ended', status: endTexts.closed });
		expect(ended.socket.closedWith).toBeNull();
	});
});
