import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { socketMaker } from '$lib/testing/fake-socket';
import type { TunnelEnd } from '$lib/sessions/words';
import { acceptedAnswer, reviewTexts, startReview, tested } from './host-key';
import { checkLink, linkTexts } from './links';
import { Admission, admissionBudget, admissionResume, cleanTitle, clampSize, filterPaste, readHubText, shortcutOf } from './protocol';
import { pageLeft } from '$lib/sessions/leaving';
import { TerminalTunnel } from './tunnel';

describe('terminal messages', () => {
	it.each([
		[0, 24, { cols: 1, rows: 24 }],
		[80, 5000, { cols: 80, rows: 1000 }],
		[Number.NaN, Number.POSITIVE_INFINITY, { cols: 1, rows: 1 }],
		[100.6, -3, { cols: 101, rows: 1 }]
	])('a size of %d x %d is sent as %j', (cols, rows, size) => {
		expect(clampSize(cols, rows)).toEqual(size);
	});

	it.each([
		['{"type":"ping"}', { type: 'ping' }],
		['{"type":"ping","x":1}', { type: 'ignored' }],
		['{"type":"end","reason":"TIMEOUT"}', { type: 'end', reason: 'TIMEOUT' }],
		['{"type":"end","reason":"TIMEOUT","x":1}', { type: 'ignored' }],
		['{"type":"end","reason":"WHATEVER"}', { type: 'ignored' }],
		['[1]', { type: 'ignored' }],
		['not json', { type: 'ignored' }],
		[`{"type":"ping","pad":"${'x'.repeat(250)}"}`, { type: 'ignored' }]
	])('the hub text %s reads as %j', (text, message) => {
		expect(readHubText(text)).toEqual(message);
	});

	it('pasted text keeps tab, line feed and carriage return of the controls', () => {
		expect(filterPaste('a\tb\nc\r\u0000\u001b[31md\u007f\u0085e')).toBe('a\tb\nc\r[31mde');
	});

	it('titles lose controls, format characters and separators, and keep 80 code points', () => {
		expect(cleanTitle('  \u001b]0;\u200bvim\u2028 x \u0007 ')).toBe(']0;vim x');
		expect([...cleanTitle('😀'.repeat(100))]).toHaveLength(80);
	});

	it.each([
		[{ key: 'c', metaKey: true, ctrlKey: false, shiftKey: false, altKey: false }, 'copy'],
		[{ key: 'C', metaKey: false, ctrlKey: true, shiftKey: true, altKey: false }, 'copy'],
		[{ key: 'c', metaKey: false, ctrlKey: true, shiftKey: false, altKey: false }, null],
		[{ key: 'V', metaKey: false, ctrlKey: true, shiftKey: true, altKey: false }, 'paste'],
		[{ key: 'f', metaKey: true, ctrlKey: false, shiftKey: false, altKey: true }, null],
		[{ key: 'F', metaKey: false, ctrlKey: true, shiftKey: true, altKey: false }, 'find']
	])('the keys %j are the shortcut %s', (event, shortcut) => {
		expect(shortcutOf(event)).toBe(shortcut);
	});

	it('output past the budget is dropped with one notice until the backlog drains to 4 MiB', () => {
		const a = new Admission();
		const mib = 1024 * 1024;
		expect(a.offer(admissionBudget - mib)).toBe('draw');
		expect(a.offer(2 * mib)).toBe('notice');
		expect(a.offer(10)).toBe('drop');
		a.drawn(admissionBudget - mib - admissionResume - 1);
		expect(a.offer(10)).toBe('drop');
		a.drawn(1);
		expect(a.offer(10)).toBe('draw');
	});
});

describe('the link guard', () => {
	it.each([
		['https://example.org/a?b#c', { ok: true, url: 'https://example.org/a?b#c', host: 'example.org' }],
		['http://198.51.100.7:8080', { ok: true, url: 'http://198.51.100.7:8080/', host: '198.51.100.7:8080' }],
		['javascript:alert(1)', { ok: false, message: linkTexts.scheme }],
		['file:///etc/passwd', { ok: false, message: linkTexts.scheme }],
		['not a link', { ok: false, message: linkTexts.scheme }],
		['https://ann:secret@example.org/', { ok: false, message: linkTexts.credentials }],
		['https://ann@example.org/', { ok: false, message: linkTexts.credentials }],
		[`https://example.org/${'a'.repeat(2040)}`, { ok: false, message: linkTexts.long }],
		[`https://example.org/${'é'.repeat(700)}`, { ok: false, message: linkTexts.long }]
	])('%s', (link, verdict) => {
		expect(checkLink(link)).toEqual(verdict);
	});
});

