import { describe, expect, it } from 'vitest';
import {
	accepted,
	allowConfirmation,
	applyChange,
	attemptText,
	controlKey,
	displayName,
	groups,
	McpPermissions,
	needsConfirmation,
	problemLine,
	savedSentence,
	shownRows,
	type Change,
	type Invoke,
	type ToolRow
} from './mcp';
import type { CommandResult } from '$lib/shell/capabilities';

const row = (toolset: string, tool: string, kind: 'read' | 'change', over: Partial<ToolRow> = {}): ToolRow => ({
	toolset,
	tool,
	kind,
	needsSignIn: false,
	state: kind === 'read' ? 'allow' : 'off',
	description: `${tool} does a thing.`,
	...over
});

// A small catalogue: a set of both kinds, one of reads only, one of changes.
const fresh: ToolRow[] = [
	row('devices', 'pelko_device_list', 'read'),
	row('devices', 'pelko_device_get', 'read'),
	row('devices', 'pelko_device_wake', 'change'),
	row('devices', 'pelko_device_delete', 'change', { needsSignIn: true }),
	row('events', 'pelko_event_list', 'read'),
	row('web', 'pelko_web_interface_set', 'change'),
	row('web', 'pelko_web_interface_delete', 'change'),
	row('link', 'pelko_link_status', 'read'),
	row('retention', 'pelko_retention_get', 'read')
];
const answer = (tools: ToolRow[]) => ({ hub: 'https://hub.example.lan', summary: 'Tool sets on: devices.', tools });

describe('the answer and the rows', () => {
	it('accepts only the exact shape', () => {
		expect(accepted(answer(fresh))?.tools).toEqual(fresh);
		expect(accepted({ ...answer(fresh), summary: 3 })).toBeNull();
		expect(accepted({ hub: 'h', summary: 's', tools: {} })).toBeNull();
		for (const broken of [{ needsSignIn: 'no' }, { state: 'Allow' }, { kind: 'write' }, { description: null }, { toolset: 1 }]) {
			expect(accepted(answer([{ ...fresh[0]!, ...broken } as unknown as ToolRow]))).toBeNull();
		}
		expect(accepted(null)).toBeNull();
	});

	it('names a tool without its prefix and underscores', () => {
		expect(displayName('pelko_device_get')).toBe('Device get');
		expect(displayName('pelko_web_interface_set')).toBe('Web interface set');
		expect(displayName('other_tool')).toBe('Other tool');
	});

	it('groups by set in display order with the counts at each level', () => {
		const rows = applyChange(applyChange(fresh, { type: 'choose', names: ['pelko_device_wake'], state: 'ask' }), {
			type: 'choose',
			names: ['pelko_event_list'],
			state: 'off'
		});
		const extra = [...rows, row('gadgets', 'pelko_gadget_get', 'read')];
		expect(groups(extra).map((g) => g.title)).toEqual([
			'Devices: 2 allow, 1 ask, 1 off; 1 changed from default',
			'Events: 0 allow, 0 ask, 1 off; 1 changed from default',
			'Web interfaces: 0 allow, 0 ask, 2 off',
			'Data retention: 1 allow, 0 ask, 0 off',
			'Link: 1 allow, 0 ask, 0 off',
			'gadgets: 1 allow, 0 ask, 0 off'
		]);
		expect(groups(extra).map((g) => g.needsSignIn)).toEqual([true, false, false, false, false, false]);
	});

	it('shows pending changes over the confirmed rows in the order sent', () => {
		const pending: Change[] = [
			{ type: 'bulk', kind: 'change', state: 'allow' },
			{ type: 'choose', names: ['pelko_device_delete'], state: 'off' },
			{ type: 'bulk', toolset: 'web', state: 'ask' }
		];
		const shown = shownRows(fresh, pending);
		expect(shown.filter((r) => r.kind === 'change').map((r) => `${r.tool}=${r.state}`)).toEqual([
			'pelko_device_wake=allow',
			'pelko_device_delete=off',
			'pelko_web_interface_set=ask',
			'pelko_web_interface_delete=ask'
		]);
		expect(shownRows(shown, [{ type: 'reset' }])).toEqual(fresh);
	});
});

