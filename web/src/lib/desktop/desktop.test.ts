import { describe, expect, it, vi } from 'vitest';
import { accepted, certificateTexts, read, reading } from './certificate';
import { ClipboardText, clipboardLimit, isPlainText } from './clipboard';
import { pageLeft } from '$lib/sessions/leaving';
import { DesktopTunnel, phaseOf, splitAddress } from './client';
import { chord, KeyFilter, keysyms as k, pasteKeystroke } from './keys';
import { requested, signInTexts } from './sign-in';
import { devicePixels, displayScale, Resizer } from './view';

describe('the remote display in its pane', () => {
	it('shrinks a VNC display to fit and never grows it', () => {
		expect(displayScale('VNC', { width: 960, height: 1080 }, { width: 1920, height: 1080 }, 1)).toBe(0.5);
		expect(displayScale('VNC', { width: 3000, height: 2000 }, { width: 1920, height: 1080 }, 1)).toBe(1);
		expect(displayScale('VNC', { width: 960, height: 1080 }, { width: 0, height: 0 }, 1)).toBe(1);
	});

	it('draws RDP at one over the pixel ratio, the desktop being asked for in device pixels', () => {
		expect(displayScale('RDP', { width: 800, height: 600 }, { width: 1600, height: 1200 }, 2)).toBe(0.5);
		expect(displayScale('RDP', { width: 800, height: 600 }, { width: 800, height: 600 }, Number.NaN)).toBe(1);
		expect(devicePixels({ width: 5000, height: 0.2 }, 2)).toEqual({ width: 8192, height: 1 });
	});

	it('sends an RDP size 150 ms after the last change, and only a new one', () => {
		vi.useFakeTimers();
		const sent: Array<[number, number]> = [];
		const resizer = new Resizer({ width: 800, height: 600 }, (w, h) => sent.push([w, h]));
		resizer.changed({ width: 900, height: 600 });
		vi.advanceTimersByTime(100);
		resizer.changed({ width: 1000, height: 700 });
		vi.advanceTimersByTime(149);
		expect(sent).toEqual([]);
		vi.advanceTimersByTime(1);
		expect(sent).toEqual([[1000, 700]]);
		resizer.changed({ width: 1000, height: 700 });
		vi.advanceTimersByTime(200);
		resizer.changed({ width: 800, height: 600 });
		vi.advanceTimersByTime(150);
		expect(sent).toEqual([
			[1000, 700],
			[800, 600]
		]);
		vi.useRealTimers();
	});
});

describe('the keyboard', () => {
	it('keeps Cmd and Super shortcuts local: with Cmd held, Cmd+V sends nothing', () => {
		const filter = new KeyFilter(() => true);
		expect(filter.press(k.metaLeft)).toBe(false);
		expect(filter.press(k.upperV)).toBe(false);
		expect(filter.release(k.upperV)).toBe(false);
		expect(filter.release(k.metaLeft)).toBe(false);
		expect(filter.press(k.lowerV)).toBe(true);
		expect(filter.release(k.lowerV)).toBe(true);
	});

	it('leaves the paste chords to the browser only while paste is allowed', () => {
		let allowed = true;
		const filter = new KeyFilter(() => allowed);
		expect(filter.press(k.controlLeft)).toBe(true);
		expect(filter.press(k.lowerV)).toBe(false);
		expect(filter.release(k.lowerV)).toBe(false);
		expect(filter.press(k.shiftRight)).toBe(true);
		expect(filter.press(k.insert)).toBe(false);
		allowed = false;
		expect(filter.press(k.upperV)).toBe(true);
		expect(filter.controlHeld()).toBe(true);
	});

	it('types only "v" after a paste when Control is already held', () => {
		expect(pasteKeystroke(true)).toEqual([
			[k.lowerV, true],
			[k.lowerV, false]
		]);
		expect(pasteKeystroke(false)).toEqual(chord([k.controlLeft, k.lowerV]));
		expect(chord([1, 2, 3]).map(([key, down]) => `${key}${down ? '+' : '-'}`)).toEqual(['1+', '2+', '3+', '3-', '2-', '1-']);
	});
});

