// Turning on screen sharing for a Mac or Linux device in one press: port
// 5900 is tested, on this computer the Sharing settings are opened and the
// test repeats until the operator turns it on, then the device's VNC is
// switched on. Each run has a generation; a new start, a cancel or the end
// of its screen advances it and the stale run's steps stop.
import type { Result } from '$lib/hub/errors';
import type { CommandResult } from '$lib/shell/capabilities';
import type { ConnectionTestResult } from '$lib/operations/types';
import { isThisComputer, type ThisMachine } from './this-machine';

export const vncPort = 5900;
export const retestMs = 3_000;

export const sharingTexts = {
	label: 'Set up screen sharing',
	short: 'VNC',
	testing: 'Checking port 5900.',
	waiting: 'Turn on Screen Sharing in System Settings. Checking again every few seconds.',
	starting: 'Turning on screen sharing.',
	noAnswer: 'No answer on port 5900. Screen Sharing (or the VNC server) is off, or the VPN rule blocks the port.',
	settingsUnavailable: 'Sharing settings cannot be opened on this computer.',
	settingsFailed: 'System Settings did not open.',
	reopen: 'Reopen System Settings'
} as const;

export type SharingState =
	| { step: 'idle' }
	| { step: 'testing' }
	// `settings`: why the Sharing settings did not open, or null.
	| { step: 'waiting'; settings: string | null }
	| { step: 'starting' }
	| { step: 'failed'; message: string };

// What a device must have for the button to be offered.
export interface SharingDevice {
	os: string;
	host: string;
	vnc: { enabled: boolean; username?: string | null } | null;
}

export const sharingOffered = (device: SharingDevice) => (device.os === 'MACOS' || device.os === 'LINUX') && device.vnc?.enabled !== true;

export const testInput = (host: string) => ({ host, protocol: 'VNC', vnc: { enabled: true, port: vncPort } });

// This computer's user signs in to its own screen; any other device keeps
// the VNC user name it has.
export function sharingUser(device: SharingDevice, machine: ThisMachine | null): string | null {
	const here = isThisComputer(device.host, machine) ? (machine?.user.trim() ?? '') : '';
	if (here !== '') return here;
	const kept = device.vnc?.username?.trim() ?? '';
	return kept !== '' ? kept : null;
}

export const updateInput = (username: string | null) => ({ vnc: { enabled: true, port: vncPort, username } });

export function settingsProblem(answer: CommandResult<unknown>): string | null {
	if (answer.ok) return null;
	return answer.error.code === 'unavailable' ? sharingTexts.settingsUnavailable : sharingTexts.settingsFailed;
}

export interface Timers {
	set(run: () => void, ms: number): unknown;
	clear(handle: unknown): void;
}

export interface SharingParts<D> {
	// This computer's facts, or null where they cannot be read (a browser).
	facts(): Promise<ThisMachine | null>;
	test(input: object): Promise<Result<ConnectionTestResult>>;
	// Whether this front end can open the Sharing settings (a Mac).
	canOpenSettings: boolean;
	openSettings(): Promise<CommandResult<unknown>>;
	update(input: object): Promise<Result<D>>;
	show(state: SharingState): void;
	// The device with its VNC on.
	done(device: D): void;
	timers?: Timers;
}

const platformTimers: Timers = { set: (run, ms) => setTimeout(run, ms), clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>) };

export class ScreenSharing<D> {
	private generation = 0;
	private running = false;
	private waiting = false;
	private timer: unknown = null;
	private readonly timers: Timers;

	constructor(private readonly parts: SharingParts<D>) {
		this.timers = parts.timers ?? platformTimers;
	}

	get busy() {
		return this.running;
	}

	// A press while a run is under way is ignored.
	async start(device: SharingDevice) {
		if (this.running) return;
		this.running = true;
		const mine = ++this.generation;
		this.parts.show({ step: 'testing' });
		const machine = await this.parts.facts().catch(() => null);
		if (mine !== this.generation) return;
		await this.attempt(mine, device, machine, true);
	}

	private async attempt(mine: number, device: SharingDevice, machine: ThisMachine | null, first: boolean) {
		this.timer = null;
		const answer = await this.parts.test(testInput(device.host));
		if (mine !== this.generation) return;
		if (!answer.ok) return this.fail(answer.error.message);
		if (answer.data.reachable) return this.turnOn(mine, device, machine);
		if (!(this.parts.canOpenSettings && isThisComputer(device.host, machine))) return this.fail(sharingTexts.noAnswer);
		this.timer = this.timers.set(() => void this.attempt(mine, device, machine, false), retestMs);
		if (first) {
			this.waiting = true;
			this.parts.show({ step: 'waiting', settings: null });
			await this.openSettings(mine);
		}
	}

	private async openSettings(mine: number) {
		const problem = settingsProblem(await this.parts.openSettings());
		if (mine === this.generation && this.waiting) this.parts.show({ step: 'waiting', settings: problem });
	}

	// "Reopen System Settings" while waiting.
	reopen() {
		if (this.running && this.waiting) void this.openSettings(this.generation);
	}

	private async turnOn(mine: number, device: SharingDevice, machine: ThisMachine | null) {
		this.waiting = false;
		this.parts.show({ step: 'starting' });
		const answer = await this.parts.update(updateInput(sharingUser(device, machine)));
		if (mine !== this.generation) return;
		if (!answer.ok) return this.fail(answer.error.message);
		this.stop();
		this.parts.show({ step: 'idle' });
		this.parts.done(answer.data);
	}

	private fail(message: string) {
		this.stop();
		this.parts.show({ step: 'failed', message });
	}

	private stop() {
		this.running = false;
		this.waiting = false;
		if (this.timer !== null) this.timers.clear(this.timer);
		this.timer = null;
	}

	// "Cancel", Escape or "Close": back to the button.
	cancel() {
		this.generation++;
		this.stop();
		this.parts.show({ step: 'idle' });
	}

	// The screen went: nothing more is shown.
	dispose() {
		this.generation++;
		this.stop();
	}
}
