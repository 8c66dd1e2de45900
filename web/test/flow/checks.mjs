// A device's checks in a real browser against the built hub: an HTTP check
// of a network-namespace web server added through the editor, its
// heartbeats and response-time chart, pausing, an edit that sends only the
// name, the notification channels a new check alerts, the form's refusals,
// and its deletion.
//
//   node test/flow/checks.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { join } from 'node:path';
import { deadlineMs, openBrowser, overflowing, pageGraphql, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { httpHost } from './http-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: checks.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const variables = (request) => JSON.parse(request.body).variables;
let hub;
let host;
let browser;
try {
	host = await httpHost();
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;
	await page.emulateMedia({ reducedMotion: 'reduce' });
	await signIn(page, hub);

	const { createSite } = await pageGraphql(page, 'mutation Site($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', {
		name: 'Test network',
		subnet: '198.51.100.0/24'
	});
	const { createDevice } = await pageGraphql(page, 'mutation Device($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'web', host: host.address, addDefaultCheck: false }
	});
	// A channel marked on by default, which a new check alerts. Its address
	// is one the hub's deny list refuses, so that no alert leaves and no
	// name is looked up.
	const choices = !pending.has('SetCheckNotifications');
	const channel = choices
		? (
				await pageGraphql(page, 'mutation Channel($input: NotificationChannelInput!) { createNotificationChannel(input: $input) { id } }', {
					input: { name: 'Ops', onByDefault: true, settings: { webhook: { url: 'https://203.0.113.10/alerts' } } }
				})
			).createNotificationChannel.id
		: null;
	await page.goto(`${hub.origin}/devices/${createDevice.id}?tab=checks`);
	await page.getByRole('heading', { name: 'No checks yet' }).waitFor({ timeout: deadlineMs });
	step('a device without checks says "No checks yet"', true);

	// An HTTP check every 10 s, through the editor.
	const table = page.getByRole('table', { name: 'Checks on this device' });
	const addCheck = page.getByRole('button', { name: 'Add check' });
	await addCheck.click();
	let editor = page.getByRole('form', { name: 'Add check' });
	await editor.getByLabel('Name', { exact: true }).fill('Web page');
	await editor.getByLabel('URL', { exact: true }).fill(host.url);
	await editor.getByLabel('Interval (seconds)', { exact: true }).fill('10');
	const opsBox = editor.getByRole('checkbox', { name: /^Ops/ });
	if (choices) await opsBox.waitFor({ timeout: deadlineMs });
	await snap('add-http-check');
	await editor.getByRole('button', { name: 'Save' }).click();
	const row = table.getByRole('row', { name: /Web page/ });
	await row.waitFor({ timeout: deadlineMs });
	const created = sent(requests, 'CreateCheck');
	step(
		'an HTTP check at 10 s saved in the editor appears in the list',
		created.length === 1 && variables(created[0]).input.intervalSeconds === 10 && variables(created[0]).input.config.http.url === host.url && (await row.getByRole('cell', { name: 'HTTP', exact: true }).count()) === 1
	);

	if (choices) {
		const chosen = sent(requests, 'SetCheckNotifications');
		step(
			'a new check alerts the channel marked on by default, saved after the check',
			chosen.length === 1 && JSON.stringify(variables(chosen[0]).input) === JSON.stringify({ channelIds: [channel], resendEveryBeats: 0 }),
			chosen.map((r) => JSON.stringify(variables(r).input)).join('; ')
		);
	} else skip('a new check alerts the channel marked on by default', 'the hub does not serve SetCheckNotifications yet');

	// Its history: a heartbeat "Up" in ms and the chart's caption, live.
	await row.getByRole('button', { name: 'Web page', exact: true }).click();
	const history = page.getByRole('region', { name: 'Web page' });
	await history.waitFor({ timeout: deadlineMs });
	const upRow = history.getByRole('table', { name: /Heartbeats of Web page/ }).getByRole('row', { name: /Up.*(\d+|<1) ms/ });
	const heard = await until('an Up heartbeat', async () => (await upRow.count()) > 0, 30_000).then(() => true, () => false);
	const caption = await history.locator('figcaption').textContent();
	step('within 30 s the history shows an "Up" heartbeat in ms and the chart of it', heard && /^Response time of the last \d+ heartbeats$/.test(caption ?? '') && (await history.locator('.plot canvas').count()) === 1, caption ?? '');
	await history.screenshot({ path: join(shots, 'history.png') });

	// Pausing.
	await row.getByRole('button', { name: 'Pause' }).click();
	await row.getByText('Paused').waitFor({ timeout: deadlineMs });
	const paused = sent(requests, 'SetCheckPaused');
	step(
		'"Pause" shows "Paused" in place of the status and sends the pause',
		paused.length === 1 && variables(paused[0]).paused === true && (await row.getByRole('button', { name: 'Resume' }).count()) === 1 && (await row.getByRole('cell', { name: 'Paused', exact: true }).count()) === 1
	);
	await row.getByRole('button', { name: 'Resume' }).click();
	await until('the check to resume', async () => (await row.getByText('Paused').count()) === 0);

	// A check of a closed port, watched: its retry and then its Down come in
	// live with the reason.
	const { createCheck: closed } = await pageGraphql(page, 'mutation Check($input: CreateCheckInput!) { createCheck(input: $input) { id } }', {
		input: { deviceId: createDevice.id, name: 'Closed port', config: { tcp: { port: 8081, timeoutMs: 2000 } }, intervalSeconds: 10, retries: 1, retryIntervalSeconds: 5 }
	});
	await page.reload();
	const closedRow = table.getByRole('row', { name: /Closed port/ });
	await closedRow.getByRole('button', { name: 'Closed port', exact: true }).click();
	const closedHistory = page.getByRole('region', { name: 'Closed port' });
	const beats = closedHistory.getByRole('table', { name: /Heartbeats of Closed port/ });
	const wentDown = await until('the Down heartbeat', async () => (await beats.getByRole('row', { name: /Down.*connection refused/ }).count()) > 0, 30_000).then(
		() => true,
		() => false
	);
	step(
		'a check failing while its history is open shows "Retrying", then "Down" with the reason, without a reload',
		wentDown && (await beats.getByRole('row', { name: /Retrying.*connection refused/ }).count()) > 0 && (await closedRow.getByRole('cell', { name: /connection refused/ }).count()) === 1,
		(await beats.allTextContents()).join(' | ')
	);
	await closedHistory.screenshot({ path: join(shots, 'history-down.png') });
	await pageGraphql(page, 'mutation Delete($id: ID!) { deleteCheck(id: $id) }', { id: closed.id });
	await page.reload();
	await row.waitFor({ timeout: deadlineMs });

	// Renaming sends only the name.
	await page.getByRole('button', { name: 'Edit Web page' }).click();
	editor = page.getByRole('form', { name: 'Edit Web page' });
	await editor.getByLabel('Name', { exact: true }).fill('Front page');
	await editor.getByRole('button', { name: 'Save' }).click();
	const renamed = table.getByRole('row', { name: /Front page/ });
	await renamed.waitFor({ timeout: deadlineMs });
	const update = sent(requests, 'UpdateCheck');
	step(
		'renaming sends an update whose input holds only the name, and the unchanged channels nothing',
		update.length === 1 && JSON.stringify(variables(update[0]).input) === JSON.stringify({ name: 'Front page' }) && sent(requests, 'SetCheckNotifications').length === (choices ? 1 : 0)
	);
	step('focus goes back to the edit button after the editor closes', (await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Edit Front page');

	// The form's own refusals send nothing.
	await addCheck.click();
	editor = page.getByRole('form', { name: 'Add check' });
	await editor.getByLabel('Type').selectOption('DOMAIN_EXPIRY');
	await editor.getByLabel('Name', { exact: true }).fill('Domain');
	await editor.getByLabel('Domain', { exact: true }).fill('example.com');
	await editor.getByLabel('Interval (seconds)', { exact: true }).fill('600');
	await editor.getByRole('button', { name: 'Save' }).click();
	const hourly = editor.getByText('Domain expiry runs at most hourly: enter 3600 seconds or more.');
	await hourly.waitFor({ timeout: deadlineMs });
	step('a domain expiry check at 600 s is refused with the hourly message and nothing is sent', sent(requests, 'CreateCheck').length === 1);
	await editor.getByLabel('Type').selectOption('HTTP');
	await editor.getByLabel('URL', { exact: true }).fill(host.url);
	await editor.getByRole('button', { name: 'Add header' }).click();
	await editor.getByLabel('Header 1 name').fill('Host');
	await editor.getByLabel('Header 1 value').fill('example.com');
	await editor.getByRole('button', { name: 'Save' }).click();
	await editor.getByText('The URL sets the destination; this header is not allowed.').waitFor({ timeout: deadlineMs });
	step('a Host header is refused and nothing is sent', sent(requests, 'CreateCheck').length === 1);

	// At 390 px the editor and the list stay inside the window.
	await page.setViewportSize({ width: 390, height: 844 });
	const narrowEditor = await overflowing(page, '.check-editor');
	await snap('narrow-editor');
	await editor.getByRole('button', { name: 'Cancel' }).click();
	await until('the list at its new width', async () => (await overflowing(page)).length === 0, 5_000).catch(() => {});
	const narrowList = await overflowing(page);
	await snap('narrow-list');
	step('at 390 px the editor and the list stay inside the window', narrowEditor.length === 0 && narrowList.length === 0, [...narrowEditor, ...narrowList].join(', '));
	// Every fact and button of a check is in sight, none behind a sideways scroll.
	const hiddenParts = await renamed.evaluate((tr) =>
		[...tr.querySelectorAll('td, button')]
			.filter((e) => {
				const box = e.getBoundingClientRect();
				return box.width > 0 && (box.left < 0 || box.right > window.innerWidth);
			})
			.map((e) => e.getAttribute('data-label') ?? e.textContent?.trim() ?? e.tagName)
	);
	step('at 390 px a check shows its message, response and buttons within the window', hiddenParts.length === 0, hiddenParts.join(', '));
	await page.setViewportSize({ width: 1280, height: 860 });

	// Deleting, through the "Delete check" dialog.
	await page.getByRole('button', { name: 'Delete Front page' }).click();
	const dialog = page.getByRole('alertdialog', { name: 'Delete check' });
	await dialog.waitFor({ timeout: deadlineMs });
	await dialog.getByRole('button', { name: 'Delete Front page' }).click();
	await page.getByRole('heading', { name: 'No checks yet' }).waitFor({ timeout: deadlineMs });
	step('"Delete check" removes the row and closes its history', sent(requests, 'DeleteCheck').length === 1 && (await history.count()) === 0);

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
