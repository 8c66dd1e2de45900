// Device web pages in tabs as the desktop shows them, in chromium with the
// desktop's marker standing in for its shell against the built hub: where
// the shell cannot pin certificates an https interface is never embedded
// (its certificate is read, then the system browser gets it), a pinned one
// is checked before the browser opens, a stored pin that is no fingerprint
// refuses the tab, and an http interface opens a view whose "web-view"
// events steer the tab. Where the shell pins, a pinned interface is
// embedded with its pin, its toolbar keeps the address readable, and a
// changed certificate shows as a change in every way the page is shown:
// embedded, popped out and on its way to the system browser. Closing a
// popped-out tab closes its view; another device going Down leaves a tab
// alone while its own device's tab goes Down. The device list follows a
// device changed elsewhere, and its Web menu stays inside the window.
//
//   node test/flow/web-tabs.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { desktopToken, graphqlWith } from './desktop-origin.mjs';
import { desktopMarker, err, ok, unknown } from './desktop-marker.mjs';
import { createServer } from 'node:net';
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
	// What the site presents, and whether the shell pins.
	let presents = pinned;
	let pinning = false;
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
					return ok(pinning);
				case 'web_certificate_read':
					if (holdRead) await new Promise((resolve) => (readNow = resolve));
					return ok({ fingerprintSha256: holdRead ? presented : presents });
				case 'web_view_open':
				case 'web_view_place':
				case 'web_view_show':
				case 'web_view_go':
				case 'web_view_pop_out':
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

	// ---- a shell that pins ----
	pinning = true;
	const closedViews = () => desk.called('web_view_close').map((c) => c.args.tabId);
	const close = async (label, tabId) => {
		// The newest of its name: the first Router tab stays open.
		await page.getByRole('button', { name: `Close nas ${label}` }).last().click();
		await until(`${tabId} closed`, async () => closedViews().includes(tabId));
	};
	const mismatchShown = (n) => pane(n).getByRole('region', { name: 'Certificate changed' }).getByText('The certificate of Router on nas has changed').waitFor({ timeout: deadlineMs }).then(
		() => true,
		() => false
	);
	const bothPrints = async (n) => {
		const text = await pane(n).getByRole('region', { name: 'Certificate changed' }).innerText();
		return text.includes(pairs(pinned)) && text.includes(pairs(presented));
	};

	// Embedded with its pin; the toolbar's long pin label gives way before
	// the address does.
	await open('Router');
	await until('the pinned view', async () => desk.called('web_view_open').some((c) => c.args.tabId === 'tab-5'));
	step('where the shell pins, a pinned https interface opens a view holding its pin', desk.called('web_view_open').find((c) => c.args.tabId === 'tab-5').args.pin === pinned);
	await desk.deliver('web-view', { tabId: 'tab-5', kind: 'LOADED', url: site });
	const toolbar = pane(5).getByRole('toolbar', { name: 'Web page' });
	await toolbar.getByText(`Pinned certificate, SHA-256 ${pairs(pinned)}`).waitFor({ timeout: deadlineMs });
	const cut = [];
	for (const width of [1280, 1024]) {
		await page.setViewportSize({ width, height: 860 });
		// The ellipsis shows as soon as the box is a fraction of a pixel short.
		const address = await toolbar.locator(`[title="${site}"]`).evaluate((el) => {
			const range = document.createRange();
			range.selectNodeContents(el);
			return { shown: el.getBoundingClientRect().width, needed: range.getBoundingClientRect().width };
		});
		if (address.needed > address.shown + 0.1) cut.push(`${width} px: ${address.shown.toFixed(1)} of ${address.needed.toFixed(1)} px`);
	}
	await page.setViewportSize({ width: 1280, height: 860 });
	await snap('pinned-toolbar');
	step("a pinned tab's toolbar shows the whole address beside its pin label, at 1280 and 1024 px", cut.length === 0, cut.join('; '));
	await desk.deliver('web-view', { tabId: 'tab-5', kind: 'MISMATCH', expected: pinned, presented });
	step('embedded, a MISMATCH event shows the changed certificate with both fingerprints', (await mismatchShown(5)) && (await bothPrints(5)));
	await close('Router', 'tab-5');

	// The toolbar's "Open in system browser" checks the pin first.
	await open('Router');
	await desk.deliver('web-view', { tabId: 'tab-6', kind: 'LOADED', url: site });
	await pane(6).getByRole('toolbar', { name: 'Web page' }).getByText(`Pinned certificate, SHA-256 ${pairs(pinned)}`).waitFor({ timeout: deadlineMs });
	const browserOpens = desk.called('system_browser_open').length;
	presents = presented;
	await pane(6).getByRole('toolbar', { name: 'Web page' }).getByRole('button', { name: 'Open in system browser' }).click();
	step('embedded, "Open in system browser" with another certificate presented shows the change and opens nothing', (await mismatchShown(6)) && (await bothPrints(6)) && desk.called('system_browser_open').length === browserOpens);
	presents = pinned;
	await close('Router', 'tab-6');

	// Popped out: the change still shows in the tab, and closing the tab
	// closes the view in its own window.
	await open('Router');
	await desk.deliver('web-view', { tabId: 'tab-7', kind: 'LOADED', url: site });
	await pane(7).getByRole('button', { name: 'Pop out' }).click();
	await pane(7).getByText('Router is open in its own window.').waitFor({ timeout: deadlineMs });
	step('"Pop out" moves the page to a window of its own', desk.called('web_view_pop_out').at(-1)?.args.tabId === 'tab-7');
	// A failure there shows in the tab, and Reload reloads that window.
	await desk.deliver('web-view', { tabId: 'tab-7', kind: 'FAILED', reason: 'navigate' });
	await pane(7).getByText('The page did not load. Check the web interface is running, then reload.').waitFor({ timeout: deadlineMs });
	await pane(7).locator('.panel').getByRole('button', { name: 'Reload' }).click();
	const reloaded = await until('the popped view reloaded', async () => desk.called('web_view_go').some((c) => c.args.tabId === 'tab-7' && c.args.to === 'RELOAD')).then(
		() => true,
		() => false
	);
	step('popped out, a failure shows in the tab and Reload reloads the page in its window', reloaded && (await pane(7).getByText('Router is open in its own window.').count()) === 1);
	await desk.deliver('web-view', { tabId: 'tab-7', kind: 'LOADED', url: site });
	await desk.deliver('web-view', { tabId: 'tab-7', kind: 'MISMATCH', expected: pinned, presented });
	step('popped out, a MISMATCH event shows the changed certificate in the tab', (await mismatchShown(7)) && (await bothPrints(7)) && (await pane(7).getByText('Router is open in its own window.').count()) === 0);
	await page.getByRole('button', { name: 'Close nas Router' }).last().click();
	await until('the popped view closed', async () => closedViews().includes('tab-7')).catch(() => {});
	step('closing a popped-out tab closes its view', closedViews().includes('tab-7'));

	// Where pins do not hold: the system browser's way checks the pin too.
	pinning = false;
	await open('Router');
	await pane(8).getByText(`Router (${site}) opens in your system browser: a web view here cannot pin its certificate.`).waitFor({ timeout: deadlineMs });
	const opensBefore = desk.called('system_browser_open').length;
	presents = presented;
	await pane(8).locator('.panel').getByRole('button', { name: 'Open in system browser' }).click();
	step('on the system browser\'s way, another certificate presented shows the change and opens nothing', (await mismatchShown(8)) && (await bothPrints(8)) && desk.called('system_browser_open').length === opensBefore);
	presents = pinned;
	await page.getByRole('button', { name: 'Close nas Router' }).last().click();
	await until('tab-8 closed', async () => (await pane(8).count()) === 0);
	pinning = true;

	// ---- another device ----
	// A device added and changed elsewhere: the list shows it, then its VNC,
	// without being left.
	await page.locator('nav').getByRole('link', { name: 'Settings' }).click();
	await page.waitForURL(/\/settings/, { timeout: deadlineMs });
	await page.locator('nav').getByRole('link', { name: 'Devices' }).click();
	await page.waitForURL(/\/devices$/, { timeout: deadlineMs });
	const listRow = (name) => page.locator('main tbody tr', { has: page.getByRole('link', { name, exact: true }) });
	await listRow('nas').waitFor({ timeout: deadlineMs });
	const { createDevice: other } = await graphql('mutation($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'other', host: '127.0.0.1', addDefaultCheck: false }
	});
	await graphql('mutation($id: ID!, $input: WebInterfaceInput!) { createWebInterface(deviceId: $id, input: $input) { id } }', {
		id: other.id,
		input: { label: 'Panel', url: 'http://127.0.0.1:9/', openIn: 'PELKO_TAB' }
	});
	const listed = await listRow('other').getByRole('button', { name: 'Web', exact: true }).waitFor({ timeout: deadlineMs }).then(
		() => true,
		() => false
	);
	await graphql('mutation($id: ID!, $input: UpdateDeviceInput!) { updateDevice(id: $id, input: $input) { id } }', { id: other.id, input: { vnc: { enabled: true, port: 5900 } } });
	const followed = await listRow('other').getByRole('button', { name: 'VNC to other' }).waitFor({ timeout: deadlineMs }).then(
		() => true,
		() => false
	);
	step('the device list shows a device added elsewhere, its web interface and then its VNC, without being left', listed && followed);

	// The list's Web menu of nas, in the last column: inside the window, its
	// addresses whole, and no tooltip of its button over the entries.
	await listRow('nas').getByRole('button', { name: 'Web', exact: true }).click();
	const listMenu = page.getByRole('menu', { name: 'Web interfaces of nas' });
	await listMenu.waitFor({ timeout: deadlineMs });
	const menuFit = await listMenu.evaluate((menu) => {
		const box = menu.getBoundingClientRect();
		const cutUrls = [...menu.querySelectorAll('.url')].filter((u) => u.getBoundingClientRect().right > document.documentElement.clientWidth || u.scrollWidth > u.clientWidth).map((u) => u.textContent);
		return { left: box.left, right: box.right, width: document.documentElement.clientWidth, cutUrls };
	});
	const tooltip = await listRow('nas').getByRole('button', { name: 'Web', exact: true }).getAttribute('title');
	await snap('list-web-menu');
	await page.keyboard.press('Escape');
	step(
		"the device list's Web menu lies inside the window with its addresses whole, and its button shows no tooltip over it",
		menuFit.left >= 0 && menuFit.right <= menuFit.width && menuFit.cutUrls.length === 0 && tooltip === null,
		JSON.stringify({ ...menuFit, tooltip })
	);

	// Two web tabs; the other device goes Down: its tab says so, the tab of
	// nas stays as it was.
	await open('Admin');
	await desk.deliver('web-view', { tabId: 'tab-9', kind: 'LOADED', url: 'http://198.51.100.250:8080/' });
	await pane(9).getByRole('toolbar', { name: 'Web page' }).getByText('Not encrypted').waitFor({ timeout: deadlineMs });
	await page.locator('nav').getByRole('link', { name: 'Settings' }).click();
	await page.waitForURL(/\/settings/, { timeout: deadlineMs });
	await page.locator('nav').getByRole('link', { name: 'Devices' }).click();
	await page.waitForURL(/\/devices$/, { timeout: deadlineMs });
	await listRow('other').getByRole('button', { name: 'Web', exact: true }).click();
	await until('the other tab', async () => desk.called('web_view_open').some((c) => c.args.tabId === 'tab-10'));
	await desk.deliver('web-view', { tabId: 'tab-10', kind: 'LOADED', url: 'http://127.0.0.1:9/' });
	const closedPort = await new Promise((resolve) => {
		const server = createServer();
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolve(port));
		});
	});
	await graphql('mutation($input: CreateCheckInput!) { createCheck(input: $input) { id } }', {
		input: { deviceId: other.id, name: 'Closed port', config: { tcp: { port: closedPort, timeoutMs: 2000 } }, intervalSeconds: 10, retries: 0 }
	});
	const otherDown = await pane(10).getByText('other is Down. Reload when it is back up.').waitFor({ timeout: 45_000 }).then(
		() => true,
		() => false
	);
	// The tab of nas is hidden behind the other's: its text, not its looks.
	const nasTab = await pane(9).evaluate((p) => p.textContent ?? '');
	step(
		"another device going Down leaves a web tab's own device alone, while that device's tab goes Down",
		otherDown && !nasTab.includes('nas is Down.') && nasTab.includes('Not encrypted') && nasTab.includes('Pop out'),
		nasTab.slice(0, 200)
	);

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	step('the flow ran to its end', false, `${error instanceof Error ? error.message : String(error)}; ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
}
process.exit(finish());
