// Keeping this computer awake: the status the desktop answers, the words of
// its levels, floors and state, the failure texts, and the rule that an
// event arriving during a command makes the section read the status again.
import type { Bridge } from '$lib/shell/capabilities';

export type Level = 'off' | 'awake' | 'lid-closed';

export interface StayAwakeStatus {
	level: Level;
	batteryFloor: number | null;
	held: Level;
	pause: null | 'low-battery' | 'lid-not-ready' | 'unavailable';
	lid: 'ready' | 'needs-set-up' | 'unsupported';
}

const levels: readonly string[] = ['off', 'awake', 'lid-closed'];
const pauses: readonly string[] = ['low-battery', 'lid-not-ready', 'unavailable'];
const lids: readonly string[] = ['ready', 'needs-set-up', 'unsupported'];

export function stayAwakeOf(value: unknown): StayAwakeStatus | undefined {
	if (typeof value !== 'object' || value === null) return undefined;
	const v = value as Record<string, unknown>;
	const floor = v.batteryFloor;
	if (typeof v.level !== 'string' || !levels.includes(v.level)) return undefined;
	if (typeof v.held !== 'string' || !levels.includes(v.held)) return undefined;
	if (!(floor === null || (typeof floor === 'number' && Number.isInteger(floor)))) return undefined;
	if (!(v.pause === null || (typeof v.pause === 'string' && pauses.includes(v.pause)))) return undefined;
	if (typeof v.lid !== 'string' || !lids.includes(v.lid)) return undefined;
	return { level: v.level as Level, batteryFloor: floor as number | null, held: v.held as Level, pause: v.pause as StayAwakeStatus['pause'], lid: v.lid as StayAwakeStatus['lid'] };
}

export const levelLabels: Record<Level, string> = { off: 'Off', awake: 'Keep awake', 'lid-closed': 'Keep awake with the lid closed' };

export function floorsOffered(current: number | null): number[] {
	const floors = [10, 20, 30, 40, 50];
	if (current !== null && !floors.includes(current)) floors.push(current);
	return floors.sort((a, b) => a - b);
}

export function stateSentence(status: StayAwakeStatus): string {
	switch (status.pause) {
		case 'low-battery':
			return `Paused: battery below ${status.batteryFloor ?? 0}%. Resumes on mains power.`;
		case 'lid-not-ready':
			return status.lid === 'needs-set-up' ? 'Lid-closed is not set up. Awake only while the lid is open.' : 'This computer refused lid-closed. Awake only while the lid is open.';
		case 'unavailable':
			return 'This system refused stay awake. Sleeps as usual.';
	}
	switch (status.held) {
		case 'off':
			return 'Sleeps as usual.';
		case 'awake':
			return 'No idle sleep. The display can sleep.';
		case 'lid-closed':
			return 'Stays on with the lid closed. It gets warm: keep it on a hard surface.';
	}
}

export type StayAwakeCode = 'caller' | 'unsaved' | 'unsupported' | 'refused' | 'failed';

export const stayAwakeMessages: Record<StayAwakeCode, string> = {
	caller: 'Only the main window can change this.',
	unsaved: 'Not saved. Nothing changed.',
	unsupported: 'This computer has no set-up step.',
	refused: 'Administrator step cancelled or unfinished. Nothing changed.',
	failed: 'Could not change stay awake.'
};

export type StayAwakeAnswer = { ok: true; status: StayAwakeStatus } | { ok: false; code: StayAwakeCode; message: string };

const failure = (code: StayAwakeCode): StayAwakeAnswer => ({ ok: false, code, message: stayAwakeMessages[code] });

export async function stayAwakeCall(bridge: Bridge | null, name: string, args: object = {}): Promise<StayAwakeAnswer> {
	if (!bridge) return failure('unsupported');
	let value: unknown;
	try {
		value = await bridge.invoke(name, args);
	} catch (thrown) {
		const code = typeof thrown === 'object' && thrown !== null ? (thrown as { code?: unknown }).code : undefined;
		return failure(typeof code === 'string' && code in stayAwakeMessages ? (code as StayAwakeCode) : 'failed');
	}
	const status = stayAwakeOf(value);
	return status ? { ok: true, status } : failure('failed');
}

export const stayAwake = (bridge: Bridge | null) => ({
	read: () => stayAwakeCall(bridge, 'stay_awake_read'),
	choose: (level: Level) => stayAwakeCall(bridge, 'stay_awake_choose', { level }),
	floor: (floor: number | null) => stayAwakeCall(bridge, 'stay_awake_floor', { floor }),
	lidSetUp: () => stayAwakeCall(bridge, 'stay_awake_lid_set_up'),
	lidRemove: () => stayAwakeCall(bridge, 'stay_awake_lid_remove')
});

// The section's state and its one way of running an action: ignored while
// busy; an event during the command makes it read the status again, so the
// last word is the desktop's own state.
export class StayAwakeSection {
	status: StayAwakeStatus | null = null;
	busy = false;
	problem: string | null = null;
	events = 0;

	constructor(
		private readonly read: () => Promise<StayAwakeAnswer>,
		private readonly changed: () => void = () => {}
	) {}

	event(payload: unknown) {
		const status = stayAwakeOf(payload);
		if (!status) return;
		this.events++;
		this.status = status;
		this.changed();
	}

	async run(action: () => Promise<StayAwakeAnswer>) {
		if (this.busy) return;
		this.busy = true;
		this.problem = null;
		const seen = this.events;
		this.changed();
		let answer = await action();
		if (!answer.ok) this.problem = answer.message;
		if (this.events !== seen) answer = await this.read();
		this.busy = false;
		if (answer.ok) this.status = answer.status;
		this.changed();
	}
}
