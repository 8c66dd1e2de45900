// The session tabs of the shell: their order, the active one, and what a
// close leaves behind. Pure: the shell's store applies these to its state.
import type { DeviceOs, DeviceStatus, WebInterface } from '$lib/operations/types';

export type SessionProtocol = 'SSH' | 'RDP' | 'VNC';
export type TabProtocol = SessionProtocol | 'WEB';

export interface Rect {
	x: number;
	y: number;
	width: number;
	height: number;
}

// The web interface a WEB tab shows.
export type TabInterface = Pick<WebInterface, 'id' | 'deviceId' | 'url' | 'label' | 'pinnedFingerprintSha256'>;

export interface SessionTab {
	id: string;
	deviceId: string;
	deviceName: string;
	os: DeviceOs | null;
	distribution: string | null;
	protocol: TabProtocol;
	origin: Rect | null;
	sessionId: string | null;
	title: string;
	// WEB tabs: the interface and the device's status.
	web?: TabInterface;
	status?: DeviceStatus;
}

export interface TabsState {
	tabs: SessionTab[];
	active: string | null;
	counter: number;
}

export const emptyTabs = (): TabsState => ({ tabs: [], active: null, counter: 0 });

export interface OpenRequest {
	deviceId: string;
	deviceName: string;
	os?: DeviceOs | null;
	distribution?: string | null;
	protocol: TabProtocol;
	origin?: Rect | null;
	web?: TabInterface;
	status?: DeviceStatus;
}

export function openTab(state: TabsState, request: OpenRequest): { state: TabsState; id: string } {
	const counter = state.counter + 1;
	const id = `tab-${counter}`;
	const tab: SessionTab = {
		id,
		deviceId: request.deviceId,
		deviceName: request.deviceName,
		os: request.os ?? null,
		distribution: request.distribution ?? null,
		protocol: request.protocol,
		origin: request.origin ?? null,
		sessionId: null,
		title: ''
	};
	if (request.protocol === 'WEB' && request.web) {
		const { id: interfaceId, deviceId, url, label, pinnedFingerprintSha256 } = request.web;
		tab.web = { id: interfaceId, deviceId, url, label, pinnedFingerprintSha256 };
		tab.status = request.status ?? 'UNKNOWN';
		tab.title = label;
	}
	return { state: { tabs: [...state.tabs, tab], active: id, counter }, id };
}

export const selectTab = (state: TabsState, id: string): TabsState =>
	state.tabs.some((t) => t.id === id) ? { ...state, active: id } : state;

export const deselectTab = (state: TabsState): TabsState => ({ ...state, active: null });

const update = (state: TabsState, id: string, change: Partial<SessionTab>): TabsState => ({
	...state,
	tabs: state.tabs.map((t) => (t.id === id ? { ...t, ...change } : t))
});

export const retitleTab = (state: TabsState, id: string, title: string) => update(state, id, { title });
// A WEB tab never holds a session.
export const setTabSession = (state: TabsState, id: string, sessionId: string | null) =>
	state.tabs.find((t) => t.id === id)?.protocol === 'WEB' ? state : update(state, id, { sessionId });

// Settings changed or accepted an interface: its open tabs take it.
export const setTabInterface = (state: TabsState, web: TabInterface): TabsState => ({
	...state,
	tabs: state.tabs.map((t) => (t.web?.id === web.id ? { ...t, web: { ...t.web, url: web.url, label: web.label, pinnedFingerprintSha256: web.pinnedFingerprintSha256 } } : t))
});

export const setDeviceStatus = (state: TabsState, deviceId: string, status: DeviceStatus): TabsState =>
	state.tabs.some((t) => t.protocol === 'WEB' && t.deviceId === deviceId && t.status !== status)
		? { ...state, tabs: state.tabs.map((t) => (t.protocol === 'WEB' && t.deviceId === deviceId ? { ...t, status } : t)) }
		: state;

export const closeLabel = (tab: SessionTab) =>
	tab.protocol === 'WEB' && tab.web ? `Close ${tab.deviceName} ${tab.web.label}` : `Close ${tab.deviceName} ${tab.protocol} session`;

const clamp = (n: number, length: number) => Math.min(Math.max(0, Math.trunc(n)), Math.max(0, length - 1));

export function moveTab(state: TabsState, from: number, to: number): TabsState {
	if (state.tabs.length === 0) return state;
	const a = clamp(from, state.tabs.length);
	const b = clamp(to, state.tabs.length);
	if (a === b) return state;
	const tabs = [...state.tabs];
	const [moved] = tabs.splice(a, 1);
	tabs.splice(b, 0, moved!);
	return { ...state, tabs };
}

// Removes a tab; an active tab hands over to the one now at its index (or
// the last). The removed tab comes back so its live session can be ended.
export function closeTab(state: TabsState, id: string): { state: TabsState; closed: SessionTab | null } {
	const index = state.tabs.findIndex((t) => t.id === id);
	if (index < 0) return { state, closed: null };
	const closed = state.tabs[index]!;
	const tabs = state.tabs.filter((t) => t.id !== id);
	let active = state.active;
	if (active === id) active = tabs.length === 0 ? null : tabs[Math.min(index, tabs.length - 1)]!.id;
	return { state: { ...state, tabs, active }, closed };
}

export const endFailure = 'The hub could not end the session';
