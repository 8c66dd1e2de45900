// The MCP section's logic: the tool rows the shell answers, the changes the
// operator makes (shown at once, written one after another), the sentences
// of a save or a refusal, the groups by tool set and the allow confirmation
// with what an agent could then do.
import { callCommand, type Bridge, type CommandResult } from '$lib/shell/capabilities';

export type Level = 'allow' | 'ask' | 'off';
export type ToolKind = 'read' | 'change';
export const levels: readonly Level[] = ['allow', 'ask', 'off'];

export interface ToolRow {
	toolset: string;
	tool: string;
	kind: ToolKind;
	needsSignIn: boolean;
	state: Level;
	description: string;
}

export interface Permissions {
	hub: string;
	summary: string;
	tools: ToolRow[];
}

export type Change =
	| { type: 'choose'; names: string[]; state: Level }
	| { type: 'bulk'; toolset?: string; kind?: ToolKind; state: Level }
	| { type: 'reset' };

// The sets in display order with their labels.
export const toolSets: readonly { key: string; label: string }[] = [
	{ key: 'devices', label: 'Devices' },
	{ key: 'checks', label: 'Checks' },
	{ key: 'maintenance', label: 'Maintenance' },
	{ key: 'events', label: 'Events' },
	{ key: 'sessions', label: 'Sessions' },
	{ key: 'notifications', label: 'Notifications' },
	{ key: 'web', label: 'Web interfaces' },
	{ key: 'releases', label: 'Releases' },
	{ key: 'vpn', label: 'VPN' },
	{ key: 'retention', label: 'Data retention' },
	{ key: 'link', label: 'Link' },
	{ key: 'extensions', label: 'Extensions' },
	{ key: 'sources', label: 'Integrations' },
	{ key: 'projects', label: 'Projects' },
	{ key: 'repositories', label: 'Repositories' }
];

export const setLabel = (key: string) => toolSets.find((s) => s.key === key)?.label ?? key;

export const failureCodes = ['invalid_hub', 'no_folder', 'unreadable', 'unwritable', 'invalid_change', 'failed'] as const;
export type FailureCode = (typeof failureCodes)[number];

export const failureTexts: Record<FailureCode, string> = {
	invalid_hub: 'The hub address is not valid.',
	no_folder: 'This computer has no configuration folder for Pelko.',
	unreadable: 'The saved MCP permissions cannot be read. Fix or delete the configuration file, or run "pelko mcp permissions reset".',
	unwritable: 'The permissions could not be saved to the configuration file.',
	invalid_change: 'The shell does not know that tool.',
	failed: 'The permissions could not be changed.'
};

export const failureText = (code: string) => failureTexts[(failureCodes as readonly string[]).includes(code) ? (code as FailureCode) : 'failed'];

// What an agent could do with each set's tools at allow: with an API key
// that can write, and when pelko mcp runs with the operator's own sign-in.
export const riskLines: Record<string, { key: string[]; signIn: string[] }> = {
	devices: { key: ['send wake packets'], signIn: ['delete devices with their stored credentials'] },
	checks: { key: ['pause or delete checks', 'point HTTP checks at internal URLs'], signIn: [] },
	maintenance: { key: ['start or delete maintenance windows'], signIn: [] },
	sessions: { key: ['end live sessions'], signIn: [] },
	notifications: { key: ['silence checks by emptying their notification channels', 'send test notifications'], signIn: [] },
	web: { key: ['repoint web interfaces at other addresses', 'delete web interfaces'], signIn: [] },
	releases: { key: [], signIn: ['start a release', 'cancel builds'] },
	vpn: { key: [], signIn: ['approve a VPN route'] },
	retention: { key: [], signIn: ['cut every data retention period to the minimum'] },
	extensions: { key: [], signIn: ['set extensions on or off'] },
	sources: {
		key: ['pause or start a sync of a connected account'],
		signIn: ['disconnect an account and delete its records', 'start a GitHub connection, which does nothing until you press Continue, Create and Install']
	},
	projects: { key: ['leave repositories out of Projects', 'confirm where a project runs'], signIn: [] },
	repositories: {
		key: [
			'make issues and comments on GitHub, and close or reopen issues',
			'copy text it read in a private repository into an issue or a comment in a public one',
			'set off a workflow of a repository that listens for issues or comments'
		],
		signIn: []
	}
};

