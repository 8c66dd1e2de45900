// The keyboard of a remote-desktop pane: the keysyms it names, which keys
// reach the device, and the keys menu.

export const keysyms = {
	controlLeft: 65507,
	controlRight: 65508,
	altLeft: 65513,
	shiftLeft: 65505,
	shiftRight: 65506,
	metaLeft: 65511,
	metaRight: 65512,
	superLeft: 65515,
	superRight: 65516,
	delete: 65535,
	escape: 65307,
	tab: 65289,
	f4: 65473,
	print: 65377,
	insert: 65379,
	upperV: 86,
	lowerV: 118
} as const;

const k = keysyms;
const commandKeys: ReadonlySet<number> = new Set([k.metaLeft, k.metaRight, k.superLeft, k.superRight]);
const controlKeys: ReadonlySet<number> = new Set([k.controlLeft, k.controlRight]);
const shiftKeys: ReadonlySet<number> = new Set([k.shiftLeft, k.shiftRight]);

export interface KeyMenuEntry {
	label: string;
	hint: string;
	keys: number[];
}

export const keyMenu: KeyMenuEntry[] = [
	{ label: 'Ctrl+Alt+Delete', hint: 'Secure attention', keys: [k.controlLeft, k.altLeft, k.delete] },
	{ label: 'Alt+Tab', hint: 'Switch windows', keys: [k.altLeft, k.tab] },
	{ label: 'Alt+F4', hint: 'Close window', keys: [k.altLeft, k.f4] },
	{ label: 'Windows key', hint: 'Start menu', keys: [k.superLeft] },
	{ label: 'Print Screen', hint: 'Screenshot', keys: [k.print] },
	{ label: 'Esc', hint: 'Escape', keys: [k.escape] },
	{ label: 'Tab', hint: 'Next field', keys: [k.tab] }
];

// Presses in order, releases in reverse: [keysym, pressed] pairs.
export function chord(keys: number[]): Array<[number, boolean]> {
	return [...keys.map((key): [number, boolean] => [key, true]), ...[...keys].reverse().map((key): [number, boolean] => [key, false])];
}

// Which presses and releases go to the device. Keys held are tracked as the
// browser reports them; a release goes out only for a press that did.
export class KeyFilter {
	private held = new Set<number>();
	private sent = new Set<number>();

	constructor(private pasteAllowed: () => boolean) {}

	// True when the press goes to the device; false leaves it to the browser.
	press(keysym: number): boolean {
		this.held.add(keysym);
		if ([...this.held].some((key) => commandKeys.has(key))) return false;
		if (this.pasteAllowed()) {
			const control = [...this.held].some((key) => controlKeys.has(key));
			const shift = [...this.held].some((key) => shiftKeys.has(key));
			if ((control && (keysym === k.upperV || keysym === k.lowerV)) || (shift && keysym === k.insert)) return false;
		}
		this.sent.add(keysym);
		return true;
	}

	// True when the release goes to the device.
	release(keysym: number): boolean {
		this.held.delete(keysym);
		return this.sent.delete(keysym);
	}

	controlHeld(): boolean {
		return [...this.sent].some((key) => controlKeys.has(key));
	}
}

// The keystroke typed after a paste: Control_L (unless a Control key is
// held already) and "v", released in reverse.
export function pasteKeystroke(controlHeld: boolean): Array<[number, boolean]> {
	return chord(controlHeld ? [k.lowerV] : [k.controlLeft, k.lowerV]);
}
