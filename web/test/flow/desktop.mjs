// Remote desktops in a real browser: the built hub and gateway, a throwaway
// database, and Xvnc on a network-namespace test host. A VNC tab asks for
// the password the hub does not hold, refuses a wrong one, saves the right
// one, shows the desktop's colour, passes typing and the clipboard both
// ways under the device's switches, and ends from "Live sessions".
//
//   node test/flow/desktop.mjs HUB_BINARY GATEWAY_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { deadlineMs, openBrowser, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';
import { startGateway } from './gateway-process.mjs';
import { vncHost } from './vnc-host.mjs';

const [hubBinary, gatewayBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !gatewayBinary || !webRoot || !shots) {
	console.error('usage: desktop.mjs HUB_BINARY GATEWAY_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const needed = ['StartSession', 'EndSession', 'LiveSessions', 'SetVncCredential'];
const waiting = needed.filter((name) => pending.has(name));
if (waiting.length > 0) {
	skip('remote desktops in the browser', `${waiting.join(', ')} not served yet`);
	process.exit(finish());
}

const password = 'desk-pw';
let hub;
let gateway;
let host;
let browser;
let shoot = async () => {};
try {
	host = await vncHost({ password });
	host.x("xsetroot -solid '#2a7f62'");
	const typed = join(host.dir, 'typed');
	// A terminal in the top left corner, where the pointer is taken to give
	// it the keyboard (the desktop has no window manager).
	host.start(`exec xterm -geometry 60x10+0+0 -e sh -c 'read line; printf "%s" "$line" > ${typed}; sleep 600'`);

	gateway = await startGateway(gatewayBinary);
	hub = await startHub(hubBinary, webRoot, { PELKO_GATEWAY: gateway.address });
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, snap } = opened;
	shoot = () => snap('failure');
	await signIn(page, hub);

	const { createSite } = await pageGraphql(page, 'mutation Site($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', {
		name: 'Lab',
		subnet: '198.51.100.0/24'
	});
	const { createDevice } = await pageGraphql(page, 'mutation Device($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'desk', host: host.address, addDefaultCheck: false, vnc: { enabled: true, port: 5900 } }
	});
	const deviceId = createDevice.id;
	await page.goto(`${hub.origin}/devices`);

	const display = page.getByRole('application', { name: 'Remote display of desk' });
	const endedText = (text) => page.getByRole('status').getByText(text);
	const open = async () => {
		await page.getByRole('button', { name: 'VNC to desk' }).click();
		await page.getByRole('tab', { name: /desk/ }).waitFor({ timeout: deadlineMs });
	};
	const signInWith = async (value, save) => {
		const dialog = page.getByRole('dialog', { name: 'Sign in to desk' });
		await dialog.waitFor({ timeout: deadlineMs });
		await dialog.getByLabel('Password', { exact: true }).fill(value);
		if (save) await dialog.getByLabel('Save password').check();
		await dialog.getByRole('button', { name: 'Sign in' }).click();
		await dialog.waitFor({ state: 'hidden', timeout: deadlineMs });
	};
	// The colour of the remote display's default layer at a point.
	const pixel = (x, y) =>
		display.evaluate(
			(element, [px, py]) => {
				const canvas = element.querySelector('canvas');
				if (!canvas) return null;
				const [r, g, b] = canvas.getContext('2d').getImageData(px, py, 1, 1).data;
				return `#${[r, g, b].map((n) => n.toString(16).padStart(2, '0')).join('')}`;
			},
			[x, y]
		);

	// No password stored: the gateway asks, through the hub, and a wrong
	// one is refused.
	await open();
	await page.getByRole('dialog', { name: 'Sign in to desk' }).waitFor({ timeout: deadlineMs });
	step('a device without a stored password asks "Sign in to desk"', true);
	await snap('sign-in');
	await signInWith('not-the-password', false);
	await endedText('The device refused the sign-in, or no credential is stored.').waitFor({ timeout: deadlineMs });
	step('a wrong password reads "The device refused the sign-in, or no credential is stored."', true);
	await snap('refused');

	// The right one, saved.
	await page.getByRole('button', { name: 'Reconnect' }).click();
	await signInWith(password, true);
	await until('the desktop', async () => (await pixel(700, 500)) === '#2a7f62');
	step("the display shows the desktop's colour set with xsetroot", true);
	await snap('desktop');

	// Typing reaches the terminal under the pointer.
	await display.click({ position: { x: 40, y: 40 } });
	await page.keyboard.type('typed-in-pelko\n');
	await until('the typed line', () => {
		try {
			return readFileSync(typed, 'utf8') === 'typed-in-pelko';
		} catch {
			return false;
		}
	});
	step('typing reaches an xterm on the device', true);

	// Paste: the page's clipboard goes to the device's.
	const onDevice = () => {
		try {
			return host.x('xclip -o -selection clipboard');
		} catch {
			return '';
		}
	};
	const pasteText = (text) =>
		display.evaluate((element, value) => {
			const data = new DataTransfer();
			data.setData('text/plain', value);
			element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
		}, text);
	await pasteText('pasted-from-pelko');
	await until('the device clipboard', () => onDevice() === 'pasted-from-pelko');
	step('a paste reaches the device clipboard (xclip -o)', true);

	// Copy: the device's clipboard lands in the page's.
	host.x("printf '%s' copied-on-device | xclip -selection clipboard >/dev/null 2>&1 &");
	await until('the page clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText().catch(() => ''))) === 'copied-on-device');
	step("the device's copy lands in the page's clipboard", true);
	await snap('clipboard');

	// The saved password: a second session asks nothing. Paste is off now.
	hub.sql(`update devices.devices set transfer_paste = false where id = '${deviceId}'`);
	await page.getByRole('button', { name: /Close desk VNC session/ }).click();
	await open();
	await until('the desktop again', async () => (await pixel(700, 500)) === '#2a7f62');
	step('with the password saved, a second session asks nothing', (await page.getByRole('dialog', { name: 'Sign in to desk' }).count()) === 0);
	await pasteText('not-sent');
	await page.getByText('Paste to the device is off. Nothing sent.').waitFor({ timeout: deadlineMs });
	step('with paste off, a paste reads "Paste to the device is off. Nothing sent."', onDevice() !== 'not-sent');
	await snap('paste-off');

	// Ended from "Live sessions".
	await page.getByRole('button', { name: /Live sessions/ }).click();
	await page.getByRole('button', { name: 'Stop session on desk' }).click();
	await endedText('You ended the session.').waitFor({ timeout: deadlineMs });
	step('Stop in "Live sessions" reads "You ended the session."', true);
	await snap('stopped');

	skip('RDP through xrdp in the browser', 'the gateway does not serve RDP yet');
	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	await shoot().catch(() => {});
	step('the flow ran to its end', false, String(error?.stack ?? error));
} finally {
	await browser?.close();
	await hub?.stop();
	await gateway?.stop();
	await host?.close();
}
process.exit(finish());
