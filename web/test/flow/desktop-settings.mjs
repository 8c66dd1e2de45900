// The desktop's Updates and MCP sections in a real browser: the page stands
// in for the desktop's main view, with a marker whose command line and MCP
// commands go to pelko-desktop-commands (the shell's own bodies, without a
// window) and whose key store, listener check and log folder this script
// answers (the listener check as the hub's port does). The driver runs in
// a mount namespace of its own, with /usr/local/bin an empty folder there,
// a temporary home and configuration folder, and a fake AppImage. MCP: a
// fresh hub's counts, the allow confirmation and its risk lines, the bulk
// saves, two quick changes, and a configuration folder made read-only; the
// command line tool installed, and refused by a plain file in its place;
// both at 1280 and at 390 px.
//
//   node test/flow/desktop-settings.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR DRIVER_BINARY
//
// Needs the environment of scripts/test-db, and root (the mount namespace).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { deadlineMs, named, openBrowser, overflowing, sent, startHub, steps, until } from './harness.mjs';
import { desktopMarker, err, ok, unknown } from './desktop-marker.mjs';
import { desktopToken } from './desktop-origin.mjs';
import { moveSections, placedAsGoing } from './settings-moves.mjs';

const [hubBinary, webRoot, shots, driverBinary] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots || !driverBinary) {
	console.error('usage: desktop-settings.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR DRIVER_BINARY');
	process.exit(2);
}
const { step, finish } = steps();

// Whether anything accepts connections at the origin's port.
const listening = (origin) =>
	new Promise((resolve) => {
		const url = new URL(origin);
		const probe = connect(Number(url.port), url.hostname);
		probe.once('connect', () => {
			probe.destroy();
			resolve(true);
		});
		probe.once('error', () => resolve(false));
	});

// ---- the driver of the shell's commands ----
function startDriver(env) {
	const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs tmpfs /usr/local/bin && exec "$0"', driverBinary], {
		env,
		stdio: ['pipe', 'pipe', 'inherit']
	});
	const waiting = new Map();
	let next = 1;
	createInterface({ input: child.stdout }).on('line', (line) => {
		const reply = JSON.parse(line);
		if (!('id' in reply)) return;
		waiting.get(reply.id)?.(reply);
		waiting.delete(reply.id);
	});
	return {
		pid: child.pid,
		call(name, args) {
			const id = next++;
			return new Promise((resolve) => {
				waiting.set(id, resolve);
				child.stdin.write(`${JSON.stringify({ id, name, view: 'main', args })}\n`);
			});
		},
		// A command inside the driver's mount namespace.
		inside(...command) {
			execFileSync('nsenter', ['-t', String(child.pid), '-m', ...command]);
		},
		stop() {
			child.stdin.end();
			child.kill();
		}
	};
}

const root = mkdtempSync(join(tmpdir(), 'pelko-desktop-settings-'));
const home = join(root, 'home');
const localBin = join(home, '.local', 'bin');
const configFolder = join(root, 'config', 'pelko');
const configFile = join(configFolder, 'config.json');
mkdirSync(localBin, { recursive: true });
mkdirSync(configFolder, { recursive: true });
const appimage = join(root, 'Pelko.AppImage');
writeFileSync(appimage, '#!/bin/sh\nexit 0\n', { mode: 0o755 });