// The answer of either command, when it has the right shape.
export function accepted(value: unknown): Permissions | null {
	if (typeof value !== 'object' || value === null) return null;
	const v = value as Record<string, unknown>;
	if (typeof v.hub !== 'string' || typeof v.summary !== 'string' || !Array.isArray(v.tools)) return null;
	const tools: ToolRow[] = [];
	for (const row of v.tools as unknown[]) {
		if (typeof row !== 'object' || row === null) return null;
		const r = row as Record<string, unknown>;
		if (
			typeof r.toolset !== 'string' ||
			typeof r.tool !== 'string' ||
			(r.kind !== 'read' && r.kind !== 'change') ||
			typeof r.needsSignIn !== 'boolean' ||
			!levels.includes(r.state as Level) ||
			typeof r.description !== 'string'
		)
			return null;
		tools.push({ toolset: r.toolset, tool: r.tool, kind: r.kind, needsSignIn: r.needsSignIn, state: r.state as Level, description: r.description });
	}
	return { hub: v.hub, summary: v.summary, tools };
}

export const defaultLevel = (row: Pick<ToolRow, 'kind'>): Level => (row.kind === 'read' ? 'allow' : 'off');
export const changedFromDefault = (row: ToolRow) => row.state !== defaultLevel(row);

export function displayName(tool: string): string {
	const words = (tool.startsWith('pelko_') ? tool.slice(6) : tool).replaceAll('_', ' ');
	return words.charAt(0).toUpperCase() + words.slice(1);
}

const inScope = (row: ToolRow, toolset?: string, kind?: ToolKind) => (toolset === undefined || row.toolset === toolset) && (kind === undefined || row.kind === kind);

export function applyChange(rows: readonly ToolRow[], change: Change): ToolRow[] {
	switch (change.type) {
		case 'reset':
			return rows.map((r) => ({ ...r, state: defaultLevel(r) }));
		case 'choose':
			return rows.map((r) => (change.names.includes(r.tool) ? { ...r, state: change.state } : r));
		case 'bulk':
			return rows.map((r) => (inScope(r, change.toolset, change.kind) ? { ...r, state: change.state } : r));
	}
}

export const shownRows = (confirmed: readonly ToolRow[], pending: readonly Change[]) => pending.reduce<ToolRow[]>((rows, c) => applyChange(rows, c), [...confirmed]);

export function controlKey(change: Change): string {
	switch (change.type) {
		case 'reset':
			return 'reset';
		case 'choose':
			return `choose:${change.names.join(',')}`;
		case 'bulk':
			return `bulk:${change.toolset ?? ''}:${change.kind ?? ''}:${change.state}`;
	}
}

export function savedSentence(change: Change, rows: readonly ToolRow[]): string {
	switch (change.type) {
		case 'reset':
			return 'Defaults restored: read tools allow, change tools off.';
		case 'choose':
			return change.names.length === 1 ? `${displayName(change.names[0]!)}: ${change.state}.` : `${change.names.length} tools: ${change.state}.`;
		case 'bulk': {
			const count = rows.filter((r) => inScope(r, change.toolset, change.kind)).length;
			const lead = change.toolset === undefined ? 'Every' : `${setLabel(change.toolset)}: every`;
			return `${lead}${change.kind ? ` ${change.kind}` : ''} tool set to ${change.state} (${count} tool${count === 1 ? '' : 's'}).`;
		}
	}
}

export function attemptText(change: Change): string {
	switch (change.type) {
		case 'reset':
			return 'Reset to default';
		case 'choose':
			return change.names.length === 1 ? `${displayName(change.names[0]!)} to ${change.state}` : `${change.names.length} tools to ${change.state}`;
		case 'bulk':
			return `${change.toolset === undefined ? 'Every' : `Every ${setLabel(change.toolset)}`}${change.kind === 'change' ? ' change tool' : ' tool'} to ${change.state}`;
	}
}

export const problemLine = (attempt: string, reason: string) => `Not saved: ${attempt}. ${reason} Reverted.`;

// A bulk allow that reaches change tools asks first.
export const needsConfirmation = (change: Change) => change.type === 'bulk' && change.state === 'allow' && change.kind !== 'read';

export interface Confirmation {
	title: string;
	body: string;
	lines: string[];
	confirmLabel: string;
}

