// The hub on this computer as the front end sees it: the desktop's local hub
// commands with their answers checked, the status sentence and link line,
// the failure texts, the account rules and the steps of creating a hub.
import { parseHubAddress, type HubAddress } from '$lib/hub/address';
import type { Bridge } from '$lib/shell/capabilities';

export type HubState = 'starting' | 'ready' | 'blocked' | 'stopping' | 'stopped' | 'failed';
export type BlockedReason = 'key-missing' | 'database-version' | 'database-in-use';

export interface LocalHubStatus {
	installed: boolean;
	running: boolean;
	state?: HubState;
	hub?: string;
	recovered?: boolean;
	reason?: BlockedReason;
	cause?: string;
	link?: { state: 'starting' | 'up' | 'down'; since: string };
}

export interface LocalHubAccount {
	name: string;
	totp: boolean;
}

export interface TotpKey {
	secret: string;
	uri: string;
}

export type LocalHubCode =
	| 'caller'
	| 'unavailable'
	| 'not-carried'
	| 'busy'
	| 'no-home'
	| 'timed-out'
	| 'failed'
	| 'argument'
	| 'refused'
	| 'no-key'
	| 'destination'
	| 'cancelled'
	| 'root';

export const localHubMessages: Record<LocalHubCode, string> = {
	caller: 'Only the main window can do this.',
	unavailable: 'This computer cannot run the hub from the app.',
	'not-carried': 'This build does not carry the hub programs.',
	busy: 'Another hub change is running. Wait for it.',
	'no-home': 'The app could not find your home folder.',
	'timed-out': 'The hub did not answer in time. Retry.',
	failed: 'The hub programs did not finish. See the application log.',
	argument: 'The hub refused the form of this request.',
	refused: 'The hub refused the account. Check the password and the code.',
	'no-key': 'The hub has no key file yet.',
	destination: "Can't write the key there. Choose another folder.",
	cancelled: 'Recovery was cancelled. Nothing changed.',
	root: 'The hub does not run as root. Start the app as your own user.'
};

export type LocalHubAnswer<T> = { ok: true; value: T } | { ok: false; code: LocalHubCode; message: string };

const fail = <T>(code: LocalHubCode): LocalHubAnswer<T> => ({ ok: false, code, message: localHubMessages[code] });

// Runs a command and checks its answer's shape: a failure with a code the
// table does not hold, or an answer of the wrong shape, is "failed";
// outside the desktop nothing is sent and the answer is "unavailable".
export async function localHubCall<T>(bridge: Bridge | null, name: string, args: object, shape: (value: unknown) => T | undefined): Promise<LocalHubAnswer<T>> {
	if (!bridge) return fail('unavailable');
	let value: unknown;
	try {
		value = await bridge.invoke(name, args);
	} catch (failure) {
		const code = typeof failure === 'object' && failure !== null ? (failure as { code?: unknown }).code : undefined;
		return fail(typeof code === 'string' && code in localHubMessages ? (code as LocalHubCode) : 'failed');
	}
	const shaped = shape(value);
	return shaped === undefined ? fail('failed') : { ok: true, value: shaped };
}

const states: readonly string[] = ['starting', 'ready', 'blocked', 'stopping', 'stopped', 'failed'];
const reasons: readonly string[] = ['key-missing', 'database-version', 'database-in-use'];
const linkStates: readonly string[] = ['starting', 'up', 'down'];

