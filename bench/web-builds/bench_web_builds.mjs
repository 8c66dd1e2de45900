// The Builds screen's job log in Debian's chromium beside a hand-written
// page: a 20,000-line log read in 40 pages of 500, then 200 live job
// updates of 10 lines each, both answered by a stand-in hub on loopback
// that serves the built front end, the screen's GraphQL documents over
// HTTP and its subscription over graphql-transport-ws. The plain page asks
// the same stand-in the same documents, appends every answer's lines to
// one <pre> as text and scrolls to the newest once an animation frame. For each side it prints the time from the first
// answer reaching the page to the last line drawn, for the pages and for
// the updates, and the screen's time over the plain page's.
//
//   node bench/web-builds/bench_web_builds.mjs [WEB_BUILD] [RUNS]
//
// WEB_BUILD is `npm run build`'s output (web/build by default); RUNS (1 by
// default) runs of each side alternate in one browser, and the medians are
// compared. A run takes about half a minute, most of it the plain page's
// updates: each of them lays its one growing <pre> out again.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { cpus, loadavg } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumArgs } from '../../web/test/flow/offline-browser.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const { chromium } = createRequire(join(root, 'web/package.json'))('playwright-core');
const { WebSocketServer } = createRequire(join(root, 'tools/peers/package.json'))('ws');

const webBuild = resolve(process.argv[2] ?? join(root, 'web/build'));
const runs = Number(process.argv[3] ?? 1);
if (!existsSync(join(webBuild, 'index.html')) || !Number.isInteger(runs) || runs < 1) {
	console.error('usage: bench_web_builds.mjs [WEB_BUILD] [RUNS]   (WEB_BUILD holds npm run build\'s index.html)');
	process.exit(2);
}

const logLines = 20_000;
const pageSize = 500;
const updates = 200;
const linesPerUpdate = 10;
const deadlineMs = 120_000;

// A build's lines of varied length, none of them a failure line.
const lineText = (n) =>
	n % 7 === 0
		? `[${n}/${logLines + updates * linesPerUpdate}] Building CXX object src/hub/CMakeFiles/pelko_hub.dir/area_${n % 97}/part_${n}.cpp.o`
		: n % 3 === 0
			? `  compiling crate step_${n % 41} v0.${n % 13}.${n % 5} (registry) in ${(n % 900) / 10}s`
			: `step ${n}: ${'x'.repeat(20 + (n % 60))}`;

const release = {
	id: 'r1',
	version: '0.1.12',
	commit: '0123456789abcdef0123456789abcdef01234567',
	createdAt: '2026-01-01T00:00:00Z',
	createdBy: 'alice',
	jobs: [{ id: 'j1', releaseId: 'r1', target: 'LINUX_X86_64', state: 'BUILDING', failureReason: null, attempts: 1, builderName: 'box-1', stateChangedAt: '2026-01-01T00:00:00Z' }]
};

const answers = {
	Me: () => ({ me: { username: 'alice' } }),
	Extensions: () => ({ extensions: [] }),
	ReleasePublishing: () => ({ releasePublishing: true }),
	Releases: () => ({ releases: { edges: [{ node: release }] } }),
	NextReleaseVersion: () => ({ nextReleaseVersion: '0.1.13' }),
	Builders: () => ({ builders: [{ id: 'b1', name: 'box-1', platform: { os: 'LINUX', arch: 'X86_64' }, online: true }] }),
	// Sequences count from 1, as the hub's do.
	BuildJobLog: ({ after, first }) => {
		const from = (after ?? 0) + 1;
		const to = Math.min(logLines, from + (first ?? pageSize) - 1);
		const lines = [];
		for (let n = from; n <= to; n++) lines.push({ sequence: n, text: lineText(n) });
		return { buildJobLog: lines };
	}
};

const operationOf = (query) => /^\s*(?:query|mutation|subscription)\s+(\w+)/.exec(query ?? '')?.[1] ?? '';
const unanswered = new Set();

const plainPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>plain log</title>
<style>pre { margin: 0; max-height: 60vh; overflow: auto; font: 0.8rem/1.35 monospace; white-space: pre-wrap; overflow-wrap: anywhere; }</style>
</head><body><pre id="log"></pre>
<script>
	const view = document.getElementById('log');
	const document_ = (name) => ({ BuildJobLog: 'query BuildJobLog($id: ID!, $after: Int, $first: Int) { buildJobLog(id: $id, after: $after, first: $first) { sequence text } }',
		BuildJobUpdated: 'subscription BuildJobUpdated($jobId: ID) { buildJobUpdated(jobId: $jobId) { job { id state } logLines { sequence text } } }' })[name];
	// Scrolled to the newest line once a frame, however many answers came.
	let scrollFrame = 0;
	const append = (lines) => {
		view.appendChild(document.createTextNode(lines.map((l) => l.text + '\\n').join('')));
		if (scrollFrame === 0) scrollFrame = requestAnimationFrame(() => {
			scrollFrame = 0;
			view.scrollTop = view.scrollHeight;
		});
	};
	window.readLog = async () => {
		let after = null;
		for (;;) {
			const answer = await fetch('/graphql', { method: 'POST', headers: { 'content-type': 'application/json' },
				body: JSON.stringify({ query: document_('BuildJobLog'), variables: { id: 'j1', after, first: ${pageSize} } }) });
			if (after === null) window.__bench.pagesFirst = performance.now();
			const lines = (await answer.json()).data.buildJobLog;
			append(lines);
			if (lines.length < ${pageSize}) return;
			after = lines[lines.length - 1].sequence;
		}
	};
	window.watch = () => new Promise((subscribed) => {
		const socket = new WebSocket('ws://' + location.host + '/graphql', 'graphql-transport-ws');
		socket.onopen = () => socket.send(JSON.stringify({ type: 'connection_init' }));
		socket.onmessage = (event) => {
			const message = JSON.parse(event.data);
			if (message.type === 'connection_ack') {
				socket.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: document_('BuildJobUpdated'), variables: { jobId: 'j1' } } }));
				subscribed();
			} else if (message.type === 'next') {
				if (window.__bench.eventsFirst === undefined) window.__bench.eventsFirst = performance.now();
				append(message.payload.data.buildJobUpdated.logLines);
			} else if (message.type === 'ping') socket.send(JSON.stringify({ type: 'pong' }));
		};
	});
</script></body></html>`;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.json': 'application/json' };

// The stand-in hub: the front end's files (index.html for every client
// path), the plain page, GraphQL over HTTP and the job updates' socket.
async function standIn() {
	const subscribers = new Set();
	const server = createServer((request, response) => {
		const url = new URL(request.url, 'http://127.0.0.1');
		if (url.pathname === '/graphql' && request.method === 'POST') {
			const chunks = [];
			request.on('data', (c) => chunks.push(c));
			request.on('end', () => {
				const { query, variables } = JSON.parse(Buffer.concat(chunks).toString());
				const name = operationOf(query);
				const answer = answers[name];
				if (!answer) unanswered.add(name);
				const body = answer ? { data: answer(variables ?? {}) } : { data: null, errors: [{ message: `${name} is not answered here.`, extensions: { code: 'NOT_FOUND' } }] };
				response.writeHead(200, { 'content-type': 'application/json' });
				response.end(JSON.stringify(body));
			});
			return;
		}
		if (url.pathname === '/plain') {
			response.writeHead(200, { 'content-type': 'text/html' });
			response.end(plainPage);
			return;
		}
		if (url.pathname === '/health') {
			response.writeHead(200).end('ok');
			return;
		}
		let file = join(webBuild, normalize(url.pathname));
		if (!file.startsWith(webBuild) || !existsSync(file) || !statSync(file).isFile()) file = join(webBuild, 'index.html');
		response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
		createReadStream(file).pipe(response);
	});
	const sockets = new WebSocketServer({ noServer: true, handleProtocols: (protocols) => (protocols.has('graphql-transport-ws') ? 'graphql-transport-ws' : false) });
	server.on('upgrade', (request, socket, head) => {
		if (new URL(request.url, 'http://127.0.0.1').pathname !== '/graphql') return socket.destroy();
		sockets.handleUpgrade(request, socket, head, (ws) => {
			ws.on('message', (data) => {
				const message = JSON.parse(data.toString());
				if (message.type === 'connection_init') ws.send(JSON.stringify({ type: 'connection_ack' }));
				else if (message.type === 'ping') ws.send(JSON.stringify({ type: 'pong' }));
				else if (message.type === 'subscribe') {
					if (operationOf(message.payload.query) === 'BuildJobUpdated') subscribers.add({ ws, id: message.id });
					else unanswered.add(operationOf(message.payload.query));
				} else if (message.type === 'complete') {
					for (const s of subscribers) if (s.ws === ws && s.id === message.id) subscribers.delete(s);
				}
			});
			ws.on('close', () => {
				for (const s of subscribers) if (s.ws === ws) subscribers.delete(s);
			});
		});
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	const origin = `http://127.0.0.1:${server.address().port}`;
	return {
		origin,
		subscribed: () => subscribers.size,
		// The 200 updates, sent at once to every subscriber, each as its own message.
		push() {
			const job = release.jobs[0];
			const messages = [];
			for (let u = 0; u < updates; u++) {
				const lines = [];
				for (let k = 1; k <= linesPerUpdate; k++) {
					const n = logLines + u * linesPerUpdate + k;
					lines.push({ sequence: n, text: lineText(n) });
				}
				messages.push({ job, logLines: lines });
			}
			for (const s of subscribers) for (const m of messages) s.ws.send(JSON.stringify({ id: s.id, type: 'next', payload: { data: { buildJobUpdated: m } } }));
		},
		close() {
			for (const s of sockets.clients) s.terminate();
			server.close();
		}
	};
}

