// The metrics agent panel of a device's settings: its words, the install
// command for the hub's address, and the countdown of a code.

import { isThisComputer, machineOf } from '$lib/devices/this-machine';
import { callCommand, type Bridge } from '$lib/shell/capabilities';

export const agentTexts = {
	reading: 'Reading agent state.',
	current: 'Metrics are current.',
	stale: 'Metrics are stale: no readings for 30 seconds.',
	failed: 'Could not read agent state.',
	off: 'Metrics are off.',
	from: (name: string) => 'Metrics come from the agent on ' + name,
	show: 'Show install command',
	making: 'Making code…',
	expiresIn: (left: string) => 'Works once and expires in ' + left,
	copy: 'Copy command',
	copied: 'Copied.',
	copyFailed: 'Copy failed. Select the command and copy it.',
	note: 'No download is published for this build. Run this where the agent is installed and paste the code at its prompt. The code works once.',
	expired: 'Code expired. Make a new one.',
	noOrigin: 'No install command: the hub address is not a plain https origin.',
	// The Metrics choice's own hint; the agent panel below says the rest.
	agentChoiceOff: 'Agent is set when an agent enrols, which needs the hub on https.',
	revoke: 'Revoke agent',
	confirmTitle: (name: string) => 'Revoke the agent on ' + name,
	confirmBody:
		'The agent stops sending metrics. The device keeps the Agent source, shown as stale, until you change it. VPN access stays: for a device on the VPN only for the agent, also delete its node in Headscale.',
	revoked: 'Agent revoked. Metrics stay stale until it enrols again or you change the source.'
} as const;

export type AgentState = 'reading' | 'current' | 'stale' | 'failed' | 'off';

export interface AgentStatus {
	metricsSource: string;
	metricsStale: boolean;
}

// A device whose metrics source is None has no readings to be current or
// stale: its metrics are off, whatever the stale mark says.
export function agentState(status: AgentStatus | null, failed: boolean): AgentState {
	if (failed) return 'failed';
	if (status === null) return 'reading';
	if (status.metricsSource !== 'AGENT' && status.metricsSource !== 'SSH') return 'off';
	return status.metricsStale ? 'stale' : 'current';
}

// Revoking is offered only while the agent is the source: a device that
// never had one, or whose source was changed, has no agent to revoke.
export const revokeOffered = (status: AgentStatus | null): boolean => status?.metricsSource === 'AGENT';

// An https origin with a host and no port but 443 (the agent speaks to that
// port only).
export function plainHttpsOrigin(origin: string): boolean {
	let url: URL;
	try {
		url = new URL(origin);
	} catch {
		return false;
	}
	return url.protocol === 'https:' && url.hostname !== '' && (url.port === '' || url.port === '443') && url.origin === origin.replace(/\/$/, '').replace(/:443$/, '');
}

// One shell word: inside single quotes, a single quote written as '\''.
export const shellQuoted = (text: string) => "'" + text.replaceAll("'", "'\\''") + "'";

// The command that enrols an agent with this hub, the code read from its
// standard input; nothing when the origin is not a plain https one.
export const installCommand = (origin: string): string | null =>
	plainHttpsOrigin(origin) ? 'pelko-agent enrol --hub ' + shellQuoted(origin) + ' -' : null;

// The time left as m:ss, never below zero.
export function timeLeft(ms: number): string {
	const seconds = Math.max(0, Math.ceil(ms / 1000));
	return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// A code has the form the hub makes: the prefix and 22 base64url characters.
export const isEnrolmentCode = (code: string) => /^pelko_enrol_[A-Za-z0-9_-]{22}$/.test(code);

// Installing the agent on this computer through the desktop app, for the
// device whose host is this computer's VPN address.
export const installTexts = {
	install: 'Install agent',
	reinstall: 'Reinstall agent',
	installed: 'Agent installed and running.'
} as const;

// What a failed install says, by the desktop command's code.
export const installFailures: Readonly<Record<string, string>> = {
	caller: 'Only the main window can install the agent.',
	unavailable: 'The agent cannot be installed on this system from the app.',
	'not-bundled': 'This build carries no agent. Use the install command.',
	busy: 'An install is already running.',
	code: 'The hub made a code in a form the agent does not accept.',
	origin: 'The hub address is not a plain https origin on port 443.',
	'no-home': 'The app could not find your home folder.',
	untrusted:
		'~/.local/bin, or a folder above it, can be changed by other users (through its group, an ACL or as others). Run `chmod g-w,o-w` on it, and `setfacl -b` for an ACL, then try again.',
	copy: 'The agent could not be copied to ~/.local/bin.',
	enrol: 'The agent could not enrol. Retry to make a new code.',
	install: 'The agent enrolled but did not start. Run `pelko-agent install` in a terminal to see why.',
	'timed-out': 'The agent did not finish in time.',
	failed: 'The install did not finish.'
};

const unfinished = 'The install did not finish.';

export const installFailure = (code: string): string => (Object.hasOwn(installFailures, code) ? installFailures[code] : undefined) ?? unfinished;

// Whether the app can install the agent for this device: it runs on the
// device (by the mesh address) and carries the agent. Any failure on the way
// offers nothing; the install command stays.
export async function installOffered(bridge: Bridge | null, loginServer: () => Promise<string | null>, host: string): Promise<boolean> {
	if (!bridge) return false;
	const server = await loginServer();
	if (server === null) return false;
	const machine = await callCommand<unknown>(bridge, 'this_machine_read', { loginServer: server });
	if (!machine.ok || !isThisComputer(host, machineOf(machine.value))) return false;
	const bundled = await callCommand<boolean>(bridge, 'agent_bundled', {}, ['caller']);
	return bundled.ok && bundled.value === true;
}

export type MadeCode = { ok: true; code: string } | { ok: false; message: string };

// A fresh code for the app's agent, then the install: the outcome's words.
export async function installHere(bridge: Bridge | null, makeCode: () => Promise<MadeCode>, origin: string): Promise<{ ok: boolean; message: string }> {
	const made = await makeCode();
	if (!made.ok) return { ok: false, message: made.message };
	const ran = await callCommand<null>(bridge, 'agent_install', { code: made.code, origin }, Object.keys(installFailures));
	return ran.ok ? { ok: true, message: installTexts.installed } : { ok: false, message: installFailure(ran.error.code) };
}
