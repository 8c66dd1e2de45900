// The Notifications settings in a real browser against the built hub: a
// webhook channel added through the form, a test sent to an HTTPS receiver
// on a network-namespace test host, the channel edited without its URL and
// still delivering, the expiry days' rules, and the channel deleted.
//
//   node test/flow/notifications.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { join } from 'node:path';
import { deadlineMs, openBrowser, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { httpsHost } from './https-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: notifications.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const documents = ['NotificationChannels', 'NotificationSettings', 'CreateNotificationChannel', 'UpdateNotificationChannel', 'DeleteNotificationChannel', 'SendTestNotification', 'SetNotificationSettings'];
const { step, skip, finish } = steps();
let hub;
let host;
let browser;
try {
	if (documents.some((d) => pending.has(d))) {
		skip('the Notifications section', 'the hub does not serve its documents yet');
		process.exit(finish());
	}
	host = await httpsHost();
	hub = await startHub(hubBinary, webRoot, { SSL_CERT_FILE: host.authority });
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, requests } = opened;
	await signIn(page, hub);
	await page.goto(`${hub.origin}/settings`);
	const section = page.locator('[data-section="settings-notifications"]');
	await section.waitFor({ timeout: deadlineMs });
	await section.getByText('No channels. Add one to get alerts.').waitFor({ timeout: deadlineMs });
	step('a hub without channels says so', true);

	// Adding a webhook channel.
	await section.getByRole('button', { name: 'Add channel' }).click();
	const form = page.getByRole('dialog', { name: 'Add channel' });
	await form.getByRole('button', { name: 'Save' }).click();
	await form.getByText('Enter the webhook URL.').waitFor({ timeout: deadlineMs });
	step('the form refuses a channel without name or URL before sending', (await form.getByText('Enter a name.').isVisible()) && sent(requests, 'CreateNotificationChannel').length === 0);
	// A new e-mail channel has no stored password to remove.
	await form.getByLabel('Kind').selectOption('EMAIL');
	await form.getByLabel('Password', { exact: true }).waitFor({ timeout: deadlineMs });
	step('a new e-mail channel offers no "Remove stored password"', (await form.getByText('Remove stored password').count()) === 0);
	await form.getByLabel('Kind').selectOption('WEBHOOK');
	await form.getByLabel('Name', { exact: true }).fill('Ops');
	await form.getByLabel('Webhook URL').fill(`${host.origin}/hook/s3cr3t`);
	await form.getByRole('button', { name: 'Save' }).click();
	await form.waitFor({ state: 'detached', timeout: deadlineMs });
	const entry = section.getByRole('listitem', { name: /^Ops/ });
	await entry.waitFor({ timeout: deadlineMs });
	step('the new channel is listed with its origin only', (await entry.getByText(host.origin, { exact: true }).isVisible()) && (await entry.getByText('Nothing sent yet.').isVisible()));

	// A test through it.
	await entry.getByRole('button', { name: 'Send test through Ops' }).click();
	await entry.getByText('Test delivered.').waitFor({ timeout: deadlineMs });
	step('"Send test" reaches the receiver and says "Test delivered."', host.stats().requests === 1 && (await entry.getByText(/Test · Delivered/).count()) === 1);
	await section.screenshot({ path: join(shots, 'channel-tested.png') });

	// Editing without a URL keeps the stored one.
	await entry.getByRole('button', { name: 'Edit Ops' }).click();
	const edit = page.getByRole('dialog', { name: 'Edit Ops' });
	await edit.getByLabel('On by default').check();
	await edit.getByRole('button', { name: 'Save' }).click();
	await edit.waitFor({ state: 'detached', timeout: deadlineMs });
	await entry.getByText('Yes').waitFor({ timeout: deadlineMs });
	const updates = sent(requests, 'UpdateNotificationChannel').map((r) => JSON.parse(r.body).variables);
	step('an edit without a URL sends no URL', updates.length === 1 && updates[0]?.input?.settings?.webhook?.url === null, JSON.stringify(updates[0]));
	await entry.getByRole('button', { name: 'Send test through Ops' }).click();
	await until('the second test', async () => host.stats().requests === 2);
	await entry.getByText('Test delivered.').waitFor({ timeout: deadlineMs });
	step('the stored URL still delivers after the edit', host.stats().paths.every((p) => p === '/hook/s3cr3t'));

	// The expiry days and the default template.
	const days = section.getByLabel('Certificate expiry days');
	await until('the notification settings', async () => (await days.isEnabled()) && (await days.inputValue()) === '21, 14, 7');
	await days.fill('14, 21');
	await section.getByRole('button', { name: 'Save', exact: true }).click();
	await section.getByText('List the largest first, each once.').waitFor({ timeout: deadlineMs });
	step('days not largest first are refused before sending', sent(requests, 'SetNotificationSettings').length === 0);
	await days.fill('30, 10');
	await section.getByRole('button', { name: 'Save', exact: true }).click();
	await section.getByText('Saved.').waitFor({ timeout: deadlineMs });
	step('the days save', hub.sql('select certificate_days::text from notifications.settings') === '{30,10}');

	// Deleting it.
	await entry.getByRole('button', { name: 'Delete Ops' }).click();
	const confirm = page.getByRole('dialog', { name: 'Delete Ops?' });
	await confirm.getByRole('button', { name: 'Delete Ops' }).click();
	await section.getByText('No channels. Add one to get alerts.').waitFor({ timeout: deadlineMs });
	step('a deleted channel leaves the list', (await section.getByRole('button', { name: 'Add channel' }).evaluate((b) => b === document.activeElement)) === true);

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