export function statusOf(value: unknown): LocalHubStatus | undefined {
	if (typeof value !== 'object' || value === null) return undefined;
	const v = value as Record<string, unknown>;
	if (typeof v.installed !== 'boolean' || typeof v.running !== 'boolean') return undefined;
	if (v.state !== undefined && !(typeof v.state === 'string' && states.includes(v.state))) return undefined;
	if (v.hub !== undefined && typeof v.hub !== 'string') return undefined;
	if (v.recovered !== undefined && typeof v.recovered !== 'boolean') return undefined;
	if (v.reason !== undefined && !(typeof v.reason === 'string' && reasons.includes(v.reason))) return undefined;
	if (v.cause !== undefined && typeof v.cause !== 'string') return undefined;
	if (v.link !== undefined) {
		const l = v.link as Record<string, unknown> | null;
		if (typeof l !== 'object' || l === null || typeof l.state !== 'string' || !linkStates.includes(l.state) || typeof l.since !== 'string') return undefined;
	}
	return v as unknown as LocalHubStatus;
}

const isNull = (v: unknown) => (v === null ? null : undefined);
const isBoolean = (v: unknown) => (typeof v === 'boolean' ? v : undefined);

function accountOf(value: unknown): LocalHubAccount | null | undefined {
	if (value === null) return null;
	if (typeof value !== 'object') return undefined;
	const v = value as Record<string, unknown>;
	return typeof v.name === 'string' && typeof v.totp === 'boolean' ? { name: v.name, totp: v.totp } : undefined;
}

function totpOf(value: unknown): TotpKey | undefined {
	if (typeof value !== 'object' || value === null) return undefined;
	const v = value as Record<string, unknown>;
	return typeof v.secret === 'string' && typeof v.uri === 'string' && v.uri.startsWith('otpauth://') ? { secret: v.secret, uri: v.uri } : undefined;
}

export interface NewAccount {
	name: string;
	password: string;
	secret: string;
	code: string;
}

export const localHub = (bridge: Bridge | null) => ({
	carried: () => localHubCall(bridge, 'local_hub_carried', {}, isBoolean),
	install: () => localHubCall(bridge, 'local_hub_install', {}, isNull),
	status: () => localHubCall(bridge, 'local_hub_status', {}, statusOf),
	start: () => localHubCall(bridge, 'local_hub_start', {}, isNull),
	stop: () => localHubCall(bridge, 'local_hub_stop', {}, isNull),
	account: () => localHubCall(bridge, 'local_hub_account', {}, accountOf),
	totpNew: (name: string) => localHubCall(bridge, 'local_hub_totp_new', { name }, totpOf),
	accountCreate: (account: NewAccount) => localHubCall(bridge, 'local_hub_account_create', { account }, isNull),
	keySave: () => localHubCall(bridge, 'local_hub_key_save', {}, isBoolean)
});
export type LocalHub = ReturnType<typeof localHub>;

// How a status reads while waiting for the hub: ready, blocked and failed
// stand for themselves, everything else waits.
export function classify(status: LocalHubStatus): 'ready' | 'blocked' | 'failed' | 'waiting' {
	return status.state === 'ready' || status.state === 'blocked' || status.state === 'failed' ? status.state : 'waiting';
}

export const isMacAgent = (userAgent: string) => /Macintosh|Mac OS X/.test(userAgent) && !/iPhone|iPod|iPad/.test(userAgent);

export const hubFolder = (userAgent: string) => (isMacAgent(userAgent) ? '~/Library/Application Support/app.pelko.desktop/hub' : '~/.local/share/pelko/hub');

export function statusSentence(status: LocalHubStatus, userAgent: string): string {
	if (!status.installed) return 'Not installed.';
	switch (status.state) {
		case undefined:
		case 'starting':
			return 'Starting. The first start can take a few minutes.';
		case 'ready':
			return status.recovered ? 'Ready. Recovered after an unclean stop; nothing was lost.' : 'Ready.';
		case 'blocked':
			switch (status.reason) {
				case 'key-missing':
					return `Blocked: the hub key vault.key is missing. Put your copy back in ${hubFolder(userAgent)}, then start the hub.`;
				case 'database-version':
					return 'Blocked: the database is from another PostgreSQL version.';
				case 'database-in-use':
					return 'Blocked: another program runs the hub database. Stop it, then start the hub.';
				default:
					return 'Blocked.';
			}
		case 'stopping':
			return 'Stopping.';
		case 'stopped':
			return 'Stopped. Starts at the next sign-in to this computer.';
		case 'failed':
			return `Failed: ${status.cause ?? 'a program'} ended. Restarting in 10 seconds.`;
	}
}

