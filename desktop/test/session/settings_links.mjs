// The Settings section links in the desktop window itself: pelko-desktop-test
// under Xvfb, signed in with a kept token, against the built hub behind a
// loopback proxy that holds each of the hub's GraphQL answers back 0.3 s.
// Right after Settings opens a section link is followed and the sections
// change size (one above grows, the page grows shorter under the window and
// back): WebKit does no scroll anchoring and clamps the scroll, and the
// heading must still end where its link puts it, marked in the navigation.
//
//   node desktop/test/session/settings_links.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, a display, a session bus and an
// unlocked keyring (test/session/with-keyring).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHub, steps, until } from '../../../web/test/flow/harness.mjs';
import { desktopToken } from '../../../web/test/flow/desktop-origin.mjs';
import { moveSections, placedAsGoing } from '../../../web/test/flow/settings-moves.mjs';
import { attached, closeDesktop, driver } from './bridge.mjs';

const [desktopBinary, hubBinary, webRoot, shots] = process.argv.slice(2);
if (!desktopBinary || !hubBinary || !webRoot || !shots) {
	console.error('usage: settings_links.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const limitMs = 60_000;
const holdMs = 300;
const { step, finish } = steps();
const scratch = mkdtempSync(join(tmpdir(), 'pelko-desktop-settings-links-'));

// The hub at `hubPort` with each answer held back; WebSocket openings pass
// straight through. Requests name the hub's own host, which it checks.
// `held()` counts answers on their way.
async function slowHub(hubPort) {
	let held = 0;
	const sockets = new Set();
	const host = `127.0.0.1:${hubPort}`;
	const server = createServer((incoming, outgoing) => {
		held++;
		const upstream = request({ host: '127.0.0.1', port: hubPort, method: incoming.method, path: incoming.url, headers: { ...incoming.headers, host } }, (answer) => {
			const chunks = [];
			answer.on('data', (chunk) => chunks.push(chunk));
			answer.on('end', () =>
				setTimeout(() => {
					outgoing.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
					outgoing.end(Buffer.concat(chunks));
					held--;
				}, holdMs)
			);
		});
		upstream.on('error', () => {
			held--;
			outgoing.destroy();
		});
		incoming.pipe(upstream);
	});
	server.on('connection', (socket) => {
		sockets.add(socket);
		socket.once('close', () => sockets.delete(socket));
	});
	server.on('upgrade', (incoming, socket, head) => {
		const upstream = connect(hubPort, '127.0.0.1');
		sockets.add(upstream);
		upstream.once('close', () => sockets.delete(upstream));
		const lines = [`${incoming.method} ${incoming.url} HTTP/1.1`];
		for (let i = 0; i < incoming.rawHeaders.length; i += 2) lines.push(`${incoming.rawHeaders[i]}: ${incoming.rawHeaders[i].toLowerCase() === 'host' ? host : incoming.rawHeaders[i + 1]}`);
		upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
		upstream.write(head);
		socket.pipe(upstream).pipe(socket);
		upstream.on('error', () => socket.destroy());
		socket.on('error', () => upstream.destroy());
	});
	await new Promise((resolve, reject) => {
		server.once('error', reject);
		server.listen(0, '127.0.0.1', resolve);
	});
	return {
		origin: `http://127.0.0.1:${server.address().port}`,
		held: () => held,
		close() {
			for (const socket of sockets) socket.destroy();
			server.close();
		}
	};
}

let hub;
let slow;
let desktop;
let socket;
try {
	mkdirSync(shots, { recursive: true });
	hub = await startHub(hubBinary, webRoot);
	const token = await desktopToken(hub);
	slow = await slowHub(Number(new URL(hub.origin).port));
	execFileSync('secret-tool', ['store', '--label=Pelko', 'service', 'app.pelko.desktop', 'account', slow.origin], { input: token });

	const path = join(scratch, 'bridge.sock');
	desktop = spawn(desktopBinary, [], {
		env: { ...process.env, PELKO_DESKTOP_TEST_SOCKET: path, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	socket = await attached(path, () => desktop.exitCode !== null, limitMs);
	const { script, page, snap } = driver(socket, shots, limitMs);
	await page("location.pathname === '/welcome'");
	await script(`localStorage.setItem('pelko.hubAddress', ${JSON.stringify(slow.origin)});`);

	const width = await script('return innerWidth;');
	const astray = [];
	for (const id of ['settings-mcp', 'settings-vpn', 'settings-integrations']) {
		// A page of its own each time: the one left behind is marked.
		await script("window.pelkoLeft = true; setTimeout(() => location.assign('/settings'), 0);");
		const link = `document.querySelector('nav[aria-label="Settings sections"] a[href="#${id}"]')`;
		try {
			await page(`window.pelkoLeft === undefined && location.pathname === '/settings' && ${link} !== null`);
		} catch (failure) {
			await snap('given-up');
			throw failure;
		}
		await script(`${link}.click();`);
		await script(`return (${moveSections})(${JSON.stringify(id)});`);
		// Settled: the sections have their rows and no answer is on its way.
		try {
			await page("document.querySelector('[data-section=\"settings-account\"] strong')?.textContent === 'alice' && !document.querySelector('[data-section] [aria-busy=\"true\"]')");
		} catch (failure) {
			await snap(`given-up-${id}`);
			throw new Error(`${failure.message} at ${await script('return location.href + ": " + document.body.innerText.slice(0, 400);')}`);
		}
		await until('the answers in', async () => slow.held() === 0, limitMs);
		const current = await script(`return document.querySelector('nav[aria-label="Settings sections"] a[aria-current="true"]')?.getAttribute('href')?.slice(1) ?? null;`);
		const placed = await script(`return (${placedAsGoing})(${JSON.stringify(id)});`);
		if (!placed.kept || current !== id) astray.push(`${id}: heading at ${placed.top} where its link puts it at ${placed.fresh}, ${current} current`);
		await snap(id);
	}
	step(`in the window (${width} px), a section link followed while the hub answers slowly keeps its heading where the link puts it as the sections change size`, astray.length === 0, astray.join('; '));
} catch (error) {
	step('the settings links ran to their end', false, error instanceof Error ? error.message : String(error));
} finally {
	await closeDesktop(socket, desktop);
	slow?.close();
	await hub?.stop();
	rmSync(scratch, { recursive: true, force: true });
}
process.exit(finish());