describe('the sentences of a change', () => {
	const cases: { change: Change; key: string; saved: string; attempt: string }[] = [
		{ change: { type: 'reset' }, key: 'reset', saved: 'Defaults restored: read tools allow, change tools off.', attempt: 'Reset to default' },
		{ change: { type: 'choose', names: ['pelko_device_wake'], state: 'ask' }, key: 'choose:pelko_device_wake', saved: 'Device wake: ask.', attempt: 'Device wake to ask' },
		{
			change: { type: 'choose', names: ['pelko_device_wake', 'pelko_device_get'], state: 'off' },
			key: 'choose:pelko_device_wake,pelko_device_get',
			saved: '2 tools: off.',
			attempt: '2 tools to off'
		},
		{ change: { type: 'bulk', kind: 'change', state: 'off' }, key: 'bulk::change:off', saved: 'Every change tool set to off (4 tools).', attempt: 'Every change tool to off' },
		{ change: { type: 'bulk', state: 'allow' }, key: 'bulk:::allow', saved: 'Every tool set to allow (9 tools).', attempt: 'Every tool to allow' },
		{ change: { type: 'bulk', toolset: 'events', state: 'ask' }, key: 'bulk:events::ask', saved: 'Events: every tool set to ask (1 tool).', attempt: 'Every Events tool to ask' },
		{
			change: { type: 'bulk', toolset: 'web', kind: 'change', state: 'off' },
			key: 'bulk:web:change:off',
			saved: 'Web interfaces: every change tool set to off (2 tools).',
			attempt: 'Every Web interfaces change tool to off'
		},
		{ change: { type: 'bulk', kind: 'read', state: 'off' }, key: 'bulk::read:off', saved: 'Every read tool set to off (5 tools).', attempt: 'Every tool to off' }
	];
	it.each(cases)('$key', ({ change, key, saved, attempt }) => {
		expect(controlKey(change)).toBe(key);
		expect(savedSentence(change, fresh)).toBe(saved);
		expect(attemptText(change)).toBe(attempt);
	});

	it('writes the problem line', () => {
		expect(problemLine('Device wake to ask', 'The permissions could not be saved to the configuration file.')).toBe(
			'Not saved: Device wake to ask. The permissions could not be saved to the configuration file. Reverted.'
		);
	});
});

describe('the allow confirmation', () => {
	it('is asked for bulk allows that reach change tools only', () => {
		expect(needsConfirmation({ type: 'bulk', state: 'allow' })).toBe(true);
		expect(needsConfirmation({ type: 'bulk', toolset: 'devices', state: 'allow' })).toBe(true);
		expect(needsConfirmation({ type: 'bulk', kind: 'change', state: 'allow' })).toBe(true);
		expect(needsConfirmation({ type: 'bulk', kind: 'read', state: 'allow' })).toBe(false);
		expect(needsConfirmation({ type: 'bulk', state: 'ask' })).toBe(false);
		expect(needsConfirmation({ type: 'choose', names: ['pelko_device_wake'], state: 'allow' })).toBe(false);
	});

	it('names what an agent could do in the scope', () => {
		expect(allowConfirmation('devices', [])).toEqual({
			title: 'Allow every Devices tool?',
			body: 'Turns on every Devices tool, read tools too, without asking per call. Text an agent reads can steer it, so it could then, without asking:',
			lines: [
				'With an API key that can write: send wake packets.',
				'When pelko mcp runs with your own sign-in, also: delete devices with their stored credentials.',
				'The hub token still limits what an agent may do.'
			],
			confirmLabel: 'Allow every Devices tool'
		});
		const events = allowConfirmation('events', []);
		expect(events.body).toBe('Turns on every Events tool, read tools too, without asking per call. This scope has no tool that changes the hub.');
		expect(events.lines).toEqual([]);
		const all = allowConfirmation(undefined, ['devices', 'checks', 'events', 'releases']);
		expect(all.title).toBe('Allow every tool on this hub?');
		expect(all.confirmLabel).toBe('Allow every tool');
		expect(all.lines).toEqual([
			'With an API key that can write: send wake packets; pause or delete checks; point HTTP checks at internal URLs.',
			'When pelko mcp runs with your own sign-in, also: delete devices with their stored credentials; start a release; cancel builds.',
			'The hub token still limits what an agent may do.'
		]);
	});
});