describe('the terminal tunnel', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	function opened() {
		const sockets = socketMaker();
		const output: Uint8Array[] = [];
		const ends: TunnelEnd[] = [];
		let connected = 0;
		const tunnel = new TerminalTunnel(
			'wss://hub.example.org/terminal?token=t',
			{ opened() {}, connected: () => connected++, ended: (e) => ends.push(e) },
			{ output: (b) => output.push(b), size: () => ({ cols: 0, rows: 5000 }) },
			sockets.make
		);
		const socket = sockets.made[0]!;
		socket.open();
		return { tunnel, socket, output, ends, connected: () => connected };
	}

	it('opens with the subprotocol and sends the clamped size at once', () => {
		const { socket, connected } = opened();
		expect(socket.protocol).toBe('pelko-terminal');
		expect(socket.binaryType).toBe('arraybuffer');
		expect(socket.texts()).toEqual([{ type: 'resize', cols: 1, rows: 1000 }]);
		expect(connected()).toBe(1);
	});

	it('a 100,000-byte paste goes out as four binary messages', () => {
		const { tunnel, socket } = opened();
		expect(tunnel.sendInput('x'.repeat(100_000))).toBe(true);
		expect(socket.binaries().map((b) => b.length)).toEqual([32_768, 32_768, 32_768, 1_696]);
	});

	it('a ping with another key is ignored but heard: the tunnel stays up past the liveness limit', () => {
		const { socket, ends } = opened();
		vi.advanceTimersByTime(10_000);
		socket.text({ type: 'ping', x: 1 });
		vi.advanceTimersByTime(10_000);
		expect(ends).toEqual([]);
		vi.advanceTimersByTime(5_001);
		expect(ends).toEqual([{ opened: true, closeCode: null, hubReason: null }]);
		expect(socket.closedWith).toBe(1000);
	});

	it('a quiet sender pings; resizes settle, and the same size is not sent twice', () => {
		const { tunnel, socket } = opened();
		vi.advanceTimersByTime(5_001);
		expect(socket.texts().at(-1)).toEqual({ type: 'ping' });
		tunnel.resized({ cols: 100, rows: 30 });
		tunnel.resized({ cols: 120, rows: 40 });
		vi.advanceTimersByTime(200);
		tunnel.resized({ cols: 120, rows: 40 });
		vi.advanceTimersByTime(200);
		expect(socket.texts().filter((m) => m.type === 'resize')).toEqual([
			{ type: 'resize', cols: 1, rows: 1000 },
			{ type: 'resize', cols: 120, rows: 40 }
		]);
	});

	it("output reaches the widget, the hub's end reason travels with the close, and nothing is sent after", () => {
		const { tunnel, socket, output, ends } = opened();
		socket.bytes(new TextEncoder().encode('pelko-42\r\n'));
		socket.text({ type: 'end', reason: 'REMOTE_CLOSED' });
		socket.hubCloses(1000);
		socket.hubCloses(1000);
		expect(new TextDecoder().decode(output[0])).toBe('pelko-42\r\n');
		expect(ends).toEqual([{ opened: true, closeCode: 1000, hubReason: 'REMOTE_CLOSED' }]);
		expect(tunnel.sendInput('ls')).toBe(false);
	});

	it('leaving the page closes the socket, and a tunnel that ended is left alone', () => {
		const first = opened();
		const second = opened();
		second.socket.hubCloses(1000);
		pageLeft();
		expect(first.socket.closedWith).toBe(1000);
		expect(second.socket.closedWith).toBeNull();
		first.socket.hubCloses(1000);
		expect(first.ends).toEqual([{ opened: true, closeCode: 1000, hubReason: null }]);
	});
});

describe('the host key review', () => {
	const key = { algorithm: 'ssh-ed25519', fingerprintSha256: 'ab'.repeat(32), firstSeenAt: '2026-01-01T00:00:00Z' };
	it.each([
		[{ ok: false as const, error: { code: 'INTERNAL' as const, message: 'x' } }, { step: 'warned', line: reviewTexts.testFailed, key: null }],
		[
			{ ok: true as const, data: { reachable: true, authenticated: true, hostKey: null, hostKeyChanged: false, message: null } },
			{ step: 'warned', line: reviewTexts.noNewKey, key: null }
		],
		[
			{ ok: true as const, data: { reachable: false, authenticated: null, hostKey: null, hostKeyChanged: false, message: null } },
			{ step: 'warned', line: reviewTexts.unreachable, key: null }
		],
		[{ ok: true as const, data: { reachable: true, authenticated: true, hostKey: key, hostKeyChanged: true, message: null } }, { step: 'reviewed', line: null, key }]
	])('a test answer %j', (answer, review) => {
		expect(tested(answer)).toEqual(review);
	});

	it('accepts only when the hub took the fingerprint read', () => {
		const reviewed = { step: 'accepting' as const, line: null, key };
		expect(acceptedAnswer(reviewed, { ok: true, data: key }).step).toBe('accepted');
		expect(acceptedAnswer(reviewed, { ok: true, data: { ...key, fingerprintSha256: 'cd'.repeat(32) } })).toEqual({
			step: 'warned',
			line: reviewTexts.refused,
			key: null
		});
		expect(startReview().step).toBe('warned');
	});
});
