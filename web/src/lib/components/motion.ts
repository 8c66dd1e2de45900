// Motion shared by every screen: durations that reduced motion shortens,
// list children entering one after another, and a drag routine along one
// axis that carries the gesture's speed to its release.
import { cubicOut } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';

export const durations = { press: 100, fast: 150, base: 200, highlight: 1500, breathe: 2400 } as const;
export const staggerStepMs = 20;
export const staggerLimit = 8;

export function reducedMotion(): boolean {
	if (typeof document === 'undefined') return false;
	const chosen = document.documentElement.getAttribute('data-motion');
	if (chosen === 'reduce') return true;
	if (chosen === 'full') return false;
	return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function motionDuration(name: keyof typeof durations): number {
	return name === 'press' && reducedMotion() ? 0 : durations[name];
}

// The delay of the list child at `index`.
export function staggerDelay(index: number, reduced: boolean): number {
	return reduced ? 0 : Math.min(index, staggerLimit) * staggerStepMs;
}

// Fades in and rises out of a blur; only fades under reduced motion.
export function enter(_node: Element, { index = 0 }: { index?: number } = {}): TransitionConfig {
	const reduced = reducedMotion();
	return {
		delay: staggerDelay(index, reduced),
		duration: durations.base,
		easing: cubicOut,
		css: (t) => (reduced ? `opacity: ${t}` : `opacity: ${t}; transform: translateY(${(1 - t) * 6}px); filter: blur(${(1 - t) * 3}px)`)
	};
}

export interface DragMove {
	offset: number; // from the grab, in pixels
	velocity: number; // pixels per millisecond
}

export interface DragHandlers {
	grab?(): void;
	move(move: DragMove): void;
	release(move: DragMove): void;
}

// Follows a pointer along one axis from a grab to its release.
export function drag(node: HTMLElement, { axis, handlers }: { axis: 'x' | 'y'; handlers: DragHandlers }) {
	let start = 0;
	let last = 0;
	let lastAt = 0;
	let velocity = 0;
	const coordinate = (event: PointerEvent) => (axis === 'x' ? event.clientX : event.clientY);

	function down(event: PointerEvent) {
		if (event.button !== 0) return;
		node.setPointerCapture(event.pointerId);
		start = last = coordinate(event);
		lastAt = event.timeStamp;
		velocity = 0;
		handlers.grab?.();
		node.addEventListener('pointermove', moveHandler);
		node.addEventListener('pointerup', upHandler, { once: true });
		node.addEventListener('pointercancel', upHandler, { once: true });
	}
	function moveHandler(event: PointerEvent) {
		const at = coordinate(event);
		const elapsed = event.timeStamp - lastAt;
		if (elapsed > 0) velocity = (at - last) / elapsed;
		last = at;
		lastAt = event.timeStamp;
		handlers.move({ offset: at - start, velocity });
	}
	function upHandler() {
		node.removeEventListener('pointermove', moveHandler);
		handlers.release({ offset: last - start, velocity });
	}
	node.addEventListener('pointerdown', down);
	return {
		destroy() {
			node.removeEventListener('pointerdown', down);
			node.removeEventListener('pointermove', moveHandler);
		}
	};
}

// Resistance beyond the ends of a range, so a drag past them gives a little.
export function rubberBand(value: number, min: number, max: number, constant = 0.55): number {
	if (value < min) return min - (min - value) * constant;
	if (value > max) return max + (value - max) * constant;
	return value;
}
