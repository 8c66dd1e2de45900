// pelko mcp reading live history (run by bench/mcp/run-mcp-commits-bench):
// the hub with a repository synced from the GitHub stand-in on a test host;
// spawn, initialize and tools/list once, then pelko_commits_list (limit 30)
// over and over, each call beside curl sending the same two GraphQL
// requests (the repository found by its name, then its commits) in one
// process. The calls are JSON-RPC lines on pelko's standard input, timed to
// the answer's line, so that the figure is the runner's own and not an MCP
// client's. Prints the median and p90 of the call, of curl's whole run and
// of curl's own time for its two requests, with the ratios of the medians.
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { graphql, startHub, until } from '../../cli/test/support/hub.mjs';
import { githubHost, rsaKey } from '../../web/test/flow/github-host.mjs';

const [pelko, hubBinary, root] = process.argv.slice(2);
const calls = Number(process.env.PELKO_BENCH_CALLS ?? 100);
const ms = () => Number(process.hrtime.bigint()) / 1e6;
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const full = 'octo/hello';
const operation = (file, name) => execFileSync('sed', ['-n', `/^query ${name}(/,/^}/p`, join(root, 'cli/operations', file)]).toString();

const github = await githubHost(hubBinary);
let hub;
try {
	const key = rsaKey();
	github.scenario({
		apps: { 123: key },
		installations: [456],
		repositories: { list: [{ id: 1001, full_name: full, html_url: `https://github.com/${full}`, default_branch: 'main', private: false, archived: false, fork: false, description: null, pushed_at: '2026-03-09T12:00:00Z', owner: { login: 'octo' } }] },
		history: { [full]: { commits: 100 } }
	});
	hub = await startHub(github.hub, { env: github.env });
	const { origin, token, scratch } = hub;
	const q = (query, variables) => graphql(origin, token, query, variables);
	await q('mutation { setExtension(key: "projects", on: true) { key } }');
	const account = (await q('mutation($input: GithubAppInput!) { connectGithubApp(input: $input) { id } }', { input: { label: 'Bench', appId: '123', installationId: '456', privateKey: key } })).connectGithubApp.id;
	const ended = async () => (await q('{ sourceAccounts { id runs(first: 5) { endedAt } } }')).sourceAccounts.find((a) => a.id === account).runs.some((r) => r.endedAt !== null);
	if (!(await ended())) await q('mutation($id: ID!) { syncSourceAccount(id: $id) { id } }', { id: account }).catch(() => {});
	await until('the first sync', ended, 60_000);
	await until('the project', async () => hub.sql('select count(*) from projects.projects') === '1', 30_000);
	const repository = hub.sql(`select id from projects.repositories where full_name = '${full}'`);

	const config = join(scratch, 'config');
	mkdirSync(join(config, 'pelko'), { recursive: true, mode: 0o700 });
	writeFileSync(join(config, 'pelko', 'config.json'), JSON.stringify({ contexts: {}, mcp: { [origin]: { read: 'allow' } } }), { mode: 0o600 });
	let t0 = ms();
	const server = spawn(pelko, ['mcp', '--hub', origin], { env: { PATH: '/usr/bin:/bin', XDG_CONFIG_HOME: config, PELKO_TOKEN: token }, stdio: ['pipe', 'pipe', 'inherit'] });
	const waiting = new Map();
	createInterface({ input: server.stdout }).on('line', (line) => {
		const message = JSON.parse(line);
		waiting.get(message.id)?.(message);
	});
	let sent = 0;
	const rpc = (method, params) =>
		new Promise((resolve) => {
			const id = ++sent;
			waiting.set(id, resolve);
			server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
		});
	await rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1.0.0' } });
	server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
	const { tools } = (await rpc('tools/list', {})).result;
	console.log(`spawn, initialize, tools/list: ${(ms() - t0).toFixed(2)} ms (${tools.length} tools)`);

	// The two requests the tool sends, as curl sends them in one process.
	const bodies = join(scratch, 'bodies');
	mkdirSync(bodies);
	writeFileSync(join(bodies, 'find.json'), JSON.stringify({ query: operation('projects.graphql', 'McpProjectRepositories'), variables: { leftOut: false, after: null } }));
	writeFileSync(join(bodies, 'commits.json'), JSON.stringify({ query: operation('repositories.graphql', 'McpCommits'), variables: { repository, first: 30, after: null, detail: false } }));
	const headers = ['-H', 'content-type: application/json', '-H', `authorization: Bearer ${token}`, '-H', 'pelko-actor: agent'];
	const answered = join(bodies, 'commits.out');
	const curl = ['-s', '-o', '/dev/null', '-w', '%{time_total} ', ...headers, '--data-binary', `@${join(bodies, 'find.json')}`, `${origin}/graphql`,
		'--next', '-s', '-o', answered, '-w', '%{time_total}', ...headers, '--data-binary', `@${join(bodies, 'commits.json')}`, `${origin}/graphql`];

	const ours = [];
	const theirs = [];
	const wire = [];
	for (let i = 0; i < calls; i++) {
		t0 = ms();
		const { result } = await rpc('tools/call', { name: 'pelko_commits_list', arguments: { repository: full, limit: 30 } });
		ours.push(ms() - t0);
		if (result?.structuredContent?.commits?.length !== 30) throw new Error(`the tool gave ${result?.content?.[0]?.text?.slice(0, 200)}`);
		t0 = ms();
		const times = execFileSync('curl', curl).toString().trim().split(' ').map(Number);
		theirs.push(ms() - t0);
		wire.push(1000 * (times[0] + times[1]));
		const answer = JSON.parse(readFileSync(answered, 'utf8'));
		if (answer.data?.commits?.edges?.length !== 30) throw new Error(`curl got ${JSON.stringify(answer).slice(0, 200)}`);
	}
	server.stdin.end();
	const median = quantile(ours, 0.5);
	const figure = (xs) => `${quantile(xs, 0.5).toFixed(2)} ms (p90 ${quantile(xs, 0.9).toFixed(2)})`;
	console.log(`pelko_commits_list limit 30, ${calls} calls: pelko ${figure(ours)}`);
	console.log(`  curl, the process: ${figure(theirs)}, ratio ${(median / quantile(theirs, 0.5)).toFixed(2)}`);
	console.log(`  curl, its two requests alone: ${figure(wire)}, ratio ${(median / quantile(wire, 0.5)).toFixed(2)} (goal at most 1.2)`);
} finally {
	if (hub) await hub.stop();
	github.close();
}
