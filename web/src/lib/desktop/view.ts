// How a remote display sits in its pane: its scale, and the RDP size sent
// after the pane settles.

export type DesktopProtocol = 'RDP' | 'VNC';

const positive = (n: number) => Number.isFinite(n) && n > 0;

// RDP is asked for in device pixels and drawn at 1 / ratio; VNC shrinks to
// fit the pane, never grows.
export function displayScale(protocol: DesktopProtocol, pane: { width: number; height: number }, remote: { width: number; height: number }, pixelRatio: number): number {
	if (protocol === 'RDP') return 1 / (positive(pixelRatio) ? pixelRatio : 1);
	if (!positive(remote.width) || !positive(remote.height) || !positive(pane.width) || !positive(pane.height)) return 1;
	return Math.min(1, pane.width / remote.width, pane.height / remote.height);
}

export const resizeDelayMs = 150;

const clamp = (n: number) => Math.min(8192, Math.max(1, Math.round(n)));

export function devicePixels(pane: { width: number; height: number }, pixelRatio: number): { width: number; height: number } {
	const ratio = positive(pixelRatio) ? pixelRatio : 1;
	return { width: clamp(pane.width * ratio), height: clamp(pane.height * ratio) };
}

// Sends a size 150 ms after the last pane change, only when it differs
// from the one last sent.
export class Resizer {
	private timer: ReturnType<typeof setTimeout> | undefined;

	constructor(
		private last: { width: number; height: number },
		private send: (width: number, height: number) => void
	) {}

	changed(size: { width: number; height: number }) {
		clearTimeout(this.timer);
		this.timer = setTimeout(() => {
			if (size.width === this.last.width && size.height === this.last.height) return;
			this.last = size;
			this.send(size.width, size.height);
		}, resizeDelayMs);
	}

	stop() {
		clearTimeout(this.timer);
	}
}