// In every page: the first job update's arrival stamped before the page's
// own handler sees it, and the moment the last line of a count is in the
// log and laid out, polled every frame.
const stamps = () => {
	window.__bench = {};
	const Platform = window.WebSocket;
	window.WebSocket = class extends Platform {
		constructor(...args) {
			super(...args);
			this.addEventListener('message', (event) => {
				if (window.__bench.eventsFirst === undefined && window.__bench.armed && typeof event.data === 'string' && event.data.includes('"type":"next"')) window.__bench.eventsFirst = performance.now();
			});
		}
	};
	const fetch_ = window.fetch.bind(window);
	window.fetch = async (input, init) => {
		const answer = await fetch_(input, init);
		const body = typeof init?.body === 'string' ? init.body : '';
		if (window.__bench.pagesFirst === undefined && body.includes('BuildJobLog') && body.includes('"after":null')) window.__bench.pagesFirst = performance.now();
		return answer;
	};
	window.__bench.drawn = (lastText) =>
		new Promise((done) => {
			const frame = () => {
				const view = document.querySelector('pre');
				if (view && view.textContent.endsWith(`${lastText}\n`)) {
					void view.scrollHeight;
					done(performance.now());
				} else requestAnimationFrame(frame);
			};
			frame();
		});
};

const bridge = (origin) => {
	localStorage.setItem('pelko.hubAddress', origin);
	const replies = {
		access_token_read: { ok: 'bench-token' },
		hub_listener_check: { ok: 'own' },
		link_status: { ok: { joined: false, state: 'stopped' } },
		builder_token_read: { ok: null }
	};
	const invoke = (cmd) => {
		const r = replies[cmd] ?? { shell: `command ${cmd} not found` };
		return 'ok' in r ? Promise.resolve(r.ok) : Promise.reject(r.shell);
	};
	window.__PELKO_DESKTOP__ = Object.freeze({ version: '0.0.0', capabilities: Object.freeze(['builds']), invoke, listen: () => Promise.resolve(1), unlisten: () => Promise.resolve(null), deliver() {} });
};

const lastLogText = lineText(logLines);
const lastUpdateText = lineText(logLines + updates * linesPerUpdate);

// Until the one page open has subscribed to the job updates, and the page
// before it has let go of its socket.
async function subscribedOnce(hub) {
	const end = Date.now() + deadlineMs;
	while (hub.subscribed() !== 1) {
		if (Date.now() > end) throw new Error(`${hub.subscribed()} subscribers to the job updates`);
		await new Promise((r) => setTimeout(r, 10));
	}
}

