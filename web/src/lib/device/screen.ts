// The device screen's address, its connect actions and its history words.

export const isDeviceId = (id: string) => /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(id);

export const screenTabs = ['overview', 'checks', 'sessions', 'logs', 'settings'] as const;
export type ScreenTab = (typeof screenTabs)[number];
export const settingsSections = ['general', 'ssh', 'rdp', 'test'] as const;
export type SettingsSection = (typeof settingsSections)[number];
export type MetricRange = 'HOUR' | 'DAY' | 'WEEK';

export interface ScreenAddress {
	tab: ScreenTab;
	section: SettingsSection | null;
	range: MetricRange;
}

const ranges: Record<string, MetricRange> = { hour: 'HOUR', day: 'DAY', week: 'WEEK' };

export function readScreenAddress(params: URLSearchParams): ScreenAddress {
	const tabText = params.get('tab') ?? '';
	const tab: ScreenTab = (screenTabs as readonly string[]).includes(tabText) ? (tabText as ScreenTab) : 'overview';
	const sectionText = params.get('section') ?? '';
	const section =
		tab === 'settings' && (settingsSections as readonly string[]).includes(sectionText) ? (sectionText as SettingsSection) : null;
	const range = tab === 'overview' ? (ranges[params.get('range') ?? ''] ?? 'HOUR') : 'HOUR';
	return { tab, section, range };
}

export function writeScreenAddress(a: ScreenAddress): string {
	if (a.tab === 'overview') return a.range === 'HOUR' ? '' : `?range=${a.range.toLowerCase()}`;
	const params = new URLSearchParams({ tab: a.tab });
	if (a.tab === 'settings' && a.section) params.set('section', a.section);
	return `?${params.toString()}`;
}

export type ConnectMode = 'connect' | 'test' | 'set-up';
export type Protocol = 'SSH' | 'RDP' | 'VNC';

export interface ConnectDevice {
	name: string;
	ssh: { enabled: boolean; hostKey: { fingerprintSha256: string } | null } | null;
	rdp: { enabled: boolean } | null;
	vnc: { enabled: boolean } | null;
}

export interface ConnectAction {
	protocol: Protocol;
	mode: ConnectMode;
	label: string;
	spoken: string;
}

function action(protocol: Protocol, mode: ConnectMode, name: string): ConnectAction {
	if (mode === 'connect') return { protocol, mode, label: `${protocol} to ${name}`, spoken: `${protocol} to ${name}` };
	if (mode === 'test') return { protocol, mode, label: `Test ${protocol}`, spoken: `Test the ${protocol} connection` };
	return { protocol, mode, label: `Set up ${protocol}`, spoken: `Set up ${protocol}` };
}

// The header's main action and the menu's, connect modes first.
export function connectActions(d: ConnectDevice): { main: ConnectAction; more: ConnectAction[] } {
	const sshMode: ConnectMode = d.ssh?.enabled ? (d.ssh.hostKey ? 'connect' : 'test') : 'set-up';
	const all: ConnectAction[] = [action('SSH', sshMode, d.name), action('RDP', d.rdp?.enabled ? 'connect' : 'set-up', d.name)];
	if (d.vnc?.enabled) all.push(action('VNC', 'connect', d.name));
	const main = all.find((a) => a.mode === 'connect') ?? all[0]!;
	const rest = all.filter((a) => a !== main);
	return { main, more: [...rest.filter((a) => a.mode === 'connect'), ...rest.filter((a) => a.mode !== 'connect')] };
}

export const moreWaysLabel = (name: string) => `More ways to connect to ${name}`;

// Where a test or set-up action leads in Settings.
export const settingsTarget = (a: ConnectAction): SettingsSection => (a.mode === 'test' ? 'test' : a.protocol === 'RDP' ? 'rdp' : 'ssh');

const endWords: Record<string, string> = {
	OPERATOR: 'Closed by the operator',
	REMOTE_CLOSED: 'Closed by the device',
	GATEWAY_ERROR: 'Gateway error',
	AUTH_FAILED: 'Authentication failed',
	HOST_KEY_MISMATCH: 'Host key changed',
	PROTOCOL_ERROR: 'Protocol error',
	TIMEOUT: 'Timed out',
	HUB_SHUTDOWN: 'Hub stopped',
	SERVER_CERTIFICATE_MISMATCH: 'Certificate changed'
};

export const endReasonWord = (reason: string | null) => (reason ? (endWords[reason] ?? reason) : '—');

export function durationText(startedAt: string, endedAt: string | null, now: number): string {
	const start = Date.parse(startedAt);
	const end = endedAt ? Date.parse(endedAt) : now;
	if (!Number.isFinite(start) || !Number.isFinite(end)) return '—';
	const seconds = Math.max(0, Math.floor((end - start) / 1000));
	if (seconds >= 3600) return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
	if (seconds >= 60) return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
	return `${seconds} s`;
}

export { fingerprintOpenSsh, fingerprintPairs } from '$lib/hub/fingerprint';

export const notFound = { title: 'Device not found', line: 'It may have been deleted.' } as const;

export const credentialNotice = (message: string) => `Device added, credential not stored: ${message} Enter it again in Settings.`;
