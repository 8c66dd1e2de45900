// The shapes of what the catalogue's documents read, as the screens use them.

export type DeviceStatus = 'UP' | 'DOWN' | 'DEGRADED' | 'MAINTENANCE' | 'UNKNOWN';
export type DeviceOs = 'LINUX' | 'MACOS' | 'WINDOWS' | 'OTHER';
export type MetricsSource = 'NONE' | 'SSH' | 'AGENT';
export type Severity = 'INFO' | 'WARNING' | 'ERROR';
export type EventSource = 'CHECK' | 'SESSION' | 'DEVICE' | 'ACCESS' | 'HUB' | 'VPN';

export interface PageInfo {
	hasNextPage: boolean;
	endCursor: string | null;
}

export interface Heartbeat {
	at: string;
	status: DeviceStatus;
	responseTimeMs: number | null;
	message?: string | null;
}

export interface Gpu {
	index: number;
	name: string;
	vendor: string;
	hasVram: boolean;
}

export interface Readings {
	at: string;
	cpuPercent: number | null;
	memoryPercent: number | null;
	diskPercent: number | null;
	diskMount: string | null;
	otherDrives: number | null;
	vramPercent: number | null;
	vramGpu: Gpu | null;
}

export interface WebInterface {
	id: string;
	deviceId: string;
	label: string;
	url: string;
	openIn: string;
	pinnedFingerprintSha256: string | null;
	pinnedAt: string | null;
}

export interface WebInterfaceSuggestion {
	checkId: string;
	url: string;
	label: string;
}

export interface ListCheck {
	id: string;
	name: string;
	status: DeviceStatus;
	paused: boolean;
	heartbeats: { edges: { node: Heartbeat }[] };
}

export interface ListDevice {
	id: string;
	name: string;
	host: string;
	ip: string | null;
	tags: string[];
	maintenance: boolean;
	status: DeviceStatus;
	uptime: number | null;
	os: DeviceOs;
	distribution: string | null;
	macAddress: string | null;
	metricsSource: MetricsSource;
	readings: Readings | null;
	accessWarnings: string[];
	webInterfaces: WebInterface[];
	rdp: { enabled: boolean } | null;
	vnc: { enabled: boolean; username: string | null } | null;
	ssh: { enabled: boolean; hostKey: { fingerprintSha256: string } | null } | null;
	checks: ListCheck[];
}

export interface DevicesPage {
	totalCount: number;
	pageInfo: PageInfo;
	edges: { node: ListDevice }[];
}

export interface Site {
	id: string;
	name: string;
	subnet: string;
}

export interface HostKey {
	algorithm: string;
	fingerprintSha256: string;
	firstSeenAt: string;
}

export interface ServerCertificate {
	fingerprintSha256: string;
	subject: string;
	notAfter: string;
	firstSeenAt: string;
}

export interface ConnectionTestResult {
	reachable: boolean;
	authenticated: boolean | null;
	hostKey: HostKey | null;
	hostKeyChanged: boolean;
	message: string | null;
	serverCertificate?: ServerCertificate | null;
	certificateChanged?: boolean | null;
	certificateMatched?: boolean | null;
}

export interface DeviceDetail {
	id: string;
	name: string;
	host: string;
	[field: string]: unknown;
}

export interface HubEvent {
	id: string;
	at: string;
	severity: Severity;
	source: EventSource;
	deviceId: string | null;
	deviceName: string | null;
	message: string;
}

export interface EventsPage {
	pageInfo: PageInfo;
	edges: { node: HubEvent }[];
}

export interface Extension {
	key: string;
	name: string;
	built: boolean;
	fixed: boolean;
	on: boolean;
	needs: string[];
	worksWith: string[];
	neededBy: string[];
}

export interface StatusChange {
	deviceId: string;
	status: DeviceStatus;
	at: string;
}

export interface HeartbeatEvent {
	checkId: string;
	deviceId: string;
	heartbeat: Heartbeat;
}

export interface ReadingsEvent {
	deviceId: string;
	at: string;
	readings: Readings | null;
}
