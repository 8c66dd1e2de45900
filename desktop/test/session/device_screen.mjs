// A device's own screen in the desktop window under the C locale (LANG=C.UTF-8,
// where a web view calls its language "C"): pelko-desktop-test under Xvfb,
// signed in to the built hub (its token in the keyring), opens the device's
// page and shows its header and tabs; the window offers its pages a
// language Intl takes.
//
//   node desktop/test/session/device_screen.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR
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
	console.error('usage: device_screen.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const limitMs = 60_000;
const { step, finish } = steps();
const scratch = mkdtempSync(join(tmpdir(), 'pelko-desktop-device-screen-'));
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
		input: { siteId: createSite.id, name: 'nas', host: '198.51.100.7', addDefaultCheck: false }
	});
	execFileSync('secret-tool', ['store', '--label=Pelko', 'service', 'app.pelko.desktop', 'account', hub.origin], { input: token });

	// The C locale alone, whatever the machine running the test uses.
	const env = { ...process.env, LANG: 'C.UTF-8' };
	for (const name of ['LC_ALL', 'LC_MESSAGES', 'LANGUAGE']) delete env[name];
	const path = join(scratch, 'bridge.sock');
	desktop = spawn(desktopBinary, [], {
		env: { ...env, PELKO_DESKTOP_TEST_SOCKET: path, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	socket = await attached(path, () => desktop.exitCode !== null, limitMs);
	const { script, page, snap } = driver(socket, shots, limitMs);

	await page("location.pathname === '/welcome'");
	const offered = await script('return navigator.languages;');
	let canonical = null;
	try {
		canonical = Intl.getCanonicalLocales(offered);
	} catch {
		// not a list of tags
	}
	step('under the C locale the window offers its pages "en-US"', JSON.stringify(canonical) === '["en-US"]', JSON.stringify(offered));

	await script(`localStorage.setItem('pelko.hubAddress', ${JSON.stringify(hub.origin)}); setTimeout(() => location.assign(${JSON.stringify(`/devices/${createDevice.id}`)}), 0);`);
	const tabs = "[...document.querySelectorAll('[role=\"tablist\"][aria-label=\"Device\"] [role=\"tab\"]')].map((t) => t.textContent.trim())";
	try {
		await page(`document.querySelector('main h1')?.textContent.trim() === 'nas' && ${tabs}.includes('Settings')`);
	} catch (failure) {
		await snap('given-up');
		throw failure;
	}
	const shown = await script(`return ${tabs};`);
	step("the device's screen shows its header and tabs", ['Overview', 'Sessions', 'Logs', 'Settings'].every((t) => shown.includes(t)), shown.join(', '));
	await snap('device');

	// Its Settings tab, which only this screen offers.
	await script(`[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === 'Settings').click();`);
	await page("document.body.innerText.includes('Changes save at once.')");
	step("the device's Settings tab opens", true);
	await snap('settings');
} catch (error) {
	step('the device screen ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await closeDesktop(socket, desktop);
	await hub?.stop();
	rmSync(scratch, { recursive: true, force: true });
}
process.exit(finish());
