// The open modals, topmost last, and the focus rules they share.
import { writable } from 'svelte/store';

const stack: symbol[] = [];
// True while any overlay is open, so the shell can hold page reactions.
export const overlayOpen = writable(false);

export function pushModal(): symbol {
	const id = Symbol('modal');
	stack.push(id);
	overlayOpen.set(true);
	return id;
}

export function popModal(id: symbol): void {
	const at = stack.indexOf(id);
	if (at >= 0) stack.splice(at, 1);
	overlayOpen.set(stack.length > 0);
}

export const isTopmost = (id: symbol) => stack[stack.length - 1] === id;

const selector = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]';

function usable(element: HTMLElement): boolean {
	if ((element as HTMLButtonElement).disabled) return false;
	if (element.closest('[inert]') || element.closest('[hidden]')) return false;
	if (element.getAttribute('tabindex') === '-1') return false;
	return element.getClientRects().length > 0 || element === document.activeElement;
}

// The tab stops inside a container; a group of radio buttons with one name
// is one stop, at its checked (or focused) member.
export function tabStops(container: HTMLElement): HTMLElement[] {
	const out: HTMLElement[] = [];
	const radios = new Map<string, HTMLInputElement[]>();
	for (const element of container.querySelectorAll<HTMLElement>(selector)) {
		if (!usable(element)) continue;
		if (element instanceof HTMLInputElement && element.type === 'radio' && element.name) {
			const group = radios.get(element.name);
			if (group) {
				group.push(element);
				continue;
			}
			radios.set(element.name, [element]);
		}
		out.push(element);
	}
	return out.map((element) => {
		if (!(element instanceof HTMLInputElement) || element.type !== 'radio' || !element.name) return element;
		const group = radios.get(element.name)!;
		return group.find((r) => r === document.activeElement) ?? group.find((r) => r.checked) ?? element;
	});
}

export function firstFocus(container: HTMLElement): HTMLElement {
	const marked = container.querySelector<HTMLElement>('[autofocus], [data-autofocus]');
	if (marked && usable(marked)) return marked;
	const stops = tabStops(container);
	return stops.find((element) => !element.hasAttribute('data-dismiss')) ?? stops[0] ?? container;
}

// Where Tab (or Shift+Tab) goes from the focused element.
export function cycle(container: HTMLElement, backwards: boolean): HTMLElement {
	const stops = tabStops(container);
	if (stops.length === 0) return container;
	const at = stops.indexOf(document.activeElement as HTMLElement);
	const next = at < 0 ? (backwards ? stops.length - 1 : 0) : (at + (backwards ? -1 : 1) + stops.length) % stops.length;
	return stops[next]!;
}

// The element the operator last clicked, so a modal opened by it returns the
// focus there (a clicked button is not focused in every browser). A key
// press since means the next modal is opened from the keyboard, whose focus
// then counts.
let lastClicked: HTMLElement | null = null;
if (typeof document !== 'undefined') {
	document.addEventListener(
		'pointerdown',
		(event) => {
			const target = event.target instanceof Element ? event.target.closest<HTMLElement>(selector) : null;
			lastClicked = target;
		},
		true
	);
	document.addEventListener('keydown', () => (lastClicked = null), true);
}

export function returnTarget(): HTMLElement | null {
	if (lastClicked && lastClicked.isConnected) return lastClicked;
	return document.activeElement instanceof HTMLElement ? document.activeElement : null;
}
