// The terminal relay's messages, the size the widget reports, pasted text,
// titles the device sets, and the budget for output not yet drawn.
import { isEndReason } from '$lib/sessions/words';

export const pieceBytes = 32_768;
export const keepAliveMs = 5_000;
export const livenessMs = 15_000;
export const resizeDelayMs = 150;

const clampSide = (n: number) => (Number.isFinite(n) ? Math.min(1000, Math.max(1, Math.round(n))) : 1);

export interface TerminalSize {
	cols: number;
	rows: number;
}

export const clampSize = (cols: number, rows: number): TerminalSize => ({ cols: clampSide(cols), rows: clampSide(rows) });

export const resizeMessage = (size: TerminalSize) => JSON.stringify({ type: 'resize', cols: size.cols, rows: size.rows });
export const pingMessage = JSON.stringify({ type: 'ping' });

// Keystrokes and pasted text as the binary messages that carry them.
export function pieces(bytes: Uint8Array): Uint8Array[] {
	const out: Uint8Array[] = [];
	for (let at = 0; at < bytes.length; at += pieceBytes) out.push(bytes.subarray(at, Math.min(bytes.length, at + pieceBytes)));
	return out;
}

export type HubMessage = { type: 'ping' } | { type: 'end'; reason: string } | { type: 'ignored' };

// A text message from the hub: only the exact ping and end shapes count;
// anything else is heard and ignored.
export function readHubText(text: string): HubMessage {
	if (text.length > 256) return { type: 'ignored' };
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		return { type: 'ignored' };
	}
	if (typeof value !== 'object' || value === null || Array.isArray(value)) return { type: 'ignored' };
	const keys = Object.keys(value);
	const o = value as Record<string, unknown>;
	if (o.type === 'ping' && keys.length === 1) return { type: 'ping' };
	if (o.type === 'end' && keys.length === 2 && 'reason' in o && isEndReason(o.reason)) return { type: 'end', reason: o.reason };
	return { type: 'ignored' };
}

// Pasted text keeps tab, line feed and carriage return of the controls.
// eslint-disable-next-line no-control-regex
export const filterPaste = (text: string) => text.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g, '');

// A title from the device without controls, format characters or line and
// paragraph separators, trimmed, at most 80 code points.
export function cleanTitle(title: string): string {
	const plain = title.replace(/[\p{Cc}\p{Cf}\u2028\u2029]/gu, '').trim();
	return [...plain].slice(0, 80).join('');
}

export const admissionBudget = 16 * 1024 * 1024;
export const admissionResume = 4 * 1024 * 1024;
export const skippedNotice = 'Some output was skipped. Press Ctrl+L to redraw.';

// Output handed to the widget and not yet drawn. A message that would pass
// the budget is dropped with the notice, and later ones silently until the
// backlog has drained to the resume mark.
export class Admission {
	backlog = 0;
	private skipping = false;

	// 'draw', or 'notice' for the first dropped message, or 'drop'.
	offer(size: number): 'draw' | 'notice' | 'drop' {
		if (this.skipping) {
			if (this.backlog > admissionResume) return 'drop';
			this.skipping = false;
		}
		if (this.backlog + size > admissionBudget) {
			this.skipping = true;
			return 'notice';
		}
		this.backlog += size;
		return 'draw';
	}

	drawn(size: number) {
		this.backlog = Math.max(0, this.backlog - size);
	}
}

export const keys = [
	{ label: 'Ctrl+C', meaning: 'Interrupt', byte: 3 },
	{ label: 'Ctrl+D', meaning: 'End of input', byte: 4 },
	{ label: 'Ctrl+Z', meaning: 'Suspend', byte: 26 },
	{ label: 'Ctrl+L', meaning: 'Clear screen', byte: 12 },
	{ label: 'Esc', meaning: 'Escape', byte: 27 },
	{ label: 'Tab', meaning: 'Complete', byte: 9 }
] as const;

export type Shortcut = 'copy' | 'paste' | 'find' | null;

export function shortcutOf(e: { key: string; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean; altKey: boolean }): Shortcut {
	if (e.altKey) return null;
	const key = e.key.toLowerCase();
	const chord = (e.metaKey && !e.ctrlKey) || (e.ctrlKey && e.shiftKey && !e.metaKey);
	if (!chord) return null;
	if (key === 'c') return 'copy';
	if (key === 'v') return 'paste';
	if (key === 'f') return 'find';
	return null;
}

export const clipboardTexts = {
	readFailed: 'Could not read your clipboard. Allow access, or paste with the keyboard.',
	copyFailed: 'Could not copy to your clipboard.'
} as const;