describe('the device clipboard', () => {
	it('reads plain text only, whatever the case or parameters', () => {
		expect(isPlainText('text/plain')).toBe(true);
		expect(isPlainText('Text/Plain; charset=utf-8')).toBe(true);
		expect(isPlainText('text/html')).toBe(false);
	});

	it('drops a text past a megabyte of characters for good', () => {
		const text = new ClipboardText();
		text.add('x'.repeat(clipboardLimit));
		expect(text.finished()).toBe('x'.repeat(clipboardLimit));
		text.add('y');
		text.add('z');
		expect(text.finished()).toBeNull();
	});
});

describe('the sign-in prompt', () => {
	it('asks for the requested fields in the order username, domain, password', () => {
		const asked = requested('RDP', ['password', 'username', 'domain']);
		expect(asked.kind === 'ask' && asked.fields.map((f) => f.name)).toEqual(['username', 'domain', 'password']);
		const vnc = requested('VNC', ['password']);
		expect(vnc.kind === 'ask' && vnc.fields.map((f) => [f.label, f.secret])).toEqual([['Password', true]]);
	});

	it('refuses what it cannot give: nothing, a domain for VNC, another name', () => {
		for (const names of [[], ['domain'], ['password', 'hostname']]) expect(requested('VNC', names).kind).toBe('refuse');
		expect(requested('RDP', ['port']).kind).toBe('refuse');
		expect(signInTexts.refused).toBe('The device asked for a sign-in Pelko cannot give. Session ended.');
	});
});

describe('a changed RDP certificate', () => {
	const certificate = { fingerprintSha256: 'ab'.repeat(32), subject: 'CN=desk', notAfter: '2027-01-01T00:00:00Z', firstSeenAt: '2026-01-01T00:00:00Z' };

	it('reads the certificate the device presents now', () => {
		expect(read({ ok: false, error: { code: 'INTERNAL', message: 'x' } })).toMatchObject({ step: 'failed', line: certificateTexts.testFailed });
		expect(read({ ok: true, data: { serverCertificate: certificate, certificateMatched: true } }).step).toBe('unchanged');
		expect(read({ ok: true, data: { reachable: true, message: '' } }).line).toBe(certificateTexts.noneReachable);
		expect(read({ ok: true, data: { reachable: false } }).line).toBe(certificateTexts.noneUnreachable);
		expect(read({ ok: true, data: { reachable: true, message: 'The device offers only standard RDP security.' } }).line).toBe(
			'The device offers only standard RDP security.'
		);
		expect(read({ ok: true, data: { serverCertificate: certificate, certificateMatched: false } })).toMatchObject({ step: 'shown', certificate: { subject: 'CN=desk' } });
	});

	it('reconnects on the same fingerprint, reads again when it changed again', () => {
		const shown = read({ ok: true, data: { serverCertificate: certificate } });
		expect(accepted(shown, { ok: true, data: certificate }).next).toBe('reconnect');
		expect(accepted(shown, { ok: false, error: { code: 'CONFLICT', message: 'changed' } })).toEqual({ next: 'read-again', line: certificateTexts.changedAgain });
		const other = accepted(shown, { ok: true, data: { ...certificate, fingerprintSha256: 'cd'.repeat(32) } });
		expect(other.next === 'stay' && other.review.line).toBe(certificateTexts.notAccepted);
		expect(reading().step).toBe('reading');
	});
});

