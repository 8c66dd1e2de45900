// The shell's session windows: the tabs the strip shows and the stage
// holds, the one starter every pane goes through, and ending a closed
// tab's session at the hub.
import { getContext, setContext } from 'svelte';
import type { HubClient } from '$lib/hub/client';
import type { DeviceStatus } from '$lib/operations/types';
import { deviceTransfer, endSession, startSession } from '$lib/operations/sessions';
import { SessionStarter, type SessionHub } from './controller';
import {
	closeTab,
	deselectTab,
	emptyTabs,
	moveTab,
	openTab,
	retitleTab,
	selectTab,
	setDeviceStatus,
	setTabInterface,
	setTabSession,
	endFailure,
	type TabInterface,
	type OpenRequest,
	type SessionTab,
	type TabsState
} from './tabs';

export class SessionWindows {
	state: TabsState = $state(emptyTabs());
	readonly hub: SessionHub;
	readonly starter: SessionStarter;

	constructor(readonly client: HubClient) {
		this.hub = {
			origin: client.address.origin,
			startSession: (input) => startSession(client, input),
			endSession: (id) => endSession(client, id),
			readTransfer: (deviceId) => deviceTransfer(client, deviceId)
		};
		this.starter = new SessionStarter(this.hub, {
			get: (id) => this.state.tabs.find((t) => t.id === id),
			setSession: (id, sessionId) => (this.state = setTabSession(this.state, id, sessionId))
		});
	}

	get tabs(): SessionTab[] {
		return this.state.tabs;
	}

	get active(): string | null {
		return this.state.active;
	}

	open(request: OpenRequest): string {
		const made = openTab(this.state, request);
		this.state = made.state;
		return made.id;
	}

	// Settings saved these interfaces of a device: its open tabs take them.
	updateInterfaces(interfaces: readonly TabInterface[]) {
		for (const web of interfaces) this.state = setTabInterface(this.state, web);
	}

	setStatus(deviceId: string, status: DeviceStatus) {
		this.state = setDeviceStatus(this.state, deviceId, status);
	}

	select(id: string) {
		this.state = selectTab(this.state, id);
	}

	deselect() {
		if (this.state.active !== null) this.state = deselectTab(this.state);
	}

	retitle(id: string, title: string) {
		this.state = retitleTab(this.state, id, title);
	}

	move(from: number, to: number) {
		this.state = moveTab(this.state, from, to);
	}

	async close(id: string) {
		const { state, closed } = closeTab(this.state, id);
		this.state = state;
		this.starter.forget(id);
		if (!closed?.sessionId) return;
		const answer = await this.hub.endSession(closed.sessionId).catch(() => null);
		if (!answer?.ok) console.error('Ending the session failed:', `${endFailure} (${answer ? answer.error.code : 'failed'})`);
	}
}

const key = Symbol('pelko.sessions');
export const provideSessions = (windows: SessionWindows) => setContext(key, windows);
export const useSessions = () => getContext<SessionWindows | undefined>(key);