export function linkLine(status: LocalHubStatus): string | null {
	switch (status.link?.state) {
		case 'starting':
			return 'Link starting.';
		case 'up':
			return 'Link up: devices can join.';
		case 'down':
			return 'Link down, retrying. This computer still reaches the hub.';
		default:
			return null;
	}
}

// The hub's plain-http address on this computer, from the status's `hub`.
export function localOrigin(hub: string | undefined): HubAddress | null {
	if (!hub) return null;
	const parsed = parseHubAddress(`http://${hub}`);
	return parsed.ok ? parsed.address : null;
}

// The origin of a ready hub, the one the settings compare with.
export function readyOrigin(status: LocalHubStatus | null): string | null {
	if (!status?.installed || status.state !== 'ready' || !status.hub) return null;
	return localOrigin(status.hub)?.origin ?? null;
}

// ---- the account form ----

export const accountProblems = {
	name: 'Use 1 to 64 letters, digits, dots, underscores or hyphens, starting with a letter or a digit.',
	password: 'Use at least 12 characters.',
	repeat: 'The passwords differ.'
};

export function accountFormProblems(name: string, password: string, repeat: string): { name?: string; password?: string; repeat?: string } {
	const out: { name?: string; password?: string; repeat?: string } = {};
	if (!/^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/.test(name)) out.name = accountProblems.name;
	if (password.length < 12) out.password = accountProblems.password;
	else if (repeat !== password) out.repeat = accountProblems.repeat;
	return out;
}

// A key in groups of four for reading; copied without the spaces.
export const groupedKey = (secret: string) => secret.replace(/(.{4})(?=.)/g, '$1 ');

export function accountCreateFailure(answer: { code: LocalHubCode; message: string }): string {
	switch (answer.code) {
		case 'refused':
			return 'Wrong code. Wait for a new one.';
		case 'busy':
			return 'Wait a minute, then retry.';
		case 'argument':
			return 'The hub refused the name: use 1 to 64 letters, digits, dots, underscores or hyphens, starting with a letter or a digit.';
		default:
			return answer.message;
	}
}

// ---- the steps of creating a hub ----

export type Step = 'install' | 'account' | 'authenticator' | 'connect' | 'existing' | 'key' | 'invite';
export type StepEvent = 'installed-with-account' | 'installed' | 'account-chosen' | 'back' | 'account-made' | 'signed-in' | 'key-done';

export const stepTitles: Record<Step, string> = {
	install: 'Install the hub',
	account: 'Make your account',
	authenticator: 'Set up your authenticator app',
	connect: 'Sign in to your hub',
	existing: 'Sign in to your hub',
	key: 'Back up the hub key',
	invite: 'Invite your next device'
};

const places: Record<Step, number> = { install: 1, account: 2, authenticator: 3, connect: 4, existing: 4, key: 5, invite: 6 };
export const stepLine = (step: Step) => `Step ${places[step]} of 6`;

const transitions: Partial<Record<Step, Partial<Record<StepEvent, Step>>>> = {
	install: { 'installed-with-account': 'existing', installed: 'account' },
	account: { 'account-chosen': 'authenticator' },
	authenticator: { back: 'account', 'account-made': 'connect' },
	connect: { 'signed-in': 'key' },
	existing: { 'signed-in': 'key' },
	key: { 'key-done': 'invite' }
};

export const nextStep = (step: Step, event: StepEvent): Step => transitions[step]?.[event] ?? step;

// Seconds until the authenticator shows its next code.
export const secondsToNextCode = (now: number) => 30 - (Math.floor(now / 1000) % 30);
