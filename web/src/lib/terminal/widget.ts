// The terminal widget as the pane uses it: settings from the style's
// variables, Unicode 11 widths, a GPU renderer while it lasts, fitting,
// search and link detection.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';

export interface Widget {
	terminal: Terminal;
	fit: FitAddon;
	search: SearchAddon;
}

const ansi = [1, 11, 14, 13, 9, 15, 8, 5, 3, 11, 14, 13, 9, 15, 7, 6];
const ansiNames = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'] as const;

function theme(style: CSSStyleDeclaration): ITheme {
	const nord = (n: number) => style.getPropertyValue(`--nord-${n}`).trim() || undefined;
	const t: Record<string, string | undefined> = {
		background: nord(0),
		foreground: nord(4),
		cursor: nord(4),
		cursorAccent: nord(0),
		selectionBackground: nord(3),
		selectionForeground: nord(6),
		selectionInactiveBackground: nord(2)
	};
	ansi.forEach((n, i) => {
		const name = ansiNames[i % 8]!;
		t[i < 8 ? name : `bright${name[0]!.toUpperCase()}${name.slice(1)}`] = nord(n);
	});
	return t as ITheme;
}

function fontSize(style: CSSStyleDeclaration, root: CSSStyleDeclaration): number {
	const rem = parseFloat(style.getPropertyValue('--text-xs'));
	const base = parseFloat(root.fontSize);
	if (!Number.isFinite(rem)) return 12;
	return rem * (Number.isFinite(base) ? base : 16);
}

export async function loadMonoFont(): Promise<string> {
	const family = getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim() || "'IBM Plex Mono'";
	try {
		await document.fonts.load(`12px ${family}`);
	} catch {
		// the fallbacks draw
	}
	return `${family}, ui-monospace, monospace`;
}

export function createWidget(host: HTMLElement, fontFamily: string, onLink: (event: MouseEvent, uri: string) => void): Widget {
	const style = getComputedStyle(document.documentElement);
	const terminal = new Terminal({
		scrollback: 5000,
		fontFamily,
		fontSize: fontSize(style, style),
		cursorBlink: false,
		minimumContrastRatio: 4.5,
		allowProposedApi: true,
		theme: theme(style)
	});
	const fit = new FitAddon();
	const search = new SearchAddon();
	terminal.loadAddon(fit);
	terminal.loadAddon(search);
	terminal.loadAddon(new Unicode11Addon());
	terminal.unicode.activeVersion = '11';
	terminal.loadAddon(new WebLinksAddon(onLink));
	terminal.open(host);
	try {
		const webgl = new WebglAddon();
		webgl.onContextLoss(() => webgl.dispose());
		terminal.loadAddon(webgl);
	} catch {
		// the DOM renderer draws instead
	}
	return { terminal, fit, search };
}
