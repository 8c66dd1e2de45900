// The "Live sessions" count in the desktop window across a restart of the
// hub: pelko-desktop-test under Xvfb, signed in to the built hub with a kept
// token, counts a session started elsewhere; the hub stops (the count is
// marked as not kept live, and the session live at the stop, which the stop
// ended, is no longer counted) and starts again, a session starts right after,
// before the window's socket is back, and the count must come to it.
//
//   node desktop/test/session/live_sessions.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, a display, a session bus and an
// unlocked keyring (test/session/with-keyring).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHub, steps } from '../../../web/test/flow/harness.mjs';
import { desktopToken, graphqlWith } from '../../../web/test/flow/desktop-origin.mjs';
import { attached, closeDesktop, driver } from './bridge.mjs';

const [desktopBinary, hubBinary, webRoot, shots] = process.argv.slice(2);
if (!desktopBinary || !hubBinary || !webRoot || !shots) {
	console.error('usage: live_sessions.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const limitMs = 60_000;
// The window's socket, back from its retries after the restart, reads the
// list again: a few seconds. The count before the fix never came right.
const countMs = 20_000;
const { step, finish } = steps();
const scratch = mkdtempSync(join(tmpdir(), 'pelko-desktop-live-sessions-'));
const start = 'mutation($input: StartSessionInput!) { startSession(input: $input) { sessionId } }';
const end = 'mutation($id: ID!) { endSession(id: $id) { id } }';
// The count on the navigation's "Live sessions" control, and whether it is
// marked as not kept live.
const badge =
	"[...document.querySelectorAll('nav button')].find((b) => b.textContent.includes('Live sessions'))?.querySelector('.count')";
let hub;
let desktop;
let socket;

try {
	mkdirSync(shots, { recursive: true });
	hub = await startHub(hubBinary, webRoot);
	const token = await desktopToken(hub);
	const graphql = graphqlWith(hub, token);
	const { createSite } = await graphql('mutation($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', { name: 'Lab', subnet: '198.51.100.0/24' });
	const { createDevice } = await graphql('mutation($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'desk', host: '198.51.100.9', addDefaultCheck: false, vnc: { enabled: true, port: 5900 } }
	});
	// A VNC session needs no accepted key: started, it is live (its ticket
	// waits for a tunnel) until it is ended.
	const input = { deviceId: createDevice.id, protocol: 'VNC', display: { widthPx: 1024, heightPx: 768 } };
	execFileSync('secret-tool', ['store', '--label=Pelko', 'service', 'app.pelko.desktop', 'account', hub.origin], { input: token });

	const path = join(scratch, 'bridge.sock');
	desktop = spawn(desktopBinary, [], {
		env: { ...process.env, PELKO_DESKTOP_TEST_SOCKET: path, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	socket = await attached(path, () => desktop.exitCode !== null, limitMs);
	const { script, page, snap } = driver(socket, shots, limitMs);
	await page("location.pathname === '/welcome'");
	await script(`localStorage.setItem('pelko.hubAddress', ${JSON.stringify(hub.origin)}); setTimeout(() => location.assign('/devices'), 0);`);
	const counts = (n, stale = false) => `${badge}?.textContent.trim() === '${n}' && ${badge}?.classList.contains('stale') === ${stale}`;
	const shown = async () => script(`const b = ${badge}; return b ? b.textContent.trim() + (b.classList.contains('stale') ? ' (marked)' : '') : 'none';`);
	const waitFor = async (condition, name, limit = limitMs) => {
		try {
			await page(condition, limit);
		} catch (failure) {
			await snap(`given-up-${name}`);
			throw new Error(`${failure.message}: the count reads ${await shown()}`);
		}
	};
	await waitFor(counts(0), 'first');

	// Kept live: a session started and ended elsewhere comes and goes.
	const first = await graphql(start, { input });
	await waitFor(counts(1), 'pushed');
	await graphql(end, { id: first.startSession.sessionId });
	await waitFor(counts(0), 'pushed-end');
	step('the count follows a session started and ended elsewhere', true);

	// A session live when the hub stops: the stop ends it, and once the hub
	// has said it stops the count no longer holds it.
	await graphql(start, { input });
	await waitFor(counts(1), 'live-at-stop');

	// The hub stops; while it is down the count says it is not kept live.
	let marked = false;
	await hub.restart(async () => {
		await waitFor(counts(0, true), 'marked');
		marked = true;
		await snap('hub-down');
	});
	step('while the hub is down the count is marked as not kept live, the session its stop ended not among it', marked);
	// Right after the start, before the window's socket is back.
	const second = await graphql(start, { input });
	let counted = true;
	try {
		await waitFor(counts(1), 'after-restart', countMs);
	} catch (failure) {
		counted = false;
		step('a session started right after the hub started again is counted once the window is back', false, failure.message);
	}
	if (counted) step('a session started right after the hub started again is counted once the window is back', true);
	await snap('counted');
	await graphql(end, { id: second.startSession.sessionId });
	await waitFor(counts(0), 'ended-after-restart');
	step('and its end is pushed again', true);
} catch (error) {
	step('the live sessions count ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await closeDesktop(socket, desktop);
	await hub?.stop();
	rmSync(scratch, { recursive: true, force: true });
}
process.exit(finish());