// The allow confirmation for all sets shown (no toolset) or one set.
export function allowConfirmation(toolset: string | undefined, shownSets: readonly string[]): Confirmation {
	const scope = toolset === undefined ? 'every tool on this hub' : `every ${setLabel(toolset)} tool`;
	const sets = toolset === undefined ? shownSets : [toolset];
	const key = sets.flatMap((s) => riskLines[s]?.key ?? []);
	const signIn = sets.flatMap((s) => riskLines[s]?.signIn ?? []);
	const lines: string[] = [];
	if (key.length > 0) lines.push(`With an API key that can write: ${key.join('; ')}.`);
	if (signIn.length > 0) lines.push(`When pelko mcp runs with your own sign-in, also: ${signIn.join('; ')}.`);
	if (lines.length > 0) lines.push('The hub token still limits what an agent may do.');
	return {
		title: `Allow ${scope}?`,
		body: `Turns on ${scope}, read tools too, without asking per call. ${lines.length > 0 ? 'Text an agent reads can steer it, so it could then, without asking:' : 'This scope has no tool that changes the hub.'}`,
		lines,
		confirmLabel: toolset === undefined ? 'Allow every tool' : `Allow every ${setLabel(toolset)} tool`
	};
}

export interface Group {
	key: string;
	label: string;
	title: string;
	rows: ToolRow[];
	needsSignIn: boolean;
}

// The sets that have tools, in display order, then any others the answer
// names under their own names.
export function groups(rows: readonly ToolRow[]): Group[] {
	const order = toolSets.map((s) => s.key);
	for (const r of rows) if (!order.includes(r.toolset)) order.push(r.toolset);
	return order
		.map((key) => {
			const mine = rows.filter((r) => r.toolset === key);
			const label = setLabel(key);
			const counts = levels.map((l) => `${mine.filter((r) => r.state === l).length} ${l}`).join(', ');
			const changed = mine.filter(changedFromDefault).length;
			return { key, label, title: `${label}: ${counts}${changed > 0 ? `; ${changed} changed from default` : ''}`, rows: mine, needsSignIn: mine.some((r) => r.needsSignIn) };
		})
		.filter((g) => g.rows.length > 0);
}

export interface Problem {
	control: string;
	attempt: string;
	reason: string;
}

export interface McpState {
	status: 'loading' | 'ready' | 'failed';
	loadProblem: string;
	confirmed: ToolRow[];
	pending: Change[];
	saved: string;
	problem: Problem | null;
}

export type Invoke = (name: string, args: object) => Promise<CommandResult<unknown>>;

export const bridgeInvoke =
	(bridge: Bridge | null): Invoke =>
	(name, args) =>
		callCommand(bridge, name, args, failureCodes);

// The section's state: confirmed rows, the changes on their way, one write
// queue in the order the operator made them.
export class McpPermissions {
	private state: McpState = { status: 'loading', loadProblem: '', confirmed: [], pending: [], saved: '', problem: null };
	private listeners = new Set<(s: McpState) => void>();
	private queue: Promise<void> = Promise.resolve();

	constructor(
		private readonly invoke: Invoke,
		private readonly hubOrigin: string
	) {}

	subscribe(listener: (s: McpState) => void): () => void {
		this.listeners.add(listener);
		listener(this.state);
		return () => this.listeners.delete(listener);
	}

	get current(): McpState {
		return this.state;
	}

	private set(patch: Partial<McpState>) {
		this.state = { ...this.state, ...patch };
		for (const l of this.listeners) l(this.state);
	}

	async load(): Promise<void> {
		this.set({ status: 'loading', loadProblem: '' });
		const answer = await this.invoke('mcp_permissions_read', { hubOrigin: this.hubOrigin });
		const shown = answer.ok ? accepted(answer.value) : null;
		if (shown) this.set({ status: 'ready', confirmed: shown.tools });
		else this.set({ status: 'failed', loadProblem: failureText(answer.ok ? 'failed' : answer.error.code) });
	}

	// Shows the change at once and writes it after every earlier one.
	change(change: Change): Promise<void> {
		this.set({ pending: [...this.state.pending, change] });
		const write = async () => {
			const answer = await this.invoke('mcp_permissions_write', { hubOrigin: this.hubOrigin, change });
			const shown = answer.ok ? accepted(answer.value) : null;
			const key = controlKey(change);
			const pending = this.state.pending.filter((c) => c !== change);
			if (shown) {
				this.set({
					confirmed: shown.tools,
					pending,
					saved: `Saved. ${savedSentence(change, shown.tools)}`,
					problem: this.state.problem?.control === key ? null : this.state.problem
				});
			} else {
				this.set({ pending, saved: '', problem: { control: key, attempt: attemptText(change), reason: failureText(answer.ok ? 'failed' : answer.error.code) } });
			}
		};
		this.queue = this.queue.then(write, write);
		return this.queue;
	}

	dismiss() {
		this.set({ problem: null });
	}
}