// A shell whose writes answer when the test says so.
function fakeShell() {
	const calls: { name: string; args: Record<string, unknown>; answer: (r: CommandResult<unknown>) => void }[] = [];
	let confirmed = fresh;
	const invoke: Invoke = (name, args) =>
		new Promise((resolve) => {
			calls.push({ name, args: args as Record<string, unknown>, answer: resolve });
		});
	const succeed = (i: number) => {
		const change = calls[i]!.args.change as Change;
		confirmed = applyChange(confirmed, change);
		calls[i]!.answer({ ok: true, value: answer(confirmed) });
	};
	const refuse = (i: number, code: string) => calls[i]!.answer({ ok: false, error: { code, message: 'x' } });
	return { calls, invoke, succeed, refuse };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the write queue', () => {
	it('loads, and says why a load failed', async () => {
		const shell = fakeShell();
		const store = new McpPermissions(shell.invoke, 'https://hub.example.lan');
		const loaded = store.load();
		expect(store.current.status).toBe('loading');
		expect(shell.calls[0]).toMatchObject({ name: 'mcp_permissions_read', args: { hubOrigin: 'https://hub.example.lan' } });
		shell.calls[0]!.answer({ ok: true, value: answer(fresh) });
		await loaded;
		expect(store.current.status).toBe('ready');

		const again = store.load();
		shell.refuse(1, 'unreadable');
		await again;
		expect(store.current).toMatchObject({
			status: 'failed',
			loadProblem: 'The saved MCP permissions cannot be read. Fix or delete the configuration file, or run "pelko mcp permissions reset".'
		});
		const odd = store.load();
		shell.calls[2]!.answer({ ok: true, value: { hub: 'h' } });
		await odd;
		expect(store.current.loadProblem).toBe('The permissions could not be changed.');
	});

	it('shows two quick changes at once and sends the second after the first', async () => {
		const shell = fakeShell();
		const store = new McpPermissions(shell.invoke, 'https://hub.example.lan');
		const loaded = store.load();
		shell.calls[0]!.answer({ ok: true, value: answer(fresh) });
		await loaded;

		const first = store.change({ type: 'choose', names: ['pelko_device_wake'], state: 'ask' });
		const second = store.change({ type: 'choose', names: ['pelko_device_wake'], state: 'allow' });
		const wake = () => shownRows(store.current.confirmed, store.current.pending).find((r) => r.tool === 'pelko_device_wake')!.state;
		expect(wake()).toBe('allow');
		await settle();
		expect(shell.calls.length).toBe(2);
		shell.succeed(1);
		await first;
		expect(store.current.saved).toBe('Saved. Device wake: ask.');
		expect(wake()).toBe('allow');
		expect(shell.calls.length).toBe(3);
		shell.succeed(2);
		await second;
		expect(store.current.pending).toEqual([]);
		expect(store.current.confirmed.find((r) => r.tool === 'pelko_device_wake')!.state).toBe('allow');
		expect(store.current.saved).toBe('Saved. Device wake: allow.');
	});

	it('reverts a refused change, sends the next one all the same, and clears the problem of its own control', async () => {
		const shell = fakeShell();
		const store = new McpPermissions(shell.invoke, 'https://hub.example.lan');
		const loaded = store.load();
		shell.calls[0]!.answer({ ok: true, value: answer(fresh) });
		await loaded;

		const refused = store.change({ type: 'bulk', kind: 'change', state: 'off' });
		const other = store.change({ type: 'choose', names: ['pelko_event_list'], state: 'ask' });
		await settle();
		shell.refuse(1, 'unwritable');
		await refused;
		expect(store.current.saved).toBe('');
		expect(store.current.problem).toEqual({
			control: 'bulk::change:off',
			attempt: 'Every change tool to off',
			reason: 'The permissions could not be saved to the configuration file.'
		});
		// A success elsewhere leaves the problem.
		shell.succeed(2);
		await other;
		expect(store.current.problem?.control).toBe('bulk::change:off');
		// A code the section does not know is "failed".
		const unknown = store.change({ type: 'choose', names: ['pelko_device_get'], state: 'off' });
		await settle();
		shell.refuse(3, 'strange');
		await unknown;
		expect(store.current.problem?.reason).toBe('The permissions could not be changed.');
		expect(shownRows(store.current.confirmed, store.current.pending).find((r) => r.tool === 'pelko_device_get')!.state).toBe('allow');
		// The same control saved clears its problem.
		const retried = store.change({ type: 'choose', names: ['pelko_device_get'], state: 'off' });
		await settle();
		shell.succeed(4);
		await retried;
		expect(store.current.problem).toBeNull();
		store.dismiss();
		expect(store.current.problem).toBeNull();
	});
});