async function screenRun(browser, hub) {
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const page = await context.newPage();
	const problems = [];
	page.on('pageerror', (e) => problems.push(e.message));
	page.on('crash', () => console.error('the screen page crashed'));
	page.on('console', (m) => m.type() === 'error' && console.error(`console: ${m.text()}`));
	await page.addInitScript(stamps);
	await page.addInitScript(bridge, hub.origin);
	await page.goto(`${hub.origin}/builds`);
	const row = page.getByRole('button', { name: 'Show log of linux-x86_64 job of 0.1.12' });
	await row.waitFor({ timeout: deadlineMs });
	await subscribedOnce(hub);
	const pagesDrawn = page.evaluate((t) => window.__bench.drawn(t), lastLogText);
	await row.click();
	const pagesEnd = await pagesDrawn;
	const pagesFirst = await page.evaluate(() => window.__bench.pagesFirst);
	const shown = await page.getByRole('region', { name: 'Job log' }).getByText(`${logLines} lines`).count();
	await page.evaluate(() => (window.__bench.armed = true));
	const eventsDrawn = page.evaluate((t) => window.__bench.drawn(t), lastUpdateText);
	hub.push();
	const eventsEnd = await eventsDrawn;
	const eventsFirst = await page.evaluate(() => window.__bench.eventsFirst);
	const lines = await page.locator('pre .line').count();
	await context.close();
	if (problems.length > 0 || shown !== 1 || lines !== logLines + updates * linesPerUpdate) throw new Error(`the screen: ${lines} lines drawn, count shown ${shown}; ${problems.join('; ')}`);
	return { pages: pagesEnd - pagesFirst, events: eventsEnd - eventsFirst };
}

async function plainRun(browser, hub) {
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const page = await context.newPage();
	await page.addInitScript(stamps);
	await page.goto(`${hub.origin}/plain`);
	await page.evaluate(() => window.watch());
	await subscribedOnce(hub);
	const pagesEnd = await page.evaluate(async (t) => {
		const drawn = window.__bench.drawn(t);
		await window.readLog();
		return drawn;
	}, lastLogText);
	const pagesFirst = await page.evaluate(() => window.__bench.pagesFirst);
	const eventsDrawn = page.evaluate((t) => window.__bench.drawn(t), lastUpdateText);
	hub.push();
	const eventsEnd = await eventsDrawn;
	const eventsFirst = await page.evaluate(() => window.__bench.eventsFirst);
	const text = await page.locator('pre').textContent();
	await context.close();
	if (text.split('\n').length - 1 !== logLines + updates * linesPerUpdate) throw new Error('the plain page missed lines');
	return { pages: pagesEnd - pagesFirst, events: eventsEnd - eventsFirst };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

const hub = await standIn();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs() });
let status = 0;
try {
	const screen = [];
	const plain = [];
	// One untimed run of the plain page first, so that the timed runs meet
	// chromium started.
	await plainRun(browser, hub);
	for (let r = 0; r < runs; r++) {
		screen.push(await screenRun(browser, hub));
		plain.push(await plainRun(browser, hub));
		console.log(`run ${r + 1}: screen ${ms(screen[r].pages)} pages, ${ms(screen[r].events)} updates; plain ${ms(plain[r].pages)} pages, ${ms(plain[r].events)} updates`);
	}
	const s = { pages: median(screen.map((x) => x.pages)), events: median(screen.map((x) => x.events)) };
	const p = { pages: median(plain.map((x) => x.pages)), events: median(plain.map((x) => x.events)) };
	console.log(`${logLines} lines in ${logLines / pageSize} pages: Builds screen ${ms(s.pages)}, plain <pre> ${ms(p.pages)}, ratio ${(s.pages / p.pages).toFixed(2)}`);
	console.log(`${updates} updates of ${linesPerUpdate} lines: Builds screen ${ms(s.events)}, plain <pre> ${ms(p.events)}, ratio ${(s.events / p.events).toFixed(2)}`);
	console.log(`medians of ${runs} runs; load ${loadavg().map((l) => l.toFixed(2)).join(' ')} on ${cpus().length} CPUs`);
	if (unanswered.size > 0) console.log(`documents not answered: ${[...unanswered].join(', ')}`);
} catch (failure) {
	console.error(String(failure?.stack ?? failure));
	status = 1;
} finally {
	await browser.close();
	hub.close();
}
process.exit(status);
