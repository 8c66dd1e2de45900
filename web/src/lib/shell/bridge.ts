// The desktop's command bridge: present when the page runs in the desktop
// app's main view, which sets its marker before any script of the page.
import type { Bridge, Capabilities } from './capabilities';

export interface DesktopMarker {
	version: string;
	capabilities: readonly string[];
	invoke(name: string, args: object): Promise<unknown>;
	listen?(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<number>;
	unlisten?(id: number): Promise<unknown>;
}

const capabilityNames: readonly (keyof Capabilities)[] = [
	'keyStore',
	'webViewTabs',
	'popOut',
	'updates',
	'processLog',
	'thisMachine',
	'systemSettings',
	'builds',
	'mcpPermissions',
	'commandLine',
	'stayAwake',
	'localHub',
	'overlayTitleBar'
];

// The marker, when the page's global holds one of the right shape.
export function desktopMarker(global: unknown): DesktopMarker | null {
	const marker = (global as { __PELKO_DESKTOP__?: unknown } | null)?.__PELKO_DESKTOP__;
	if (typeof marker !== 'object' || marker === null) return null;
	const m = marker as Partial<DesktopMarker>;
	if (typeof m.invoke !== 'function' || !Array.isArray(m.capabilities)) return null;
	return m as DesktopMarker;
}

export function bridgeOf(marker: DesktopMarker | null): Bridge | null {
	if (!marker) return null;
	const bridge: Bridge = { invoke: (name, args) => marker.invoke(name, args) };
	if (typeof marker.listen === 'function' && typeof marker.unlisten === 'function') {
		bridge.listen = (event, handler) => marker.listen!(event, handler);
		bridge.unlisten = (id) => marker.unlisten!(id);
	}
	return bridge;
}

// The desktop turns on only what the shell says it serves, on top of what
// the platform allows.
export function servedCapabilities(allowed: Capabilities, marker: DesktopMarker | null): Capabilities {
	const served = new Set(marker?.capabilities ?? []);
	const out = { ...allowed };
	for (const name of capabilityNames) out[name] = allowed[name] && served.has(name);
	return out;
}
