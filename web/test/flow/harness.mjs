// What the browser flows share: a throwaway database on the test cluster,
// the built hub serving the front end on loopback, an operator signed in
// through the real sign-in screen, Debian's chromium through playwright-core,
// and a record of console errors and off-origin requests.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { probeDeny } from '../../../libs/testing/scripts/probe_deny.mjs';
import { chromiumArgs } from './offline-browser.mjs';

export const deadlineMs = 20_000;
export const pending = new Set(JSON.parse(readFileSync(new URL('../../src/lib/operations/pending.json', import.meta.url), 'utf8')));
const secret = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
const password = 'a long enough password';

export function steps() {
	let passed = 0;
	let failed = 0;
	let waited = 0;
	return {
		step(name, ok, detail = '') {
			if (ok) passed++;
			else failed++;
			console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${detail ? ` (${detail})` : ''}`);
		},
		skip(name, why) {
			waited++;
			console.log(`waits: ${name} (${why})`);
		},
		finish() {
			console.log(`${passed} passed, ${failed} failed, ${waited} waiting`);
			return failed === 0 && (passed > 0 || waited > 0) ? 0 : 1;
		}
	};
}

const databaseUrl = (base, name) => base.replace('@/postgres?', `@/${name}?`);

async function freePort() {
	return new Promise((resolve, reject) => {
		const server = createServer();
		server.once('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolve(port));
		});
	});
}

export async function until(what, probe, limit = deadlineMs) {
	const end = Date.now() + limit;
	for (;;) {
		if (await probe()) return;
		if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
		await new Promise((resolve) => setTimeout(resolve, 20));
	}
}

// The hub's sign-in codes change every 30 seconds.
const codeStepSeconds = 30;

// Starts the hub on its own database; `stop` ends it and drops the database.
// `env` adds variables to the hub's environment (such as SSL_CERT_FILE, or a
// PELKO_PROBE_DENY of the flow's own instead of the test hosts' networks);
// `operator: false` leaves the hub without its operator "alice"; `keepLog`
// keeps the hub's log (its standard output, over restarts) for `log()`;
// `earlyOperator` has the operator's creation spend the code step before
// now's, so that two sign-ins can follow at once: code(0), then code(30).
// `tls` ({ cert, key }, PEM files) serves over TLS at an https origin.
export async function startHub(hubBinary, webRoot, env = {}, { operator = true, keepLog = false, earlyOperator = false, tls = null } = {}) {
	const ownerUrl = process.env.PELKO_TEST_PG_OWNER_URL;
	const runtimeUrl = process.env.PELKO_TEST_PG_RUNTIME_URL;
	if (!ownerUrl || !runtimeUrl) throw new Error('the flows run under scripts/test-db');
	const scratch = mkdtempSync(join(tmpdir(), 'pelko-flow-'));
	const database = `pelko_flow_${process.pid}`;
	execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', ownerUrl, '-c', `create database ${database}`]);
	const ownerFile = join(scratch, 'owner.url');
	const runtimeFile = join(scratch, 'hub.url');
	const keyFile = join(scratch, 'key');
	writeFileSync(ownerFile, `${databaseUrl(ownerUrl, database)}\n`, { mode: 0o600 });
	writeFileSync(runtimeFile, `${databaseUrl(runtimeUrl, database)}\n`, { mode: 0o600 });
	writeFileSync(keyFile, 'KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n', { mode: 0o600 });
	const tools = { PATH: '/usr/bin:/bin:/usr/sbin:/sbin', PELKO_KEY_FILE: keyFile };
	execFileSync(hubBinary, ['migrate'], { env: { ...tools, PELKO_DATABASE_URL_FILE: ownerFile }, stdio: ['ignore', 'ignore', 'inherit'] });
	// The hub takes each code step once: creating the operator spends the
	// current step, so signing in uses the next one. The steps handed out
	// are kept, so that a second sign-in within the same step can wait for
	// a fresh one.
	const handedOut = new Set();
	const stepAhead = (aheadSeconds) => Math.floor((Date.now() / 1000 + aheadSeconds) / codeStepSeconds);
	const code = (aheadSeconds = 0) => {
		const when = new Date(Date.now() + aheadSeconds * 1000);
		handedOut.add(Math.floor(when.getTime() / 1000 / codeStepSeconds));
		const at = when.toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
		return execFileSync('oathtool', ['--totp', '-b', '--now', at, secret]).toString().trim();
	};
	// The step before now's is refused once now's ends: a creation the step's
	// end overtook is made again, with the step before the new one.
	for (let attempt = 1; operator; attempt++) {
		try {
			execFileSync(hubBinary, ['operator', 'create', 'alice'], {
				env: { ...tools, PELKO_DATABASE_URL_FILE: runtimeFile },
				input: `${password}\n${secret}\n${code(earlyOperator ? -codeStepSeconds : 0)}\n`,
				stdio: ['pipe', 'ignore', earlyOperator ? 'pipe' : 'inherit']
			});
			break;
		} catch (failure) {
			if (!earlyOperator || attempt === 2) throw failure;
		}
	}

	let hub;
	let port = 0;
	let origin = '';
	let logText = '';
	const serve = async (samePort = false) => {
		if (!samePort) port = await freePort();
		origin = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
		// The hub reaches the test hosts' networks alone unless the flow
		// gives a deny list of its own.
		const served = {
			...tools,
			PELKO_PROBE_DENY: probeDeny,
			...env,
			PELKO_DATABASE_URL_FILE: runtimeFile,
			PELKO_LISTEN: `127.0.0.1:${port}`,
			PELKO_PERMITTED_NETWORKS: '127.0.0.0/8',
			PELKO_PUBLIC_ORIGIN: origin,
			PELKO_WEB_ROOT: webRoot,
			...(tls ? { PELKO_TLS_CERT_FILE: tls.cert, PELKO_TLS_KEY_FILE: tls.key } : {})
		};
		// A hub with a link admits loopback and the link's own addresses only.
		if (served.PELKO_LINK_SOCKET) delete served.PELKO_PERMITTED_NETWORKS;
		hub = spawn(hubBinary, [], { env: served, stdio: ['ignore', keepLog ? 'pipe' : 'ignore', 'inherit'] });
		hub.stdout?.on('data', (chunk) => {
			logText += chunk.toString('utf8');
		});
		await until('the hub', async () => {
			if (hub.exitCode !== null) return true;
			try {
				return (await fetch(`${origin}/health`)).ok;
			} catch {
				return false;
			}
		});
		return hub.exitCode === null;
	};
	let served = false;
	for (let attempt = 0; attempt < 5 && !served; attempt++) served = await serve();
	if (!served) throw new Error('the hub did not start');

	return {
		origin,
		port,
		code,
		// Whether the code step aheadSeconds from now was handed out already.
		spent: (aheadSeconds = 0) => handedOut.has(stepAhead(aheadSeconds)),
		password,
		log: () => logText,
		// `pelko-hub operator create NAME` with the three lines it reads; its
		// exit status and standard error.
		createOperator(name, lines) {
			try {
				execFileSync(hubBinary, ['operator', 'create', name], { env: { ...tools, PELKO_DATABASE_URL_FILE: runtimeFile }, input: lines, stdio: ['pipe', 'ignore', 'pipe'] });
				return { ok: true, error: '' };
			} catch (failure) {
				return { ok: false, error: String(failure.stderr ?? failure) };
			}
		},
		// Stops the hub and starts it again on the same port, with `between`
		// run while it is down (SQL, say).
		async restart(between = async () => {}) {
			const exited = new Promise((resolve) => hub.once('exit', resolve));
			hub.kill('SIGTERM');
			await exited;
			await between();
			if (!(await serve(true))) throw new Error('the hub did not start again');
		},
		// Runs SQL as the database's owner, for rows a flow writes itself.
		sql(text) {
			return execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', databaseUrl(ownerUrl, database), '-c', text]).toString().trim();
		},
		async stop() {
			if (hub && hub.exitCode === null) {
				hub.kill('SIGTERM');
				await new Promise((resolve) => hub.once('exit', resolve));
			}
			try {
				execFileSync('psql', ['-X', '-q', ownerUrl, '-c', `drop database if exists ${database}`], { stdio: 'ignore' });
			} catch {
				// the throwaway cluster goes anyway
			}
			rmSync(scratch, { recursive: true, force: true });
		}
	};
}

// Chromium fails every load in flight whenever an interface of its network
// namespace changes (ERR_NETWORK_CHANGED), as the machine's do each time a
// test program's network-namespace host comes or goes: a page's modules
// were lost so ("Failed to fetch dynamically imported module"). A browser
// that needs to reach the hub alone runs in a network namespace of its own,
// with its loopback only, where a relay carries the hub's port over a Unix
// socket to the hub on the machine's loopback: the hub still sees a client
// on 127.0.0.1 at its own origin. Gives the program that starts chromium so,
// and what to end once the browser is closed.
async function browserOnItsOwnNetwork(hub) {
	const dir = mkdtempSync(join(tmpdir(), 'pelko-flow-browser-'));
	const socket = join(dir, 'hub.sock');
	const outside = spawn('socat', [`UNIX-LISTEN:${socket},fork,mode=600`, `TCP:127.0.0.1:${hub.port}`], { stdio: 'ignore' });
	await until('the relay to the hub', () => existsSync(socket) || outside.exitCode !== null);
	const inside = `ip link set lo up && setpriv --pdeathsig KILL socat TCP-LISTEN:${hub.port},bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:${socket} & ` +
		`i=0; until socat -u OPEN:/dev/null TCP:127.0.0.1:${hub.port} 2>/dev/null; do i=$((i + 1)); [ $i -lt 500 ] || exit 1; sleep 0.02; done; ` +
		'exec /usr/bin/chromium "$@"';
	const program = join(dir, 'chromium');
	writeFileSync(program, `#!/bin/sh\nexec unshare -n sh -c '${inside}' chromium "$@"\n`, { mode: 0o755 });
	return {
		program,
		end() {
			outside.kill('SIGKILL');
			rmSync(dir, { recursive: true, force: true });
		}
	};
}

// A browser page watched for console errors, refused policies and
// requests that leave the hub's origin; `args` adds chromium switches (its
// resolver rules go before those that leave every other name unresolved),
// `backForwardCache` keeps the back-forward cache on, as an operator's
// chromium has it (playwright turns it off), `executablePath` starts
// chromium through another program (in a network namespace, say), and
// `hubOnly` starts it on a network of its own that reaches the hub's origin
// and nothing else, out of reach of the machine's interface changes.
export async function openBrowser(hub, shots, { args = [], backForwardCache = false, executablePath = '/usr/bin/chromium', hubOnly = false } = {}) {
	mkdirSync(shots, { recursive: true });
	const own = hubOnly ? await browserOnItsOwnNetwork(hub) : null;
	// Without WebGL the terminal draws with its DOM renderer, whose text the
	// flows read.
	const browser = await chromium
		.launch({
			executablePath: own ? own.program : executablePath,
			args: chromiumArgs(args),
			ignoreDefaultArgs: backForwardCache ? ['--disable-back-forward-cache'] : []
		})
		.catch((failure) => {
			own?.end();
			throw failure;
		});
	if (own) browser.on('disconnected', () => own.end());
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true, timezoneId: 'UTC' });
	await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: hub.origin });
	// A load of the hub's that the browser did not get is said as it happens,
	// with the hub's status or the browser's reason: a refusal of the hub's
	// (a 503, a 404) tells itself apart from a load the machine cut short.
	// Loads a navigation gave up (ERR_ABORTED) are not.
	context.on('requestfailed', (request) => {
		const reason = request.failure()?.errorText ?? '';
		if (request.url().startsWith(`${hub.origin}/`) && reason !== 'net::ERR_ABORTED') console.log(`a load failed: ${request.method()} ${request.url()}: ${reason}`);
	});
	context.on('response', (response) => {
		if (response.url().startsWith(`${hub.origin}/_app/`) && response.status() >= 400) {
			const retry = response.headers()['retry-after'];
			console.log(`a load failed: ${response.request().method()} ${response.url()}: ${response.status()}${retry ? ` (Retry-After ${retry})` : ''}`);
		}
	});
	const page = await context.newPage();
	const problems = [];
	const requests = [];
	// Chromium fails the loads in flight when the machine's interfaces
	// change, as they do while other test programs add and remove their
	// network-namespace links: that is the machine, not the page (a step
	// that needed the load still fails on its own). A style sheet lost so
	// is also reported by the module loader that asked for it.
	const lostToTheMachine = new Set();
	page.on('requestfailed', (request) => {
		if (request.failure()?.errorText === 'net::ERR_NETWORK_CHANGED') lostToTheMachine.add(request.url());
	});
	page.on('console', (message) => {
		const text = message.text();
		const preload = /Unable to preload CSS for (\S+)/.exec(text);
		if (message.type() === 'error' && !text.includes('net::ERR_NETWORK_CHANGED') && !(preload && lostToTheMachine.has(preload[1]))) problems.push(`console: ${text}`);
	});
	page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
	page.on('request', (request) => {
		const url = request.url();
		requests.push({ url, body: request.postData() ?? '' });
		if (!url.startsWith(`${hub.origin}/`) && !url.startsWith(`ws://127.0.0.1:${hub.port}/`) && !url.startsWith('data:') && !url.startsWith('blob:')) {
			problems.push(`off-origin request: ${url}`);
		}
	});
	let shot = 0;
	const snap = (name) => page.screenshot({ path: join(shots, `${String(++shot).padStart(2, '0')}-${name}.png`), fullPage: true });
	return { browser, context, page, problems, requests, snap };
}

