// The project page's Code tab in Debian's chromium beside a hand-written
// page: a folder of 1,000 entries and a text file of 1,000,000 bytes in
// 25,000 lines, both answered by a stand-in hub on loopback that serves the
// built front end and the page's GraphQL documents. The plain page asks the
// same stand-in the same documents and builds the same entries (glyph,
// button, size) and one <ol> of the lines with textContent. For each side
// it prints the time from the answer reaching the page to the last entry or
// line laid out, and the Code tab's time over the plain page's.
//
//   node bench/web-projects/bench_web_projects.mjs [WEB_BUILD] [RUNS]
//
// WEB_BUILD is `npm run build`'s output (web/build by default); RUNS (5 by
// default) runs of each side alternate in one browser, and the medians are
// compared.
import { createReadStream, existsSync, readFileSync, statSync } from 'node:fs';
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
const runs = Number(process.argv[3] ?? 5);
if (!existsSync(join(webBuild, 'index.html')) || !Number.isInteger(runs) || runs < 1) {
	console.error("usage: bench_web_projects.mjs [WEB_BUILD] [RUNS]   (WEB_BUILD holds npm run build's index.html)");
	process.exit(2);
}

const entries = 1_000;
const lines = 25_000;
const deadlineMs = 120_000;

// 25,000 lines of 39 characters and their line ends: 1,000,000 bytes.
const lineText = (n) => `${String(n).padStart(5, '0')} ${'const value = compute(step);'.padEnd(33, ' ')}`;
const fileText = Array.from({ length: lines }, (_, i) => lineText(i + 1) + '\n').join('');
const lastLine = lineText(lines);

const read = { at: new Date().toISOString(), stale: false, problem: null };
const repository = {
	id: '00000000-0000-4000-8000-000000000011',
	fullName: 'octo/big',
	url: 'https://github.com/octo/big',
	defaultBranch: 'main',
	private: false,
	archived: false,
	fork: false,
	description: null,
	leftOut: false,
	gone: false
};
const folder = {
	ref: 'main',
	path: '',
	entries: [
		{ name: 'big.txt', path: 'big.txt', kind: 'FILE', size: fileText.length },
		...Array.from({ length: entries - 1 }, (_, i) => ({ name: `f${String(i + 1).padStart(4, '0')}.txt`, path: `f${String(i + 1).padStart(4, '0')}.txt`, kind: 'FILE', size: 100 + i }))
	],
	partial: true,
	read
};

const answers = {
	Me: () => ({ me: { username: 'alice' } }),
	Extensions: () => ({ extensions: [{ key: 'projects', name: 'Projects', built: true, fixed: false, on: true, needs: [], worksWith: [], neededBy: [] }] }),
	Project: () => ({ project: { id: 'p1', slug: 'big', name: 'big', subjectKey: 'github:octo/big', syncedAt: read.at, repositories: [repository], resources: [] } }),
	ProjectAccess: () => ({ project: { id: 'p1', repositories: [{ id: repository.id, access: 'READY' }] } }),
	ForgeBranches: () => ({
		branches: { edges: [{ node: { name: 'main', sha: '0123456789abcdef0123456789abcdef01234567', protected: false, default: true } }], pageInfo: { hasNextPage: false, endCursor: null }, read }
	}),
	ForgeCodeDirectory: () => ({ codeDirectory: folder }),
	ForgeCodeFile: () => ({ codeFile: { path: 'big.txt', name: 'big.txt', size: fileText.length, content: 'TEXT', text: fileText, url: 'https://github.com/octo/big/blob/main/big.txt' } })
};

const operationOf = (query) => /^\s*(?:query|mutation|subscription)\s+(\w+)/.exec(query ?? '')?.[1] ?? '';
const unanswered = new Set();

// The plain page draws each entry as the Code tab does: the file glyph, a
// button with the name and the size beside it.
const carbon = JSON.parse(readFileSync(createRequire(join(root, 'web/package.json')).resolve('@iconify-json/carbon/icons.json'), 'utf8'));
const fileGlyph = carbon.icons.document.body;

const plainPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>plain code</title>
<style>ul, ol { margin: 0; font: 0.82rem/1.35 monospace; } ol { white-space: pre; overflow-x: auto; }</style>
</head><body><ul id="folder"></ul><ol id="file"></ol>
<template id="entry"><li><svg aria-hidden="true" width="14" height="14" viewBox="0 0 32 32" fill="currentColor">${fileGlyph}</svg><button type="button"></button><span></span></li></template>
<script>
	const ask = async (name, query, variables) => {
		const answer = await fetch('/graphql', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ query, variables }) });
		window.__bench.answered = performance.now();
		return (await answer.json()).data;
	};
	const fill = (list, texts) => {
		const out = document.createDocumentFragment();
		for (const text of texts) {
			const item = document.createElement('li');
			item.textContent = text;
			out.append(item);
		}
		list.replaceChildren(out);
	};
	window.showFolder = async () => {
		const data = await ask('ForgeCodeDirectory', 'query ForgeCodeDirectory($repository: ID!, $ref: String, $path: String) { codeDirectory(repository: $repository, ref: $ref, path: $path) { ref path entries { name path kind size } partial read { at stale problem } } }', { repository: '${repository.id}', ref: 'main', path: null });
		const entry = document.getElementById('entry').content.firstElementChild;
		const out = document.createDocumentFragment();
		for (const e of data.codeDirectory.entries) {
			const item = entry.cloneNode(true);
			item.children[1].textContent = e.name;
			item.children[2].textContent = e.size + ' B';
			out.append(item);
		}
		document.getElementById('folder').replaceChildren(out);
	};
	window.showFile = async () => {
		const data = await ask('ForgeCodeFile', 'query ForgeCodeFile($repository: ID!, $ref: String, $path: String!) { codeFile(repository: $repository, ref: $ref, path: $path) { path name size content text url } }', { repository: '${repository.id}', ref: 'main', path: 'big.txt' });
		const text = data.codeFile.text.split('\\n');
		if (text[text.length - 1] === '') text.pop();
		fill(document.getElementById('file'), text);
	};
</script></body></html>`;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.json': 'application/json' };

// The stand-in hub: the front end's files (index.html for every client
// path), the plain page and GraphQL over HTTP. The answers of the two
// timed documents wait until the bench lets them go, so that it watches
// the page before they arrive.
async function standIn() {
	const held = new Map(); // document name -> its waiting answer's release
	const asked = new Set();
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
				const body = JSON.stringify(answer ? { data: answer(variables ?? {}) } : { data: null, errors: [{ message: `${name} is not answered here.`, extensions: { code: 'NOT_FOUND' } }] });
				const send = () => {
					response.writeHead(200, { 'content-type': 'application/json' });
					response.end(body);
				};
				asked.add(name);
				if (held.has(name)) held.set(name, send);
				else send();
			});
			return;
		}
		if (url.pathname === '/plain') {
			response.writeHead(200, { 'content-type': 'text/html' });
			response.end(plainPage);
			return;
		}
		let file = join(webBuild, normalize(url.pathname));
		if (!file.startsWith(webBuild) || !existsSync(file) || !statSync(file).isFile()) file = join(webBuild, 'index.html');
		response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
		createReadStream(file).pipe(response);
	});
	// The shell's socket is acknowledged and hears nothing: the Code tab
	// reads everything it draws over HTTP.
	const sockets = new WebSocketServer({ noServer: true, handleProtocols: (protocols) => (protocols.has('graphql-transport-ws') ? 'graphql-transport-ws' : false) });
	server.on('upgrade', (request, socket, head) => {
		if (new URL(request.url, 'http://127.0.0.1').pathname !== '/graphql') return socket.destroy();
		sockets.handleUpgrade(request, socket, head, (ws) => {
			ws.on('message', (data) => {
				const message = JSON.parse(data.toString());
				if (message.type === 'connection_init') ws.send(JSON.stringify({ type: 'connection_ack' }));
				else if (message.type === 'ping') ws.send(JSON.stringify({ type: 'pong' }));
			});
		});
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	return {
		origin: `http://127.0.0.1:${server.address().port}`,
		hold(name) {
			held.set(name, null);
			asked.delete(name);
		},
		// Once the page has asked `name`, its answer goes.
		async release(name) {
			const end = Date.now() + deadlineMs;
			while (!held.get(name)) {
				if (Date.now() > end) throw new Error(`${name} was never asked`);
				await new Promise((r) => setTimeout(r, 5));
			}
			const send = held.get(name);
			held.delete(name);
			send();
		},
		close() {
			for (const s of sockets.clients) s.terminate();
			server.close();
		}
	};
}