let hub;
let browser;
let where = async () => '';
let driver;
try {
	driver = startDriver({
		HOME: home,
		XDG_CONFIG_HOME: join(root, 'config'),
		PATH: `${localBin}:/usr/bin:/bin`,
		APPIMAGE: appimage,
		APPDIR: dirname(driverBinary)
	});
	hub = await startHub(hubBinary, webRoot);
	const front = hub;
	const token = await desktopToken(hub);
	const opened = await openBrowser(front, shots);
	browser = opened.browser;
	const { page, problems, snap } = opened;
	// What the page showed when a step gave up.
	where = async () => {
		await snap('given-up').catch(() => {});
		return `at ${page.url()}: ${(await page.locator('main').innerText().catch(() => '')).slice(0, 600)}; calls ${calls.map((c) => c.name).join(', ')}; ${problems.join('; ')}`;
	};
	await page.setViewportSize({ width: 1280, height: 800 });

	// The key store's answers, changed by the Hub section's steps.
	const keyStore = { token, readFails: false, clearFails: false };
	const shell = async (name, args) => {
		if (name.startsWith('command_line_') || name.startsWith('mcp_permissions_')) {
			const { id: _id, ...reply } = await driver.call(name, args);
			return reply;
		}
		switch (name) {
			case 'access_token_read':
				return keyStore.readFails ? err('failed', 'the key store failed') : ok(keyStore.token);
			case 'access_token_clear':
				if (keyStore.clearFails) return err('failed', 'the key store failed');
				keyStore.token = null;
				return ok(null);
			case 'hub_listener_check':
				// The hub is this user's program whenever it listens at all.
				return ok((await listening(args.origin)) ? 'own' : 'none');
			case 'link_status':
				return ok({ joined: false, state: 'stopped' });
			case 'process_log_folder_open':
				return ok(null);
			default:
				return unknown(name);
		}
	};
	const desk = await desktopMarker(page, ['keyStore', 'commandLine', 'mcpPermissions', 'processLog'], shell);
	const calls = desk.calls;
	await page.addInitScript((origin) => localStorage.setItem('pelko.hubAddress', origin), front.origin);
	const writes = () => calls.filter((c) => c.name === 'mcp_permissions_write');

	// Opens Settings in a page, and gives its section navigation. A load in
	// flight fails when another test changes the machine's interfaces
	// (ERR_NETWORK_CHANGED), and a route whose chunk failed stays blank: such
	// a start is tried again.
	const openSettings = async (into, retried = () => {}) => {
		for (let attempt = 1; ; attempt++) {
			await into.goto(`${front.origin}/settings`);
			try {
				await into.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: deadlineMs / 2 });
				return into.getByRole('navigation', { name: 'Settings sections' });
			} catch (failure) {
				if (attempt === 3) throw failure;
				retried();
			}
		}
	};
	// Follows a section's link, or at a narrow width its choice in the list.
	const goTo = (nav, width, id) => (width < 768 ? nav.getByRole('combobox', { name: 'Go to section' }).selectOption(id) : nav.locator(`a[href="#${id}"]`).click());
	await openSettings(page, () => {
		problems.length = 0;
	});
	const mcp = page.locator('[data-section="settings-mcp"]');
	const saved = mcp.getByRole('status').filter({ hasText: /./ }).last();
	const savedText = async (text) => {
		await mcp.getByText(text, { exact: true }).waitFor({ timeout: deadlineMs });
		return true;
	};
	await mcp.getByRole('button', { name: 'Devices: 5 allow, 0 ask, 5 off' }).waitFor({ timeout: deadlineMs });
	step('a fresh hub reads its levels: Devices has 5 allow, 0 ask, 5 off', true);
	step('the read creates no configuration file', !existsSync(configFile));
	await snap('mcp-fresh');

	// "Allow all" asks first and names what an agent could do.
	await mcp.getByRole('button', { name: 'Allow all, all tools' }).click();
	const allowAll = page.getByRole('dialog', { name: 'Allow every tool on this hub?' });
	await allowAll.waitFor({ timeout: deadlineMs });
	const allowText = await allowAll.innerText();
	step(
		'"Allow all" asks first, with the risk lines',
		allowText.includes('Text an agent reads can steer it, so it could then, without asking:') &&
			allowText.includes('With an API key that can write: send wake packets; pause or delete checks;') &&
			allowText.includes('When pelko mcp runs with your own sign-in, also: delete devices with their stored credentials;') &&
			allowText.includes('The hub token still limits what an agent may do.') &&
			writes().length === 0
	);
	await snap('mcp-allow-all');
	await allowAll.getByRole('button', { name: 'Cancel' }).click();
	await allowAll.waitFor({ state: 'hidden', timeout: deadlineMs });

	await mcp.getByRole('button', { name: 'Ask for all, all tools' }).click();
	step('"Ask for all" saves without asking', (await savedText('Saved. Every tool set to ask (67 tools).')) && (await page.getByRole('dialog').count()) === 0);

	await mcp.getByRole('button', { name: /^Events:/ }).click();
	await mcp.getByRole('button', { name: 'Allow all, Events tools' }).click();
	const allowEvents = page.getByRole('dialog', { name: 'Allow every Events tool?' });
	await allowEvents.waitFor({ timeout: deadlineMs });
	step("Events' \"Allow all\" says the scope changes nothing", (await allowEvents.innerText()).includes('This scope has no tool that changes the hub.'));
	await allowEvents.getByRole('button', { name: 'Cancel' }).click();
	await allowEvents.waitFor({ state: 'hidden', timeout: deadlineMs });

	await mcp.getByRole('button', { name: 'Read-only (turn off all changes), all tools' }).click();
	step('"Read-only" turns every change tool off', await savedText('Saved. Every change tool set to off (34 tools).'));
	const saved1 = JSON.parse(readFileSync(configFile, 'utf8'));
	step('the levels are in config.json under the hub', saved1.mcp?.[front.origin]?.change === 'off' && saved1.mcp?.[front.origin]?.read === 'ask', JSON.stringify(saved1.mcp));

	// Two quick changes to one tool: the second shows at once and is the one
	// confirmed.
	await mcp.getByRole('button', { name: /^Devices:/ }).click();
	const choice = mcp.getByRole('radiogroup', { name: 'Device get permission' });
	await choice.getByRole('radio', { name: 'Allow' }).click();
	await choice.getByRole('radio', { name: 'Off' }).click();
	const offNow = (await choice.getByRole('radio', { name: 'Off' }).getAttribute('aria-checked')) === 'true';
	await savedText('Saved. Device get: off.');
	await until('both writes answered', async () => writes().length === 4);
	const saved2 = JSON.parse(readFileSync(configFile, 'utf8'));
	step(
		'two quick changes show the second at once and end with it confirmed',
		offNow && saved2.mcp?.[front.origin]?.tools?.pelko_device_get === 'off' && (await choice.getByRole('radio', { name: 'Off' }).getAttribute('aria-checked')) === 'true',
		JSON.stringify(saved2.mcp?.[front.origin]?.tools)
	);
	await snap('mcp-devices');

	// The configuration folder read-only: the change is refused and reverted.
	const before = readFileSync(configFile);
	driver.inside('mount', '--bind', configFolder, configFolder);
	driver.inside('mount', '-o', 'remount,bind,ro', configFolder);
	await choice.getByRole('radio', { name: 'Ask' }).click();
	const refusal = 'Not saved: Device get to ask. The permissions could not be saved to the configuration file. Reverted.';
	await mcp.getByRole('alert').getByText(refusal).waitFor({ timeout: deadlineMs });
	step(
		'a read-only folder refuses the change, which falls back, and the file stays',
		(await choice.getByRole('radio', { name: 'Off' }).getAttribute('aria-checked')) === 'true' && readFileSync(configFile).equals(before) && (await saved.count()) === 0
	);
	await snap('mcp-refused');
	await mcp.getByRole('button', { name: 'Dismiss' }).click();
	driver.inside('umount', configFolder);

	// ---- the command line tool ----
	const updates = page.locator('[data-section="settings-updates"]');
	const launcher = join(localBin, 'pelko');
	await updates.getByText(`Not installed. Install puts pelko at ${launcher}.`).waitFor({ timeout: deadlineMs });
	await updates.getByRole('button', { name: 'Install' }).click();
	await updates.getByText(`Install pelko at ${launcher}?`).waitFor({ timeout: deadlineMs });
	step('"Install" asks first, focus on "Confirm"', await updates.getByRole('button', { name: 'Confirm' }).evaluate((b) => b === document.activeElement));
	await updates.getByRole('button', { name: 'Confirm' }).click();
	await updates.getByText(`Installed at ${launcher}.`).waitFor({ timeout: deadlineMs });
	step('install places the launcher', existsSync(launcher) && (statSync(launcher).mode & 0o777) === 0o755 && readFileSync(launcher, 'utf8').includes(`appimage='${appimage}'`));
	await snap('command-line-installed');
	await updates.getByRole('button', { name: 'Remove' }).click();
	await updates.getByText(`Not installed. Install puts pelko at ${launcher}.`).waitFor({ timeout: deadlineMs });
	step('remove takes it away', !existsSync(launcher));

	writeFileSync(launcher, 'mine\n');
	await updates.getByRole('button', { name: 'Install' }).click();
	await updates.getByRole('button', { name: 'Confirm' }).click();
	const occupied = `Something Pelko did not make is already there. It was not replaced. There is a file at ${launcher}. Move or delete it, then install.`;
	await updates.getByText(occupied).waitFor({ timeout: deadlineMs });
	step('a plain file in its place gives the occupied text and stays', readFileSync(launcher, 'utf8') === 'mine\n');
	await updates.getByRole('button', { name: 'Open log folder' }).click();
	await until('the log folder opened', async () => calls.some((c) => c.name === 'process_log_folder_open'));
	await snap('updates');

	// ---- 390 px ----
	await page.setViewportSize({ width: 390, height: 800 });
	await mcp.scrollIntoViewIfNeeded();
	const narrowMcp = await overflowing(page, '[data-section="settings-mcp"]');
	const narrowUpdates = await overflowing(page, '[data-section="settings-updates"]');
	step('both sections fit 390 px', narrowMcp.length === 0 && narrowUpdates.length === 0, [...narrowMcp, ...narrowUpdates].join(', '));
	await snap('narrow-mcp');

	// ---- the first click after Settings opens ----
	// A desktop with this computer's hub: its section appears at the top once
	// the hub's status is read, which is held here until the section link
	// was followed. The desktop's WebKit does no scroll anchoring, so this
	// chromium does none either; the heading gone to must stay at the top,
	// at both widths, through the link list and the narrow choice.
	const firstClicks = [];
	const mainWhere = where;
	for (const width of [1280, 390]) {
		for (const id of ['settings-mcp', 'settings-updates']) {
			const context = await browser.newContext({ viewport: { width, height: 800 } });
			const fresh = await context.newPage();
			await fresh.addInitScript(() =>
				addEventListener('DOMContentLoaded', () => {
					const style = document.createElement('style');
					style.textContent = '* { overflow-anchor: none !important; }';
					document.head.append(style);
				})
			);
			let statusRead = () => {};
			const statusHeld = new Promise((resolve) => (statusRead = resolve));
			await desktopMarker(
				fresh,
				['keyStore', 'commandLine', 'mcpPermissions', 'processLog', 'localHub'],
				// This computer's hub beside the shell's answers above.
				async (name, args) => {
					switch (name) {
						case 'local_hub_carried':
							return ok(true);
						case 'local_hub_status':
							await statusHeld;
							return ok({ installed: true, running: true, state: 'ready', hub: `127.0.0.1:${front.port}`, link: { state: 'up', since: new Date().toISOString() } });
						case 'local_hub_account':
							return ok({ name: 'alice', totp: true });
						default:
							return shell(name, args);
					}
				},
				{ hubAddress: front.origin }
			);
			where = async () => `${width} px, ${id}: ${(await fresh.locator('body').innerText().catch(() => '')).slice(0, 600)}`;
			const nav = await openSettings(fresh);
			await goTo(nav, width, id);
			statusRead();
			await fresh.locator('[data-section="settings-local-hub"]').waitFor({ timeout: deadlineMs });
			const headingTop = () => fresh.evaluate((id) => document.getElementById(id)?.getBoundingClientRect().top ?? NaN, id);
			const current = () => (width < 768 ? nav.getByRole('combobox').inputValue() : nav.evaluate((n) => n.querySelector('a[aria-current="true"]')?.getAttribute('href')?.slice(1) ?? null));
			// Laid out for good once the sections below have their rows.
			await fresh.locator('[data-section="settings-mcp"]').getByRole('button', { name: /^Devices: / }).waitFor({ timeout: deadlineMs });
			const stayed = await until(`${id} at the top`, async () => {
				const top = await headingTop();
				return top >= 0 && top < 100 && (await current()) === id;
			}, 3000).then(
				() => true,
				() => false
			);
			if (!stayed) firstClicks.push(`${id} at ${width} px: heading at ${Math.round(await headingTop())}, ${await current()} current`);
			await fresh.screenshot({ path: join(shots, `first-click-${id}-${width}.png`) });
			await context.close();
		}
	}
	where = mainWhere;
	step('the first section link followed after Settings opens keeps its heading at the top as sections load above it, at 1280 and 390 px', firstClicks.length === 0, firstClicks.join('; '));

	// The same first jump with chromium's own scroll anchoring, the hub's
	// answers held back 0.3 s each, and the sections changing size after it
	// (one above grows, the page grows shorter under the window and back):
	// the heading ends where its link puts it, marked in the navigation.
	const slowJumps = [];
	for (const [width, id] of [
		[1280, 'settings-mcp'],
		[1280, 'settings-vpn'],
		[390, 'settings-integrations'],
		[390, 'settings-vpn']
	]) {
		const context = await browser.newContext({ viewport: { width, height: 800 } });
		const fresh = await context.newPage();
		await desktopMarker(fresh, ['keyStore', 'commandLine', 'mcpPermissions', 'processLog', 'localHub'], async (name, args) => {
			switch (name) {
				case 'local_hub_carried':
					return ok(true);
				case 'local_hub_status':
					return ok({ installed: true, running: true, state: 'ready', hub: `127.0.0.1:${front.port}`, link: { state: 'up', since: new Date().toISOString() } });
				case 'local_hub_account':
					return ok({ name: 'alice', totp: true });
				default:
					return shell(name, args);
			}
		}, { hubAddress: front.origin });
		let held = 0;
		await fresh.route(`${front.origin}/graphql`, async (route) => {
			held++;
			try {
				const answer = await route.fetch();
				await new Promise((resolve) => setTimeout(resolve, 300));
				await route.fulfill({ response: answer });
			} catch {
				// the context closed meanwhile
			} finally {
				held--;
			}
		});
		where = async () => `${width} px, ${id}: ${(await fresh.locator('body').innerText().catch(() => '')).slice(0, 600)}`;
		const nav = await openSettings(fresh);
		await goTo(nav, width, id);
		await fresh.evaluate(moveSections, id);
		// Settled: every section has its rows and no answer is on its way.
		await fresh.locator('[data-section="settings-local-hub"]').waitFor({ timeout: deadlineMs });
		await fresh.locator('[data-section="settings-mcp"]').getByRole('button', { name: /^Devices: / }).waitFor({ timeout: deadlineMs });
		await until('the answers in', async () => held === 0);
		const current = width < 768 ? await nav.getByRole('combobox').inputValue() : await nav.evaluate((n) => n.querySelector('a[aria-current="true"]')?.getAttribute('href')?.slice(1) ?? null);
		const placed = await fresh.evaluate(placedAsGoing, id);
		if (!placed.kept || current !== id) slowJumps.push(`${id} at ${width} px: heading at ${placed.top} where its link puts it at ${placed.fresh}, ${current} current`);
		await fresh.screenshot({ path: join(shots, `slow-jump-${id}-${width}.png`) });
		await context.close();
	}
	where = mainWhere;
	step(
		"a section link followed while the hub answers slowly keeps its heading where the link puts it as the sections change size, with chromium's anchoring, at 1280 and 390 px",
		slowJumps.length === 0,
		slowJumps.join('; ')
	);

	// ---- the hub this app talks to ----
	await page.setViewportSize({ width: 1280, height: 800 });
	const hubRow = page.locator('[data-section="settings-hub"]');
	const testButton = hubRow.getByRole('button', { name: 'Test connection' });
	const changeButton = hubRow.getByRole('button', { name: 'Change hub' });
	const line = hubRow.getByRole('status');
	const tested = async (text) => {
		await testButton.click();
		await line.getByText(text, { exact: true }).waitFor({ timeout: deadlineMs });
		// The next test starts from a line that says something else.
		await until('the test settled', async () => (await testButton.getAttribute('aria-disabled')) === null);
		return true;
	};
	await hubRow.scrollIntoViewIfNeeded();
	step('the Hub row shows the hub address', (await hubRow.getByText('Hub address').isVisible()) && (await hubRow.getByText(front.origin, { exact: true }).isVisible()));
	step('"Test connection" against the hub', await tested('The hub answered.'));
	keyStore.readFails = true;
	step('a key store that cannot give the token', await tested("Can't read Pelko's token."));
	keyStore.readFails = false;
	keyStore.token = 'not-a-token-the-hub-made';
	step('a token the hub refuses still shows the hub answered', await tested('The hub answered.'));
	keyStore.token = token;
	// The refused request of the stopped hub is the one error the page logs.
	const logged = problems.length;
	await hub.restart(async () => {
		step('a stopped hub does not answer', await tested('The hub did not answer.'));
	});
	// Not connected yet, the window asks the port again instead of keeping
	// the stopped hub's verdict.
	step('a hub started again answers the next test at once', await tested('The hub answered.'));
	problems.splice(logged, Infinity, ...problems.slice(logged).filter((p) => !p.includes('net::ERR_CONNECTION_REFUSED')));
	// Both buttons wait while one runs.
	let release = () => {};
	const holding = new Promise((resolve) => (release = resolve));
	await page.route(`${front.origin}/graphql`, async (route) => {
		if (named(route.request().postData() ?? '', 'Me')) await holding;
		await route.continue();
	});
	await testButton.click();
	await line.getByText('Testing the hub…').waitFor({ timeout: deadlineMs });
	step(
		'both buttons are busy and disabled while a test runs',
		(await testButton.getAttribute('aria-busy')) === 'true' && (await testButton.getAttribute('aria-disabled')) === 'true' && (await changeButton.getAttribute('aria-disabled')) === 'true'
	);
	// Forced: the press reaches the button, which ignores it.
	await changeButton.click({ force: true });
	release();
	await line.getByText('The hub answered.').waitFor({ timeout: deadlineMs });
	step('a press meanwhile is ignored', sent(opened.requests, 'Logout').length === 0);
	await page.unroute(`${front.origin}/graphql`);

	keyStore.clearFails = true;
	await changeButton.click();
	await hubRow.getByText('Signed out, but the key store kept the access token.').waitFor({ timeout: deadlineMs });
	step('a key store that keeps the token says so after the hub signed out', sent(opened.requests, 'Logout').length === 1 && page.url() === `${front.origin}/settings`);
	keyStore.clearFails = false;
	await changeButton.click();
	await page.waitForURL(`${front.origin}/sign-in`, { timeout: deadlineMs });
	step(
		'"Change hub" signs out, clears the token of the hub and goes to sign-in',
		sent(opened.requests, 'Logout').length === 2 && desk.called('access_token_clear').at(-1)?.args.origin === front.origin && keyStore.token === null
	);

	step('the page logged no errors', problems.length === 0, problems.join('; '));
} catch (failure) {
	step('the flow ran to its end', false, `${String(failure?.stack ?? failure)} ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
	driver?.stop();
	rmSync(root, { recursive: true, force: true });
}
process.exit(finish());
