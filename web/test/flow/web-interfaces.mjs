// A device's web interfaces in a real browser against the built hub: the
// address of an HTTP check at a network-namespace web server suggested and
// taken, the "Web" action opening it in a window without opener, the form's
// rules, editing, deleting, dismissing a suggestion, and the section at 390
// pixels wide.
//
//   node test/flow/web-interfaces.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { join } from 'node:path';
import { deadlineMs, openBrowser, overflowing, pageGraphql, sent, signIn, startHub, steps, until } from './harness.mjs';
import { httpHost, pageTitle } from './http-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: web-interfaces.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, finish } = steps();
let hub;
let host;
let browser;
try {
	host = await httpHost();
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { context, page, problems, requests, snap } = opened;
	await signIn(page, hub);

	const { createSite } = await pageGraphql(page, 'mutation Site($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', {
		name: 'Test network',
		subnet: '198.51.100.0/24'
	});
	const { createDevice } = await pageGraphql(page, 'mutation Device($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'nas', host: host.address, addDefaultCheck: false }
	});
	const deviceId = createDevice.id;
	const httpCheck = (name, url) =>
		pageGraphql(page, 'mutation Check($input: CreateCheckInput!) { createCheck(input: $input) { id } }', {
			input: { deviceId, name, config: { http: { url } } }
		});
	await httpCheck('Web page', host.url);

	await page.goto(`${hub.origin}/devices/${deviceId}?tab=settings`);
	const section = page.locator('section#settings-web');
	await section.waitFor({ timeout: deadlineMs });
	await section.scrollIntoViewIfNeeded();
	const suggestions = section.getByRole('list', { name: 'Suggested from HTTP checks' });
	const add = suggestions.getByRole('button', { name: `Add ${host.address}` });
	await add.waitFor({ timeout: deadlineMs });
	step(
		"an HTTP check's address is suggested under its host, beside \"No web interfaces.\"",
		(await section.getByText('No web interfaces.').isVisible()) && (await suggestions.getByText(host.url).isVisible()) && (await suggestions.getByRole('button', { name: `Dismiss ${host.address}` }).isVisible())
	);
	await section.screenshot({ path: join(shots, 'suggested.png') });

	// Taking the suggestion lists the interface and the suggestion goes.
	await add.click();
	const rows = section.getByRole('list', { name: 'Web interfaces' });
	await rows.getByText(host.url).waitFor({ timeout: deadlineMs });
	step('"Add" lists the interface and the suggestion goes', sent(requests, 'AcceptWebInterfaceSuggestion').length === 1 && (await suggestions.count()) === 0);

	// "Web" opens the one interface at once, in a window that cannot reach
	// this page and was told nothing of it.
	const web = page.locator('header').getByRole('button', { name: 'Web', exact: true });
	const [popup] = await Promise.all([context.waitForEvent('page', { timeout: deadlineMs }), web.click()]);
	await popup.waitForLoadState('load', { timeout: deadlineMs });
	const seen = await popup.evaluate(() => ({ opener: window.opener, referrer: document.referrer, title: document.title }));
	step('"Web" opens the address in a new window without opener or referrer', popup.url() === host.url && seen.opener === null && seen.referrer === '' && seen.title === pageTitle, JSON.stringify({ url: popup.url(), ...seen }));
	await popup.close();

	// The form's rules: nothing is sent while the address is wrong, and a
	// form equal to the stored interface sends nothing.
	await rows.getByRole('button', { name: `Edit ${host.address}` }).click();
	const editor = section.getByRole('form', { name: `Edit ${host.address}` });
	const url = editor.getByLabel('URL');
	step('editing puts the focus in the address', await url.evaluate((input) => input === document.activeElement));
	await editor.getByRole('button', { name: 'Save' }).click();
	await until('the editor to close', async () => (await editor.count()) === 0);
	step('saving the stored values sends nothing', sent(requests, 'UpdateWebInterface').length === 0);
	await rows.getByRole('button', { name: `Edit ${host.address}` }).click();
	const texts = [];
	for (const [typed, message] of [
		['', 'Enter a URL.'],
		['192.168.1.20:8080', 'Enter an http or https URL, such as http://192.168.1.20:8080.']
	]) {
		await url.fill(typed);
		await editor.getByRole('button', { name: 'Save' }).click();
		texts.push((await editor.getByText(message).count()) === 1);
	}
	step('an empty or non-web address is refused at the field and nothing is sent', texts.every(Boolean) && sent(requests, 'UpdateWebInterface').length === 0);
	await url.fill(host.url);
	await editor.getByLabel('Label').fill('NAS page');
	await editor.getByRole('radio', { name: 'System browser' }).click();
	await snap('editing');
	await url.press('Enter');
	await rows.getByText('NAS page').waitFor({ timeout: deadlineMs });
	const update = sent(requests, 'UpdateWebInterface');
	step(
		'an edit sends the new label and the system browser, and focus goes back to its edit button',
		update.length === 1 && JSON.parse(update[0].body).variables.input.label === 'NAS page' && JSON.parse(update[0].body).variables.input.openIn === 'SYSTEM_BROWSER' &&
			(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Edit NAS page'
	);

	// A second interface: "Web" becomes a menu of label and address, worked
	// by keyboard.
	await section.getByRole('button', { name: 'Add web interface' }).click();
	const adder = section.getByRole('form', { name: 'Add web interface' });
	await adder.getByLabel('URL').fill('http://198.51.100.250:9/');
	await adder.getByLabel('Label').fill('Printer');
	await adder.getByRole('button', { name: 'Save' }).click();
	await rows.getByText('Printer').waitFor({ timeout: deadlineMs });
	step('"Add web interface" sends the new interface', sent(requests, 'CreateWebInterface').length === 1);
	await web.focus();
	await page.keyboard.press('Enter');
	const menu = page.getByRole('menu', { name: 'Web interfaces of nas' });
	await menu.waitFor({ timeout: deadlineMs });
	const entries = await menu.getByRole('menuitem').allTextContents();
	await page.keyboard.press('ArrowDown');
	const second = await page.evaluate(() => document.activeElement?.textContent ?? '');
	await snap('web-menu');
	await page.keyboard.press('Escape');
	step(
		'with two interfaces "Web" offers a menu of label and address, arrows move and Escape returns to "Web"',
		entries.length === 2 && entries.some((e) => e.includes('NAS page') && e.includes(host.url)) && second.includes('Printer') && (await menu.count()) === 0 &&
			(await page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Web',
		JSON.stringify(entries)
	);

	await rows.getByRole('button', { name: 'Delete Printer' }).click();
	await until('Printer to go', async () => (await rows.getByText('Printer').count()) === 0);
	step('"Delete Printer" removes it', sent(requests, 'DeleteWebInterface').length === 1);

	// A dismissed suggestion goes and does not come back.
	await httpCheck('Admin page', `${host.url}admin`);
	await page.reload();
	await section.waitFor({ timeout: deadlineMs });
	await suggestions.getByRole('button', { name: `Dismiss ${host.address}` }).click();
	await until('the suggestion to go', async () => (await suggestions.count()) === 0);
	await page.reload();
	await section.waitFor({ timeout: deadlineMs });
	step('"Dismiss" removes the suggestion for good', sent(requests, 'DismissWebInterfaceSuggestion').length === 1 && (await suggestions.count()) === 0);

	// The device list's "Web" opens the one interface too.
	await page.goto(`${hub.origin}/devices`);
	const listWeb = page.getByRole('button', { name: 'Web', exact: true }).first();
	await listWeb.waitFor({ timeout: deadlineMs });
	const [fromList] = await Promise.all([context.waitForEvent('page', { timeout: deadlineMs }), listWeb.click()]);
	await fromList.waitForLoadState('load', { timeout: deadlineMs });
	step('the device list\'s "Web" opens the interface', fromList.url() === host.url && (await fromList.evaluate(() => window.opener)) === null);
	await fromList.close();

	await page.setViewportSize({ width: 390, height: 844 });
	await page.goto(`${hub.origin}/devices/${deviceId}?tab=settings`);
	await section.waitFor({ timeout: deadlineMs });
	await section.getByRole('button', { name: 'Add web interface' }).click();
	await section.scrollIntoViewIfNeeded();
	// The rest of the device screen at this width is not this flow's.
	const narrow = await overflowing(page, 'section#settings-web');
	await section.screenshot({ path: join(shots, 'narrow.png') });
	step('at 390 px the section and its form stay inside the window', narrow.length === 0, narrow.join(', '));
	await page.setViewportSize({ width: 1280, height: 860 });

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	await hub?.stop();
	host?.close();
}
process.exit(finish());