export async function signIn(page, hub) {
	// A sign-in soon after another (the desktop's login, say) waits for the
	// next code step: the hub refuses a step it has taken once.
	await until('a code step not used yet', () => !hub.spent(30), 2 * codeStepSeconds * 1000);
	// A start whose route chunk failed to load (another test changing the
	// machine's interfaces mid-load) leaves the page blank: it is tried again.
	for (let attempt = 1; ; attempt++) {
		await page.goto(`${hub.origin}/sign-in`);
		try {
			await page.getByLabel('User name').waitFor({ timeout: deadlineMs / 2 });
			break;
		} catch (failure) {
			if (attempt === 3) throw failure;
		}
	}
	await page.getByLabel('User name').fill('alice');
	await page.getByLabel('Password').fill(hub.password);
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByLabel('Digit 1 of 6').waitFor({ timeout: deadlineMs });
	await page.getByLabel('Digit 1 of 6').pressSequentially(hub.code(30));
	await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
}

// Leaves the page for another address with a session of the device open
// and reads, from a second page, how the hub ended it: the session's row
// before and after, and the device's event about it. The wait runs past the
// hub's idle limit, so that a session ended for silence shows as such.
export async function leaveWithSessionOpen(page, reader, hub, { deviceId, deviceName, kind }) {
	const sessionsOf = async () => (await pageGraphql(reader, 'query($id: ID!) { sessions(deviceId: $id, first: 1) { edges { node { id endedAt endReason } } } }', { id: deviceId })).sessions.edges.map((e) => e.node);
	const [before] = await sessionsOf();
	await page.goto(`${hub.origin}/health`);
	let after = null;
	await until('the left session ended', async () => {
		[after] = await sessionsOf();
		return after?.id === before?.id && after?.endedAt !== null;
	}, 40_000).catch(() => {});
	const events = (await pageGraphql(reader, 'query { events(first: 20) { edges { node { deviceName message } } } }')).events.edges.map((e) => e.node);
	const event = events.find((e) => e.deviceName === deviceName && e.message.includes(`${kind} session`));
	return { before, after, event };
}

