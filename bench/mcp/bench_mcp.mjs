// pelko mcp, timed with the MCP SDK's client (run by bench/mcp/run-mcp-bench):
//   1. spawn to answered initialize and tools/list (every tool allowed),
//      pelko mcp against the SDK's McpServer serving the golden list;
//   2. pelko_devices_search with limit 100 over 500 devices and again over
//      5,000, against the same GraphQL request sent by node's fetch: a page
//      should cost about the same whatever the fleet.
// Each line gives the median and p90 of both and the ratio of the medians.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { graphql, startHub } from '../../cli/test/support/hub.mjs';

const [pelko, hubBinary, peers, root] = process.argv.slice(2);
const sdk = (path) => import(join(peers, 'node_modules/@modelcontextprotocol/sdk/dist/esm', path));
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const spawns = Number(process.env.PELKO_BENCH_SPAWNS ?? 30);
const searches = Number(process.env.PELKO_BENCH_SEARCHES ?? 100);
const ms = () => Number(process.hrtime.bigint()) / 1e6;
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
function report(name, ours, theirs, goal) {
	const ratio = quantile(ours, 0.5) / quantile(theirs, 0.5);
	console.log(`${name}: pelko ${quantile(ours, 0.5).toFixed(2)} ms (p90 ${quantile(ours, 0.9).toFixed(2)}), ` +
		`reference ${quantile(theirs, 0.5).toFixed(2)} ms (p90 ${quantile(theirs, 0.9).toFixed(2)}), ` +
		`ratio ${ratio.toFixed(2)} (goal at most ${goal})`);
}

async function session(command, args, env) {
	const client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: {} });
	await client.connect(new StdioClientTransport({ command, args, env, stderr: 'inherit' }));
	return client;
}

async function listOnce(command, args, env) {
	const t0 = ms();
	const client = await session(command, args, env);
	const { tools } = await client.listTools();
	const took = ms() - t0;
	await client.close();
	if (tools.length !== 67) throw new Error(`${command} listed ${tools.length} tools`);
	return took;
}

const hub = await startHub(hubBinary);
try {
	const { origin, token, scratch } = hub;
	const config = join(scratch, 'config');
	mkdirSync(join(config, 'pelko'), { recursive: true, mode: 0o700 });
	writeFileSync(join(config, 'pelko', 'config.json'), JSON.stringify({ contexts: {}, mcp: { [origin]: { read: 'allow', change: 'allow' } } }), { mode: 0o600 });
	const env = { PATH: '/usr/bin:/bin', XDG_CONFIG_HOME: config, PELKO_TOKEN: token };
	const reference = [join(root, 'bench/mcp/reference_server.mjs'), peers, join(root, 'cli/test/golden/tools.json')];

	// 1. Spawn to the tool list, taking turns.
	const ours = [];
	const theirs = [];
	for (let i = 0; i < spawns; i++) {
		ours.push(await listOnce(pelko, ['mcp', '--hub', origin], env));
		theirs.push(await listOnce(process.execPath, reference, env));
	}
	report('spawn, initialize, tools/list', ours, theirs, 0.5);

	// 2. The device search over 500 devices, then over 5,000.
	const site = await graphql(origin, token, 'mutation { createSite(name: "Bench", subnet: "10.50.0.0/16") { id } }');
	const addDevices = async (from, to) => {
		for (let i = from; i < to; i += 25) {
			await Promise.all(Array.from({ length: Math.min(25, to - i) }, (_, k) =>
				graphql(origin, token, 'mutation($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
					input: { siteId: site.createSite.id, name: `device-${String(i + k).padStart(4, '0')}`, host: `10.50.${(i + k) >> 8}.${(i + k) & 255}`, addDefaultCheck: false, tags: ['bench'] }
				})));
		}
	};
	const document = execFileSync('sed', ['-n', '/^query McpDevices(/,/^}/p', join(root, 'cli/operations/devices.graphql')]).toString();
	const client = await session(pelko, ['mcp', '--hub', origin], env);
	const searchOf = async (fleet) => {
		const searched = [];
		const fetched = [];
		for (let i = 0; i < searches; i++) {
			let t0 = ms();
			const result = await client.callTool({ name: 'pelko_devices_search', arguments: { limit: 100 } });
			searched.push(ms() - t0);
			if (result.structuredContent?.devices?.length !== 100) throw new Error(`the search gave ${result.content?.[0]?.text?.slice(0, 200)}`);
			t0 = ms();
			const data = await graphql(origin, token, document, { filter: {}, first: 100, after: null });
			fetched.push(ms() - t0);
			if (data.devices.edges.length !== 100) throw new Error('fetch got fewer devices');
		}
		report(`pelko_devices_search limit 100 of ${fleet}`, searched, fetched, 1.3);
		return quantile(searched, 0.5);
	};
	await addDevices(0, 500);
	const small = await searchOf(500);
	await addDevices(500, 5000);
	const large = await searchOf(5000);
	console.log(`limit 100 of 5000 / of 500: ${(large / small).toFixed(2)} (goal about 1)`);
	await client.close();
} finally {
	await hub.stop();
}