// In every page: the moment an answer reaches it, and the moment a list
// holds its count of items and is laid out, polled every frame.
const stamps = () => {
	window.__bench = {};
	const fetch_ = window.fetch.bind(window);
	window.fetch = async (input, init) => {
		const answer = await fetch_(input, init);
		window.__bench.answered = performance.now();
		return answer;
	};
	window.__bench.drawn = (selector, count, lastText) =>
		new Promise((done) => {
			const frame = () => {
				const list = document.querySelector(selector);
				if (list && list.childElementCount === count && list.lastElementChild.textContent.includes(lastText)) {
					void list.offsetHeight;
					done(performance.now());
				} else requestAnimationFrame(frame);
			};
			frame();
		});
};

const lastEntry = folder.entries[folder.entries.length - 1].name;

// One side's folder and file: `open` asks for the folder, `openFile` for the file.
async function timed(page, hub, lists, open, openFile) {
	hub.hold('ForgeCodeDirectory');
	await open();
	const folderDrawn = page.evaluate(([s, n, t]) => window.__bench.drawn(s, n, t), [lists.folder, entries, lastEntry]);
	await hub.release('ForgeCodeDirectory');
	const folderEnd = await folderDrawn;
	const folderAt = await page.evaluate(() => window.__bench.answered);
	hub.hold('ForgeCodeFile');
	await openFile();
	const fileDrawn = page.evaluate(([s, n, t]) => window.__bench.drawn(s, n, t), [lists.file, lines, lastLine]);
	await hub.release('ForgeCodeFile');
	const fileEnd = await fileDrawn;
	const fileAt = await page.evaluate(() => window.__bench.answered);
	return { folder: folderEnd - folderAt, file: fileEnd - fileAt };
}

async function screenRun(browser, hub) {
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const page = await context.newPage();
	const problems = [];
	page.on('pageerror', (e) => problems.push(e.message));
	page.on('crash', () => console.error('the Code tab page crashed'));
	page.on('console', (m) => m.type() === 'error' && !m.text().includes('ERR_NETWORK_CHANGED') && console.error(`console: ${m.text()}`));
	await page.addInitScript(stamps);
	const result = await timed(
		page,
		hub,
		{ folder: 'ul.entries', file: 'ol[aria-label="Text of big.txt"]' },
		() => page.goto(`${hub.origin}/projects/big?tab=code`),
		() => page.getByRole('button', { name: 'big.txt', exact: true }).click()
	);
	const summary = await page.getByText(`${lines} lines · `).count();
	await context.close();
	if (problems.length > 0 || summary !== 1) throw new Error(`the Code tab: line count shown ${summary}; ${problems.join('; ')}`);
	return result;
}

async function plainRun(browser, hub) {
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const page = await context.newPage();
	await page.addInitScript(stamps);
	await page.goto(`${hub.origin}/plain`);
	const result = await timed(
		page,
		hub,
		{ folder: '#folder', file: '#file' },
		() => page.evaluate(() => void window.showFolder()),
		() => page.evaluate(() => void window.showFile())
	);
	await context.close();
	return result;
}

// Chromium drops the loads in flight when the machine's interfaces change,
// as they do while tests elsewhere add and remove network namespaces: such
// a run is run again, twice at most.
async function attempt(run) {
	for (let tries = 1; ; tries++) {
		try {
			return await run();
		} catch (failure) {
			if (tries === 3) throw failure;
			console.log(`run again: ${String(failure?.message ?? failure).split('\n')[0]}`);
		}
	}
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

const hub = await standIn();

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs() });
let status = 0;
try {
	const screen = [];
	const plain = [];
	// One untimed run of each first, so that the timed runs meet chromium
	// started and the front end's files read.
	await attempt(() => screenRun(browser, hub));
	await attempt(() => plainRun(browser, hub));
	for (let r = 0; r < runs; r++) {
		screen.push(await attempt(() => screenRun(browser, hub)));
		plain.push(await attempt(() => plainRun(browser, hub)));
		console.log(`run ${r + 1}: Code tab ${ms(screen[r].folder)} folder, ${ms(screen[r].file)} file; plain ${ms(plain[r].folder)} folder, ${ms(plain[r].file)} file`);
	}
	const s = { folder: median(screen.map((x) => x.folder)), file: median(screen.map((x) => x.file)) };
	const p = { folder: median(plain.map((x) => x.folder)), file: median(plain.map((x) => x.file)) };
	console.log(`a folder of ${entries} entries: Code tab ${ms(s.folder)}, plain <ul> ${ms(p.folder)}, ratio ${(s.folder / p.folder).toFixed(2)}`);
	console.log(`a file of ${fileText.length} bytes in ${lines} lines: Code tab ${ms(s.file)}, plain <ol> ${ms(p.file)}, ratio ${(s.file / p.file).toFixed(2)}`);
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
