// Device web pages in tabs as the desktop shows them, in chromium with the
// desktop's marker standing in for its shell against the built hub: where
// the shell cannot pin certificates an https interface is never embedded
// (its certificate is read, then the system browser gets it), a pinned one
// is checked before the browser opens, a stored pin that is no fingerprint
// refuses the tab, and an http interface opens a view whose "web-view"
// events steer the tab.
//
//   node test/flow/web-tabs.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { desktopToken, graphqlWith } from './desktop-origin.mjs';
import { desktopMarker, err, ok, unknown } from './desktop-marker.mjs';
import { deadlineMs, openBrowser, startHub, steps, until } from './harness.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: web-tabs.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, finish } = steps();
const pairs = (hex) => hex.match(/../g).join(':').toUpperCase();
const pinned = 'c4'.repeat(32);
const presented = '9e'.repeat(32);
// The hub keeps only fingerprints; the flow's own answer shortens this one.
const shortened = 'd7'.repeat(32);
const site = 'https://198.51.100.250:8443/';
let hub;
let browser;
let where = async () => '';
try {
	hub = await startHub(hubBinary, webRoot);
	const token = await desktopToken(hub);
	const graphql = graphqlWith(hub, token);
	const { createSite } = await graphql('mutation($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', { name: 'Lab', subnet: '198.51.100.0/24' });
	const { createDevice } = await graphql('mutation($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'nas', host: '198.51.100.250', addDefaultCheck: false }
	});
	const deviceId = createDevice.id;
	const add = async (label, url, pin = null) => {
		const { createWebInterface } = await graphql('mutation($id: ID!, $input: WebInterfaceInput!) { createWebInterface(deviceId: $id, input: $input) { id } }', {
			id: deviceId,
			input: { label, url, openIn: 'PELKO_TAB' }
		});
		if (pin) await graphql('mutation($id: ID!, $f: String!) { acceptWebCertificate(id: $id, fingerprintSha256: $f) { id } }', { id: createWebInterface.id, f: pin });
	};
	await add('Router', site, pinned);
	await add('Camera', site);
	await add('Printer', site, shortened);
	await add('Admin', 'http://198.51.100.250:8080/');

	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, snap } = opened;
	await page.route(`${hub.origin}/graphql`, async (route) => {
		const response = await route.fetch();
		const body = (await response.text()).replaceAll(shortened, shortened.slice(1));
		await route.fulfill({ response, body });
	});
	// The certificate read waits for the flow's word.
	let readNow = () => {};
	let holdRead = false;
	const desk = await desktopMarker(
		page,
		['keyStore', 'webViewTabs'],
		async (name) => {
			switch (name) {
				case 'access_token_read':
					return ok(token);
				case 'hub_listener_check':
					return ok('own');
				case 'web_view_pinning':
					return ok(false);
				case 'web_certificate_read':
					if (holdRead) await new Promise((resolve) => (readNow = resolve));
					return ok({ fingerprintSha256: holdRead ? presented : pinned });
				case 'web_view_open':
				case 'web_view_place':
				case 'web_view_show':
				case 'web_view_close':
				case 'system_browser_open':
					return ok(null);
				default:
					return unknown(name);
			}
		},
		{ hubAddress: hub.origin }
	);
	where = async () => `${(await page.locator('body').innerText().catch(() => '')).slice(0, 600)}; calls ${desk.calls.map((c) => c.name).join(', ')}`;

	await page.goto(`${hub.origin}/devices/${deviceId}`);
	const web = page.locator('header').getByRole('button', { name: 'Web', exact: true });
	await web.waitFor({ timeout: deadlineMs });
	// A tab covers the pages until the route changes: later tabs open from
	// the device list, reached through Settings.
	let fromList = false;
	const open = async (label) => {
		if (fromList) {
			await page.locator('nav').getByRole('link', { name: 'Settings' }).click();
			await page.waitForURL(/\/settings/, { timeout: deadlineMs });
			await page.locator('nav').getByRole('link', { name: 'Devices' }).click();
			await page.waitForURL(/\/devices$/, { timeout: deadlineMs });
		}
		const button = fromList ? page.locator('main').getByRole('button', { name: 'Web', exact: true }).first() : web;
		fromList = true;
		await button.click();
		await page.getByRole('menu', { name: 'Web interfaces of nas' }).getByRole('menuitem').filter({ hasText: label }).click();
	};
	const pane = (n) => page.locator(`#tab-${n}-pane`);

	// A pinned https interface where pins do not hold: the system browser,
	// after the certificate is checked.
	await open('Router');
	await pane(1).getByText(`Router (${site}) opens in your system browser: a web view here cannot pin its certificate.`).waitFor({ timeout: deadlineMs });
	step('a pinned https interface offers the system browser with its pin', (await pane(1).innerText()).includes(pairs(pinned)) && (await pane(1).getByText('Pinned certificate SHA-256').count()) === 1);
	await snap('browser');
	await pane(1).locator('.panel').getByRole('button', { name: 'Open in system browser' }).click();
	await until('the system browser', async () => desk.called('system_browser_open').length === 1);
	step(
		'"Open in system browser" reads the certificate first, then opens the address',
		JSON.stringify(desk.calls.filter((c) => c.name === 'web_certificate_read' || c.name === 'system_browser_open').map((c) => [c.name, c.args.url])) === JSON.stringify([['web_certificate_read', site], ['system_browser_open', site]])
	);

	// Without a pin the certificate is read, and shown to compare.
	holdRead = true;
	await open('Camera');
	await pane(2).getByText('Reading certificate…').waitFor({ timeout: deadlineMs });
	step('an unpinned https interface reads its certificate', true);
	readNow();
	await pane(2).getByText('Check the certificate of Camera on nas').waitFor({ timeout: deadlineMs });
	step('and shows the one presented to compare', (await pane(2).innerText()).includes(pairs(presented)));
	holdRead = false;

	// A stored pin that is no fingerprint refuses the tab.
	await open('Printer');
	await pane(3).getByText('Not opened: the pinned fingerprint cannot be read.').waitFor({ timeout: deadlineMs });
	step('a pin of 63 characters refuses the tab', true);
	step('no https interface was embedded', desk.called('web_view_open').length === 0);

	// An http interface is embedded; the view's events steer the tab.
	await open('Admin');
	await until('the view', async () => desk.called('web_view_open').length === 1);
	const opening = desk.called('web_view_open')[0].args;
	const b = opening.bounds;
	step(
		'an http interface opens a view over the page area, in whole pixels',
		opening.tabId === 'tab-4' && opening.deviceId === deviceId && opening.url === 'http://198.51.100.250:8080/' && opening.pin === null && [b.x, b.y, b.width, b.height].every(Number.isInteger) && b.width > 0,
		JSON.stringify(opening)
	);
	await desk.deliver('web-view', { tabId: 'tab-4', kind: 'LOADED', url: 'http://198.51.100.250:8080/home' });
	await desk.deliver('web-view', { tabId: 'tab-3', kind: 'FAILED', reason: 'navigate' });
	await pane(4).getByText('http://198.51.100.250:8080/home').waitFor({ timeout: deadlineMs });
	step('a LOADED event shows the loaded address, "Not encrypted"', (await pane(4).getByText('Not encrypted').count()) === 1);
	await desk.deliver('web-view', { tabId: 'tab-4', kind: 'FAILED', reason: 'navigate' });
	await pane(4).getByText('The page did not load. Check the web interface is running, then reload.').waitFor({ timeout: deadlineMs });
	step('a FAILED event gives the failed page with its code', (await pane(4).getByText('navigate', { exact: true }).count()) === 1);
	await snap('failed');
	await page.getByRole('button', { name: 'Close nas Admin' }).click();
	await until('the view closed', async () => desk.called('web_view_close').length === 1);
	step('closing the tab closes its view', desk.called('web_view_close')[0].args.tabId === 'tab-4');

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	step('the flow ran to its end', false, `${error instanceof Error ? error.message : String(error)}; ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
}
process.exit(finish());