// The GraphQL operations the page sent whose name matches, with variables
// or without.
export const sent = (requests, name) => requests.filter((r) => r.url.endsWith('/graphql') && named(r.body, name));
export const named = (body, name) => [`"query":"mutation ${name}`, `"query":"query ${name}`].some((head) => body.includes(`${head}(`) || body.includes(`${head} {`));

// Elements drawn past the window's sides, outside any box that clips them:
// of the whole page, or only those inside the elements a selector names.
export const overflowing = (page, within = null) =>
	page.evaluate((within) => {
		const width = document.documentElement.clientWidth;
		const out = [];
		if (within === null && document.documentElement.scrollWidth > width) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
		for (const element of document.body.querySelectorAll(within === null ? '*' : `${within} *`)) {
			const box = element.getBoundingClientRect();
			if (box.width === 0 || box.height === 0) continue;
			let clipped = false;
			for (let up = element.parentElement; up && up !== document.body && !clipped; up = up.parentElement) {
				clipped = getComputedStyle(up).overflowX !== 'visible';
			}
			if (!clipped && (box.right > width + 0.5 || box.left < -0.5)) out.push(`${element.tagName.toLowerCase()}.${element.className}`);
		}
		return out.slice(0, 5);
	}, within);

// One GraphQL request from the signed-in page, for a flow's own set-up; the
// answer's data, or an error naming the first problem.
export async function pageGraphql(page, query, variables = {}) {
	const answer = await page.evaluate(
		async ([q, v]) => (await fetch('/graphql', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ query: q, variables: v }) })).json(),
		[query, variables]
	);
	if (answer.errors?.length) throw new Error(`${query.split('(')[0]}: ${answer.errors[0].message}`);
	return answer.data;
}