describe('the tunnel', () => {
	it('connects to the address without its query and sends the token as the connect data', () => {
		expect(splitAddress('wss://hub.example/tunnel?token=a%2Bb')).toEqual({ base: 'wss://hub.example/tunnel', data: 'token=a%2Bb' });
	});

	// The library's own tunnel over a socket that only records what it is
	// given, under a client without a display (there is no page here).
	async function recorded(wakeSent: boolean, body: (t: { sockets: Array<{ onopen?: () => void; closed: boolean; receive(data: string): void }>; ended: unknown[]; opened: () => void; tunnel: DesktopTunnel }) => void) {
		vi.useFakeTimers();
		const sockets: Array<{ onopen?: () => void; closed: boolean; receive(data: string): void }> = [];
		class Recorded {
			onopen?: () => void;
			onmessage?: (e: { data: string }) => void;
			onclose?: (e: { code: number; reason: string }) => void;
			listeners: Array<[string, (e: { data: string }) => void]> = [];
			closed = false;
			constructor() {
				sockets.push(this);
			}
			addEventListener(type: string, listener: (e: { data: string }) => void) {
				this.listeners.push([type, listener]);
			}
			// A message as the browser hands it on: listeners first, then
			// the handler the library set.
			receive(data: string) {
				for (const [type, listener] of this.listeners) if (type === 'message') listener({ data });
				this.onmessage?.({ data });
			}
			send() {}
			close() {
				this.closed = true;
				this.onclose?.({ code: 1006, reason: '' });
			}
		}
		vi.stubGlobal('window', globalThis);
		vi.stubGlobal('WebSocket', Recorded);
		try {
			const real = (await import('guacamole-common-js')).default;
			class Client {
				constructor(private tunnel: { connect(data: string): void; disconnect(): void }) {}
				connect(data: string) {
					this.tunnel.connect(data);
				}
				disconnect() {
					this.tunnel.disconnect();
				}
			}
			const G = { ...real, Client } as unknown as typeof real;
			const ended: unknown[] = [];
			const opened = vi.fn();
			const tunnel = new DesktopTunnel(G, 'ws://hub.test/tunnel?token=t', wakeSent, { opened, connected: () => {}, ended: (e) => ended.push(e) }, { required: () => {}, copied: () => {} });
			body({ sockets, ended, opened, tunnel });
		} finally {
			vi.unstubAllGlobals();
			vi.useRealTimers();
		}
	}

	// The hub answers the upgrade only once the device is reached, which
	// after a wake can take two minutes.
	describe.each([
		[true, 100_000],
		[true, 1_000],
		[false, 14_000]
	])('the receive limit (after a wake: %s)', (wakeSent, quiet) => {
		it(`lets the hub take ${quiet / 1000} s to open, then ends after 15 s of silence`, async () => {
			await recorded(wakeSent, ({ sockets, ended, opened }) => {
				vi.advanceTimersByTime(quiet);
				expect(ended).toEqual([]);
				const [socket] = sockets;
				socket!.onopen?.();
				// The tunnel's id, and then nothing.
				socket!.receive('0.,36.0190a3f4-0000-7000-8000-000000000000;');
				expect(opened).toHaveBeenCalledOnce();
				vi.advanceTimersByTime(14_000);
				expect(ended).toEqual([]);
				vi.advanceTimersByTime(1_100);
				expect(ended).toHaveLength(1);
			});
		});
	});

	it('leaving the page closes the socket and ends the tunnel once', async () => {
		await recorded(false, ({ sockets, ended, tunnel }) => {
			const [socket] = sockets;
			socket!.onopen?.();
			socket!.receive('0.,36.0190a3f4-0000-7000-8000-000000000000;');
			pageLeft();
			expect(socket!.closed).toBe(true);
			expect(ended).toHaveLength(1);
			expect(tunnel.ended).toBe(true);
			pageLeft();
			expect(ended).toHaveLength(1);
		});
	});

	it('names the client states', () => {
		expect([0, 1, 2, 3, 4, 5, 9].map(phaseOf)).toEqual(['disconnected', 'connecting', 'waiting', 'connected', 'disconnected', 'disconnected', 'disconnected']);
	});
});
