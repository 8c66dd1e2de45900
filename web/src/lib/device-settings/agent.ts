// The metrics agent panel of a device's settings: its words, the install
// command for the hub's address, and the countdown of a code.

export const agentTexts = {
	reading: 'Reading agent state.',
	current: 'Metrics are current.',
	stale: 'Metrics are stale: no readings for 30 seconds.',
	failed: 'Could not read agent state.',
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
	revoke: 'Revoke agent',
	confirmTitle: (name: string) => 'Revoke the agent on ' + name,
	confirmBody:
		'The agent stops sending metrics. The device keeps the Agent source, shown as stale, until you change it. VPN access stays: for a device on the VPN only for the agent, also delete its node in Headscale.',
	revoked: 'Agent revoked. Metrics stay stale until it enrols again or you change the source.'
} as const;

export type AgentState = 'reading' | 'current' | 'stale' | 'failed';

export interface AgentStatus {
	metricsSource: string;
	metricsStale: boolean;
}

export const agentState = (status: AgentStatus | null, failed: boolean): AgentState =>
	failed ? 'failed' : status === null ? 'reading' : status.metricsStale ? 'stale' : 'current';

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
