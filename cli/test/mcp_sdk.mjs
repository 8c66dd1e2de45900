// `pelko mcp` driven by the MCP SDK's own client over stdio, against the
// built hub on a throwaway database: the tools listed per level and token,
// changes carried out and audited as AGENT, and every refusal changing
// nothing. Runs under scripts/test-db: node mcp_sdk.mjs PELKO PELKO_HUB PEERS.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { graphql, startHub } from './support/hub.mjs';

// The SDK comes from the pinned test peers (tools/peers).
const [pelko, hubBinary, peers] = process.argv.slice(2);
const sdk = (path) => import(join(peers, 'node_modules/@modelcontextprotocol/sdk/dist/esm', path));
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { ElicitRequestSchema } = await sdk('types.js');
let failed = 0;
let passed = 0;
function step(name, ok, detail = '') {
	if (ok) passed++;
	else failed++;
	console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${detail ? ` (${detail})` : ''}`);
}

const clients = [];
let hub;
let config = '';
function levels(origin, mcp) {
	mkdirSync(join(config, 'pelko'), { recursive: true, mode: 0o700 });
	writeFileSync(join(config, 'pelko', 'config.json'), JSON.stringify({ contexts: {}, mcp: { [origin]: mcp } }), { mode: 0o600 });
}

async function connect(origin, token, { elicit, env = {}, args = [] } = {}) {
	const client = new Client({ name: 'pelko-test', version: '1.0.0' }, { capabilities: elicit ? { elicitation: {} } : {} });
	if (elicit) client.setRequestHandler(ElicitRequestSchema, async () => ({ action: elicit }));
	const transport = new StdioClientTransport({
		command: pelko,
		args: ['mcp', '--hub', origin, ...args],
		env: { PATH: '/usr/bin:/bin', XDG_CONFIG_HOME: config, PELKO_TOKEN: token, ...env },
		stderr: 'inherit'
	});
	await client.connect(transport);
	clients.push(client);
	return client;
}

const text = (result) => result.content?.[0]?.text ?? '';

try {
	// The checks made here name devices on 10.10.0.0/24: the hub probes no
	// address for them.
	const probeNothing = { PELKO_PROBE_DENY: '0.0.0.0/0,::/0' };
	hub = await startHub(hubBinary, { env: probeNothing });
	const { origin, token, scratch } = hub;
	config = join(scratch, 'config');
	const auditCount = async () => (await graphql(origin, token, '{ audit(first: 100) { edges { node { id } } } }')).audit.edges.length;
	const deviceNames = async () => (await graphql(origin, token, '{ devices(first: 100) { edges { node { name } } } }')).devices.edges.map((e) => e.node.name);

	// Nothing saved: the 33 reading tools.
	levels(origin, {});
	const agent = await connect(origin, token);
	let tools = (await agent.listTools()).tools;
	step('a fresh config lists the 33 read tools', tools.length === 33 && tools.every((t) => t.annotations?.readOnlyHint === true), `${tools.length}`);

	// A hub given by name: the command line resolves it itself.
	const byName = await connect(origin.replace('127.0.0.1', 'localhost'), token);
	const named = await byName.callTool({ name: 'pelko_fleet_overview', arguments: {} });
	step('a hub given by its name is reached', named.structuredContent?.counts?.total === 0, text(named));

	// Allowed, the site is made and audited as the agent's.
	levels(origin, { tools: { pelko_site_create: 'allow', pelko_device_create: 'allow', pelko_device_delete: 'allow' } });
	const made = await agent.callTool({ name: 'pelko_site_create', arguments: { name: 'Office', subnet: '10.10.0.0/24' } });
	step('allowed pelko_site_create makes the site', !made.isError && made.structuredContent?.site?.name === 'Office', text(made));
	step('the answer carries its text copy', JSON.parse(text(made)).site?.id === made.structuredContent?.site?.id);
	const audit = await graphql(origin, token, '{ audit(first: 1) { edges { node { action actorKind } } } }');
	step('its audit entry is AGENT', audit.audit.edges[0]?.node.actorKind === 'AGENT', JSON.stringify(audit.audit.edges[0]?.node));

	const device = await agent.callTool({ name: 'pelko_device_create', arguments: { site: 'Office', name: 'nas', host: '10.10.0.5', kind: 'nas', addDefaultCheck: false } });
	step('pelko_device_create adds the device to the site named', !device.isError && device.structuredContent?.device?.site?.name === 'Office', text(device));
	const overview = await agent.callTool({ name: 'pelko_fleet_overview', arguments: {} });
	step('pelko_fleet_overview counts the device', overview.structuredContent?.counts?.total === 1 && overview.structuredContent.sites.length === 1, text(overview));
	const search = await agent.callTool({ name: 'pelko_devices_search', arguments: { name: 'NA', limit: 1 } });
	step('pelko_devices_search finds it by part of its name', search.structuredContent?.totalCount === 1 && search.structuredContent.devices[0].name === 'nas' && !('nextCursor' in search.structuredContent), text(search));
	const paging = await agent.callTool({ name: 'pelko_devices_search', arguments: { limit: 101 } });
	step('a limit past 100 is refused', paging.isError === true, text(paging));
	const got = await agent.callTool({ name: 'pelko_device_get', arguments: { device: 'nas', detail: true } });
	step('pelko_device_get finds it by exact name', got.structuredContent?.device?.host === '10.10.0.5' && Array.isArray(got.structuredContent.webInterfaces), text(got));
	const events = await agent.callTool({ name: 'pelko_audit_list', arguments: { actor: 'AGENT', limit: 5 } });
	step('pelko_audit_list shows the agent\'s entries', events.structuredContent?.entries?.length >= 2 && events.structuredContent.entries.every((e) => e.actorKind === 'AGENT'), text(events));

	// A wrong confirm keeps the device.
	let before = await auditCount();
	const wrong = await agent.callTool({ name: 'pelko_device_delete', arguments: { device: 'nas', confirm: 'NAS' } });
	step('pelko_device_delete with a wrong confirm is refused', wrong.isError === true, text(wrong));
	step('... and keeps the device', (await deviceNames()).includes('nas') && (await auditCount()) === before);

	// Arguments outside the schema change nothing.
	const outside = await agent.callTool({ name: 'pelko_site_create', arguments: { name: 'Lab', subnet: '10.20.0.0/24', vlan: 3 } });
	step('an argument outside the schema is refused', outside.isError === true && (await auditCount()) === before, text(outside));

	// A level changed while the server runs applies to the next call.
	levels(origin, { tools: { pelko_site_create: 'off' } });
	let refused = '';
	try {
		await agent.callTool({ name: 'pelko_site_create', arguments: { name: 'Lab', subnet: '10.20.0.0/24' } });
	} catch (error) {
		refused = String(error.code ?? error.message);
	}
	step('an off tool called by name is a protocol error', refused === '-32602', refused);
	step('... and the next list leaves it out', !(await agent.listTools()).tools.some((t) => t.name === 'pelko_site_create'));
	step('... and nothing changed', (await auditCount()) === before);

	// Ask: a client that cannot elicit, and one that declines, change nothing.
	levels(origin, { tools: { pelko_site_create: 'ask' } });
	const cannot = await agent.callTool({ name: 'pelko_site_create', arguments: { name: 'Lab', subnet: '10.20.0.0/24' } });
	step('ask with a client that cannot elicit is refused', cannot.isError === true && (await auditCount()) === before, text(cannot));
	const declining = await connect(origin, token, { elicit: 'decline' });
	const declined = await declining.callTool({ name: 'pelko_site_create', arguments: { name: 'Lab', subnet: '10.20.0.0/24' } });
	step('ask with a declining operator is refused', declined.isError === true && (await auditCount()) === before, text(declined));
	const accepting = await connect(origin, token, { elicit: 'accept' });
	const accepted = await accepting.callTool({ name: 'pelko_site_create', arguments: { name: 'Lab', subnet: '10.20.0.0/24' } });
	step('ask with an accepting operator runs', !accepted.isError && (await auditCount()) === before + 1, text(accepted));
	before = await auditCount();

	// The hub's own refusal comes back as the tool's error.
	levels(origin, { tools: { pelko_site_create: 'allow' } });
	const duplicate = await agent.callTool({ name: 'pelko_site_create', arguments: { name: 'Bad', subnet: '10.30.0.1/24' } });
	step('a hub refusal is an error with its sentence', duplicate.isError === true && text(duplicate).startsWith('The hub refused: '), text(duplicate));

	// The other sets on their main paths, everything allowed.
	levels(origin, { read: 'allow', change: 'allow' });
	const call = async (name, args) => {
		const result = await agent.callTool({ name, arguments: args });
		return { ...result, text: text(result) };
	};
	const check = await call('pelko_check_create', { device: 'nas', name: 'ssh', config: { tcp: { port: 22 } }, intervalSeconds: 60 });
	step('pelko_check_create adds a TCP check', !check.isError && check.structuredContent?.check?.type === 'TCP', check.text);
	const secretive = await call('pelko_check_create', { device: 'nas', name: 'web', config: { http: { url: 'https://10.10.0.5/', headers: [{ name: 'Authorization', value: 'Bearer x' }] } } });
	step('pelko_check_create refuses a field that can hold a secret', secretive.isError === true && secretive.text.includes('pelko check create --from-file'), secretive.text);
	const read = await call('pelko_check_get', { check: 'ssh', device: 'nas', detail: true });
	step('pelko_check_get finds a check by name and device', read.structuredContent?.check?.config?.port === 22 && Array.isArray(read.structuredContent.heartbeats), read.text);
	step('... and gives its settings without the GraphQL type name', !JSON.stringify(read.structuredContent).includes('__typename') && !read.text.includes('__typename'), read.text);
	const bare = await call('pelko_check_get', { check: 'ssh' });
	step('... and asks for the device when given a bare name', bare.isError === true, bare.text);
	const paused = await call('pelko_check_set_paused', { check: check.structuredContent.check.id, paused: true });
	step('pelko_check_set_paused pauses it', paused.structuredContent?.check?.paused === true, paused.text);
	const keep = await call('pelko_check_delete', { check: 'ssh', device: 'nas', confirm: 'SSH' });
	const checksLeft = (await graphql(origin, token, '{ devices { edges { node { checks { name } } } } }')).devices.edges[0].node.checks.length;
	step('pelko_check_delete with a wrong confirm keeps the check', keep.isError === true && checksLeft === 1, keep.text);
	const window = await call('pelko_maintenance_create', { name: 'Patch night', kind: 'MANUAL', timezone: 'Europe/Berlin', targets: [{ type: 'TAG', target: 'servers' }] });
	step('pelko_maintenance_create adds a window', window.structuredContent?.window?.activeNow === false, window.text);
	const started = await call('pelko_maintenance_set_active', { window: 'Patch night', active: true });
	step('pelko_maintenance_set_active starts it by name', started.structuredContent?.window?.activeNow === true, started.text);
	const renamed = await call('pelko_maintenance_update', { window: 'Patch night', name: 'Patch day' });
	const windows = await call('pelko_maintenance_list', { detail: true });
	step('pelko_maintenance_update changes only the fields given', !renamed.isError && windows.structuredContent?.windows?.[0]?.name === 'Patch day' && windows.structuredContent.windows[0].timezone === 'Europe/Berlin' && windows.structuredContent.windows[0].targets.length === 1, windows.text);
	const web = await call('pelko_web_interface_create', { device: 'nas', url: 'https://10.10.0.5:5001', label: 'DSM' });
	step('pelko_web_interface_create adds the page', web.structuredContent?.webInterface?.label === 'DSM', web.text);
	const gone = await call('pelko_web_interface_delete', { device: 'nas', interface: 'DSM', confirm: 'DSM' });
	step('pelko_web_interface_delete removes it by its label', gone.structuredContent?.deleted === web.structuredContent?.webInterface?.id, gone.text);
	const notices = await call('pelko_notifications_overview', {});
	step('pelko_notifications_overview answers', Array.isArray(notices.structuredContent?.channels) && Array.isArray(notices.structuredContent.settings?.certificateDays), notices.text);
	const kept = await call('pelko_retention_set', { subject: 'EVENTS', days: 60 });
	const periods = await call('pelko_retention_list', {});
	step('pelko_retention_set and pelko_retention_list', kept.structuredContent?.period?.days === 60 && periods.structuredContent?.periods?.some((p) => p.subject === 'EVENTS' && p.days === 60), periods.text);
	const short = await call('pelko_retention_set', { subject: 'EVENTS', days: 29 });
	step('a period the hub refuses keeps the hub\'s sentence', short.isError === true && short.text.includes('30 to 365'), short.text);
	const extensions = await call('pelko_extensions_list', {});
	step('pelko_extensions_list lists the extensions', extensions.structuredContent?.extensions?.length > 0, extensions.text.slice(0, 200));
	const vpn = await call('pelko_vpn_status', {});
	step('pelko_vpn_status gives the login server', typeof vpn.structuredContent?.loginServer === 'string', vpn.text);
	// This hub reads no VPN picture: vpn is null, as its description says.
	step('... and vpn null while the hub has no picture', vpn.structuredContent !== undefined && 'vpn' in vpn.structuredContent && vpn.structuredContent.vpn === null, vpn.text);
	const sessions = await call('pelko_sessions_list', { device: 'nas', live: true });
	step('pelko_sessions_list answers for a device', Array.isArray(sessions.structuredContent?.sessions), sessions.text);
	const found = await call('pelko_events_search', { device: 'nas', severity: ['INFO', 'WARNING', 'ERROR'], limit: 5 });
	step('pelko_events_search answers for a device', Array.isArray(found.structuredContent?.events), found.text);

	// The operator's own commands: a check with a secret from a file, which
	// the tools then read without it, and the deliveries with their reasons.
	const checkFile = join(scratch, 'check.json');
	writeFileSync(checkFile, JSON.stringify({ device: 'nas', name: 'web', config: { http: { url: 'https://10.10.0.5/', headers: [{ name: 'Authorization', value: 'Bearer s3cret-value' }] } } }), { mode: 0o600 });
	const run = (args) => {
		try {
			return { status: 0, out: execFileSync(pelko, args, { env: { PATH: '/usr/bin:/bin', XDG_CONFIG_HOME: config, PELKO_TOKEN: token }, stdio: ['ignore', 'pipe', 'pipe'] }).toString() };
		} catch (error) {
			return { status: error.status, out: `${error.stdout}${error.stderr}` };
		}
	};
	const added = run(['check', 'create', '--from-file', checkFile, '--hub', origin]);
	step('pelko check create --from-file adds the HTTP check', added.status === 0 && added.out.startsWith('Added the HTTP check web'), added.out);
	const byPerson = await graphql(origin, token, '{ audit(first: 1) { edges { node { targetType actorKind } } } }');
	step('... audited as the person\'s', byPerson.audit.edges[0]?.node.actorKind === 'USER', JSON.stringify(byPerson.audit.edges[0]?.node));
	const httpCheck = await call('pelko_check_get', { check: 'web', device: 'nas' });
	step('pelko_check_get shows the header without its value', httpCheck.structuredContent?.check?.config?.headers?.[0]?.name === 'Authorization' && !httpCheck.text.includes('s3cret'), httpCheck.text);
	const replaced = await call('pelko_check_update', { check: 'web', device: 'nas', config: { tcp: { port: 443 } } });
	step('pelko_check_update refuses a new config for an HTTP check', replaced.isError === true, replaced.text);
	// What the person is told names what a person gives or types.
	const checkOf = (name, body) => {
		const file = join(scratch, `${name}.json`);
		writeFileSync(file, JSON.stringify(body), { mode: 0o600 });
		return run(['check', 'create', '--from-file', file, '--hub', origin]);
	};
	const unknown = checkOf('unknown', { device: 'no-such-box', name: 'ssh', config: { tcp: { port: 22 } } });
	// ... and the next command runs as printed: the same file, the same hub.
	step(
		'pelko check create names no assistant tool for an unknown device',
		unknown.status === 1 && unknown.out.includes('No device is named no-such-box: give its id, or its name exactly as the hub') && !unknown.out.includes('pelko_') && unknown.out.includes(`next: pelko check create --from-file ${join(scratch, 'unknown.json')} --hub ${origin}\n`),
		unknown.out
	);
	for (const port of [70000, 0]) {
		const wide = checkOf(`port-${port}`, { device: 'nas', name: 'far', config: { tcp: { port } } });
		step(`pelko check create says a port of ${port} as the front end does`, wide.status === 1 && wide.out.includes('pelko: port: Enter a port from 1 to 65535.\n'), wide.out);
	}
	// The help's example is a file the hub takes, and its kinds of check and
	// their settings are the hub's, those a kind cannot go without marked.
	const checkHelp = run(['check', 'create', '--help']).out;
	const helpLines = checkHelp.split('\n');
	const example = helpLines.slice(helpLines.findIndex((l) => l.startsWith('For example'))).filter((l) => l.startsWith('    ')).join('\n');
	const fromHelp = checkOf('example', JSON.parse(example));
	step('the example of pelko check create --help adds its check', fromHelp.status === 0 && fromHelp.out.startsWith('Added the HTTP check admin page'), fromHelp.out);
	// Each kind of check the help names is one the hub takes with the
	// settings it marks as needed: asked to add it to a device that does
	// not exist, the hub reads the whole input, then refuses the device (a
	// group first its checks, which do not exist either).
	// A kind the hub does not know is refused as of no shape at all.
	const rows = {};
	let kindOf = '';
	for (const line of helpLines.slice(helpLines.findIndex((l) => l.startsWith('The kinds of check')) + 2)) {
		if (line === '') break;
		if (!line.startsWith('   ')) [, kindOf] = line.match(/^ {2}(\S+)/);
		rows[kindOf] = `${rows[kindOf] ?? ''} ${line.trim()}`;
	}
	const samples = { port: 22, url: 'https://10.10.0.5/', name: 'nas.lan', childIds: ['01900000-0000-7000-8000-000000000001'], container: 'web', oid: '1.3.6.1.2.1.1.3.0', unit: 'nginx.service', domain: 'example.com' };
	const refusalOf = async (config) => {
		try {
			await graphql(origin, token, 'mutation($input: CreateCheckInput!) { createCheck(input: $input) { id } }', { input: { deviceId: '01900000-0000-7000-8000-00000000dead', name: 'kind', config } });
			return { fields: ['none: the check was made'] };
		} catch (error) {
			const [first] = JSON.parse(error.message);
			return { code: first.extensions?.code, fields: (first.extensions?.fields ?? []).map((f) => f.field) };
		}
	};
	step('pelko check create --help names twelve kinds of check', Object.keys(rows).length === 12, Object.keys(rows).join(' '));
	for (const [kind, row] of Object.entries(rows)) {
		const needed = [...row.matchAll(/(\w+)\*/g)].map((m) => m[1]);
		const config = { [kind]: kind === 'push' ? true : Object.fromEntries(needed.map((n) => [n, samples[n]])) };
		const refused = await refusalOf(config);
		step(`the hub takes the kind ${kind} with the settings the help marks as needed`, refused.code === 'VALIDATION' && refused.fields.join() === (kind === 'group' ? 'childIds' : 'deviceId'), `${JSON.stringify(config)}: ${JSON.stringify(refused)}`);
	}
	const madeUp = await refusalOf({ tpc: { port: 22 } });
	step('... and refuses a kind it does not know as of no shape', madeUp.code === 'VALIDATION' && madeUp.fields.join() === 'input', JSON.stringify(madeUp));
	// The hub's refusal of a config it has no shape for suggests the help.
	const textPort = checkOf('text-port', { device: 'nas', name: 'ssh2', config: { tcp: { port: '22' } } });
	step("a setting the hub cannot read is refused with the help as the next line", textPort.status === 1 && textPort.out.includes('pelko check create --help gives the fields of the file and the settings of each kind of check.\nnext: pelko check create --help\n'), textPort.out);
	// A setting no kind has is refused before anything is sent, with the
	// kind's settings and the help.
	const misnamed = checkOf('misnamed', { device: 'nas', name: 'ssh2', config: { tcp: { prot: 22 } } });
	step('a setting no kind has is refused with the help as the next line', misnamed.status === 1 && misnamed.out === 'pelko: The kind tcp has no setting prot; its settings are port and timeoutMs.\nnext: pelko check create --help\n', misnamed.out);
	const badFile = run(['check', 'create', '--from-file', checkFile + '.missing', '--hub', origin]);
	step('a file that cannot be read is refused with the next command', badFile.status === 1 && badFile.out.includes(`next: pelko check create --from-file FILE --hub ${origin}\n`), badFile.out);
	await graphql(origin, token, 'mutation($input: NotificationChannelInput!) { createNotificationChannel(input: $input) { id } }', {
		input: { name: 'hook', settings: { webhook: { url: 'https://127.0.0.1:1/hook' } } }
	});
	const tried = await call('pelko_notification_send_test', { channel: 'hook' });
	step('pelko_notification_send_test answers with the delivery, no reason', tried.structuredContent?.delivery?.ok === false && !('reason' in tried.structuredContent.delivery), tried.text);
	const deliveries = run(['notify', 'deliveries', '--hub', origin]);
	step('pelko notify deliveries shows the failure with its reason', deliveries.status === 0 && /TEST {2}hook {2}failed(: [A-Z_]+)?/.test(deliveries.out), deliveries.out);

	// --toolsets offers one set's tools and grants no change; --write
	// allows the change tools of one set beside every read tool, where no
	// level is saved.
	levels(origin, {});
	const shown = JSON.parse(execFileSync(pelko, ['mcp', 'permissions', 'show', '--json', '--hub', origin], { env: { PATH: '/usr/bin:/bin', XDG_CONFIG_HOME: config } }).toString()).tools;
	const toolsOf = (pick) => shown.filter(pick).map((t) => t.tool).sort();
	const listed = async (client) => (await client.listTools()).tools.map((t) => t.name).sort();
	const offered = async (client, name, args) => {
		try {
			const result = await client.callTool({ name, arguments: args });
			return result.isError ? `refused: ${text(result)}` : 'ran';
		} catch (error) {
			return String(error.code ?? error.message);
		}
	};
	const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
	const deviceReads = toolsOf((t) => t.toolset === 'devices' && t.kind === 'read');
	const onlyDevices = await connect(origin, token, { args: ['--toolsets', 'devices'] });
	const ofDevices = await listed(onlyDevices);
	step('--toolsets devices lists the read tools of devices alone', deviceReads.length === 5 && same(ofDevices, deviceReads), ofDevices.join(' '));
	const siteRefused = await offered(onlyDevices, 'pelko_site_create', { name: 'Toolsets', subnet: '10.40.0.0/24' });
	step('... and grants no change', siteRefused === '-32602', siteRefused);
	const writeDevices = await connect(origin, token, { args: ['--write', 'devices'] });
	const withWrites = await listed(writeDevices);
	const expected = toolsOf((t) => t.kind === 'read' || t.toolset === 'devices');
	step('--write devices lists every read tool and the change tools of devices', same(withWrites, expected), withWrites.join(' '));
	const siteMade = await offered(writeDevices, 'pelko_site_create', { name: 'Written', subnet: '10.40.0.0/24' });
	step('... and allows them', siteMade === 'ran', siteMade);
	const otherRefused = await offered(writeDevices, 'pelko_maintenance_create', { name: 'Written', kind: 'MANUAL', timezone: 'UTC', targets: [] });
	step('... and no change tool of another set', otherRefused === '-32602', otherRefused);

	// The hub's address typed with https where it serves plain HTTP: the
	// command and the tools say so as the desktop does, and the command
	// suggested, pasted, runs against the http address.
	const tlsOrigin = origin.replace('http://', 'https://');
	const plain = `The hub at ${tlsOrigin.slice('https://'.length)} answers over plain HTTP. Use ${origin}.`;
	const mistaken = run(['notify', 'deliveries', '--limit', '5', '--hub', tlsOrigin]);
	const again = `pelko notify deliveries --limit 5 --hub ${origin}`;
	step('pelko at the https address of a plain HTTP hub says so', mistaken.status === 1 && mistaken.out === `pelko: ${plain}\nnext: ${again}\n`, mistaken.out);
	const pasted = execFileSync('sh', ['-c', again], { env: { PATH: `${dirname(pelko)}:/usr/bin:/bin`, XDG_CONFIG_HOME: config, PELKO_TOKEN: token } }).toString();
	step('... and its next: line runs', /TEST {2}hook {2}failed/.test(pasted), pasted);
	const mistakenTool = await (await connect(tlsOrigin, token)).callTool({ name: 'pelko_fleet_overview', arguments: {} });
	step('... and a tool says so', mistakenTool.isError === true && text(mistakenTool) === plain, text(mistakenTool));

	// An API key never sees the tools that need the operator signed in.
	const key = await graphql(origin, token, 'mutation($input: ApiKeyInput!) { createApiKey(input: $input) { secret } }', {
		input: { name: 'assistant', scope: 'WRITE', madeFor: 'AGENT', expiresAt: new Date(Date.now() + 86_400_000).toISOString() }
	});
	levels(origin, { read: 'allow', change: 'allow' });
	const withKey = await connect(origin, key.createApiKey.secret);
	tools = (await withKey.listTools()).tools;
	const signIn = ['pelko_device_update', 'pelko_device_delete', 'pelko_release_create', 'pelko_build_cancel', 'pelko_source_account_remove', 'pelko_github_connect_start', 'pelko_github_connect_cancel'];
	step('an API key lists 57 tools, none that need sign-in', tools.length === 57 && !tools.some((t) => signIn.includes(t.name)), `${tools.length}`);
	const keyed = await withKey.callTool({ name: 'pelko_device_get', arguments: { device: 'nas' } });
	step('an API key reads through the tools', keyed.structuredContent?.device?.name === 'nas', text(keyed));

	// The hub's commands without a token, with one the hub never made and
	// with a revoked API key: they say which, and suggest only what works,
	// the help that says where a token is made. Nothing is added.
	const revoked = await graphql(origin, token, 'mutation($input: ApiKeyInput!) { createApiKey(input: $input) { key { id } secret } }', {
		input: { name: 'revoked', scope: 'WRITE', madeFor: 'USER', expiresAt: new Date(Date.now() + 86_400_000).toISOString() }
	});
	await graphql(origin, token, 'mutation($id: ID!) { revokeApiKey(id: $id) }', { id: revoked.createApiKey.key.id });
	const checkCount = async () => (await graphql(origin, token, '{ devices(first: 100) { edges { node { checks { id } } } } }')).devices.edges.reduce((n, e) => n + e.node.checks.length, 0);
	const checksBefore = await checkCount();
	const runWith = (given, args) => {
		const env = { PATH: '/usr/bin:/bin', XDG_CONFIG_HOME: config, ...(given === undefined ? {} : { PELKO_TOKEN: given }) };
		try {
			execFileSync(pelko, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
			return { status: 0, err: '' };
		} catch (error) {
			return { status: error.status, err: `${error.stderr}` };
		}
	};
	const noToken = "No token was given: set PELKO_TOKEN to an API key, which the hub's Settings > API keys makes, or to a signed-in token.";
	const refusedToken = "The hub refused the token in PELKO_TOKEN: it may be mistyped, revoked or expired. Set PELKO_TOKEN to an API key, which the hub's Settings > API keys makes, or to a signed-in token.";
	for (const [who, given, said] of [
		['no token', undefined, noToken],
		['an empty token', '', noToken],
		['a key the hub never made', `pelko_${'x'.repeat(40)}`, refusedToken],
		['a revoked API key', revoked.createApiKey.secret, refusedToken]
	]) {
		for (const args of [['notify', 'deliveries', '--hub', origin], ['check', 'create', '--from-file', checkFile, '--hub', origin]]) {
			const got = runWith(given, args);
			step(`pelko ${args.slice(0, 2).join(' ')} with ${who} says so`, got.status === 1 && got.err === `pelko: ${said}\nnext: pelko --help\n`, got.err);
		}
		// A tool's answer is all the assistant's user sees of pelko mcp:
		// it says the same, a reading tool and a changing one alike.
		const unsigned = await connect(origin, given);
		for (const [name, args] of [['pelko_fleet_overview', {}], ['pelko_site_create', { name: 'Unsigned', subnet: '10.50.0.0/24' }]]) {
			const answered = await unsigned.callTool({ name, arguments: args });
			step(`${name} with ${who} says so`, answered.isError === true && text(answered) === said, text(answered));
		}
	}
	const helped = runWith(undefined, ['--help']);
	step('... and the help it suggests runs', helped.status === 0, helped.err);
	// A read-only key may read the deliveries but not make a check: the
	// refusal suggests the help, not the same command again.
	const readOnly = await graphql(origin, token, 'mutation($input: ApiKeyInput!) { createApiKey(input: $input) { key { id } secret } }', {
		input: { name: 'read only', scope: 'READ', madeFor: 'USER', expiresAt: new Date(Date.now() + 86_400_000).toISOString() }
	});
	const readOnlyReads = runWith(readOnly.createApiKey.secret, ['notify', 'deliveries', '--hub', origin]);
	step('pelko notify deliveries with a read-only key reads', readOnlyReads.status === 0, readOnlyReads.err);
	const readOnlyMakes = runWith(readOnly.createApiKey.secret, ['check', 'create', '--from-file', checkFile, '--hub', origin]);
	step('pelko check create with a read-only key is refused with the help as its next line', readOnlyMakes.status === 1 && readOnlyMakes.err.endsWith('\nnext: pelko --help\n') && readOnlyMakes.err.includes('This token may only read.'), readOnlyMakes.err);
	step('... and no check was added', (await checkCount()) === checksBefore);

	// A hub served over https: checked against the roots the system's
	// OpenSSL reads (SSL_CERT_FILE), and refused without its root.
	await hub.stop();
	hub = undefined;
	const certs = mkdtempSync(join(tmpdir(), 'pelko-cli-tls-'));
	const cert = join(certs, 'hub.pem');
	const keyFile = join(certs, 'hub.key');
	execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=pelko test hub', '-addext', 'subjectAltName=IP:127.0.0.1', '-days', '2', '-keyout', keyFile, '-out', cert], { stdio: 'ignore' });
	hub = await startHub(hubBinary, { tls: { cert, key: keyFile, ca: readFileSync(cert) }, env: probeNothing });
	config = join(hub.scratch, 'config');
	levels(hub.origin, {});
	const overTls = await connect(hub.origin, hub.token, { env: { SSL_CERT_FILE: cert } });
	const secure = await overTls.callTool({ name: 'pelko_fleet_overview', arguments: {} });
	step('an https hub is read through its checked certificate', secure.structuredContent?.counts?.total === 0, text(secure));
	const untrusted = await connect(hub.origin, hub.token, { env: { SSL_CERT_FILE: join(certs, 'none.pem') } });
	const refusedTls = await untrusted.callTool({ name: 'pelko_fleet_overview', arguments: {} });
	step('... and refused without its root', refusedTls.isError === true && text(refusedTls).includes('cannot be reached'), text(refusedTls));
	rmSync(certs, { recursive: true, force: true });
} catch (error) {
	step('the run', false, error.stack);
} finally {
	for (const client of clients) await client.close().catch(() => {});
	if (hub) await hub.stop();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
