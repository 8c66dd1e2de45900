// Remote desktops in a real browser: the built hub and gateway, a throwaway
// database, and Xvnc and xrdp on network-namespace test hosts. A VNC tab
// asks for the password the hub does not hold, refuses a wrong one, saves
// the right one, shows the desktop's colour, passes typing and the
// clipboard both ways under the device's switches, and ends from "Live
// sessions". An RDP tab follows its pane's size on the device's screen,
// and a renewed certificate is refused, reviewed and accepted.
//
//   node test/flow/desktop.mjs HUB_BINARY GATEWAY_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { deadlineMs, leaveWithSessionOpen, openBrowser, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';
import { startGateway } from './gateway-process.mjs';
import { rdpHost } from './rdp-host.mjs';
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
const rdpPassword = 'rdp-Pw-1';
let hub;
let gateway;
let host;
let rdp;
let browser;
let shoot = async () => {};
try {
	host = await vncHost({ password });
	host.x("xsetroot -solid '#2a7f62'");
	const typed = join(host.dir, 'typed');
	// A terminal in the top left corner, where the pointer is taken to give
	// it the keyboard (the desktop has no window manager).
	host.start(`exec xterm -geometry 60x10+0+0 -e sh -c 'read line; printf "%s" "$line" > ${typed}; sleep 600'`);
	// Both hosts are up before the browser starts (their links settling
	// would read as a network change to it).
	rdp = await rdpHost({ password: rdpPassword });
	rdp.x("xsetroot -solid '#7f2a4c'");

	gateway = await startGateway(gatewayBinary);
	hub = await startHub(hubBinary, webRoot, {
		PELKO_GATEWAY: gateway.address,
		PELKO_GATEWAY_SECRET_FILE: gateway.secretFile
	});
	const opened = await openBrowser(hub, shots, { backForwardCache: true });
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

	// RDP through xrdp, the password stored and the certificate the device
	// presents accepted beforehand.
	await page.getByRole('button', { name: /Close desk VNC session/ }).click();
	const { createDevice: studio } = await pageGraphql(page, 'mutation Device($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'studio', host: rdp.address, addDefaultCheck: false, rdp: { enabled: true, port: 3389, username: 'pelko', security: 'TLS' } }
	});
	await pageGraphql(page, 'mutation Password($d: ID!, $c: PasswordCredentialInput!) { setRdpCredential(deviceId: $d, credential: $c) { credentialStored } }', {
		d: studio.id,
		c: { password: rdpPassword }
	});
	const accept = async () => {
		const { testConnection } = await pageGraphql(page, 'mutation Test($i: ConnectionTestInput!) { testConnection(input: $i) { serverCertificate { fingerprintSha256 } } }', {
			i: { deviceId: studio.id, protocol: 'RDP' }
		});
		await pageGraphql(page, 'mutation Accept($d: ID!, $f: String!) { acceptServerCertificate(deviceId: $d, fingerprintSha256: $f) { fingerprintSha256 } }', {
			d: studio.id,
			f: testConnection.serverCertificate.fingerprintSha256
		});
	};
	await accept();
	await page.goto(`${hub.origin}/devices`);
	const studioDisplay = page.getByRole('application', { name: 'Remote display of studio' });
	const studioPixel = (x, y) =>
		studioDisplay.evaluate(
			(element, [px, py]) => {
				const canvas = element.querySelector('canvas');
				if (!canvas) return null;
				const [r, g, b] = canvas.getContext('2d').getImageData(px, py, 1, 1).data;
				return `#${[r, g, b].map((n) => n.toString(16).padStart(2, '0')).join('')}`;
			},
			[x, y]
		);
	const openStudio = async () => {
		await page.getByRole('button', { name: 'RDP to studio' }).click();
		await page.getByRole('tab', { name: /studio/ }).waitFor({ timeout: deadlineMs });
	};
	await openStudio();
	await until('the RDP desktop', async () => (await studioPixel(300, 300)) === '#7f2a4c');
	step("an RDP tab shows the device's desktop", true);
	await snap('rdp-desktop');

	// The pane's size in device pixels, as the gateway asks the device for
	// it (the width even).
	const paneSize = async () => {
		const [w, h] = await studioDisplay.evaluate((element) => {
			const box = element.getBoundingClientRect();
			return [Math.round(box.width * devicePixelRatio), Math.round(box.height * devicePixelRatio)];
		});
		return `${w - (w % 2)}x${h}`;
	};
	const before = rdp.screenSize();
	await page.setViewportSize({ width: 1100, height: 720 });
	const wanted = await paneSize();
	let seen = before;
	await until('the device screen to take the pane size', () => (seen = rdp.screenSize()) === wanted).catch(() => {});
	step("a pane resize changes the device's screen size (xdpyinfo)", seen === wanted && seen !== before, `${before} → ${seen}, pane ${wanted}`);
	// The display then shows the device's whole screen, at its new size.
	const shownSize = () =>
		studioDisplay.evaluate((element) => {
			const box = element.firstElementChild?.getBoundingClientRect();
			return box ? `${Math.round(box.width * devicePixelRatio)}x${Math.round(box.height * devicePixelRatio)}` : '';
		});
	let shown = '';
	await until('the display at the new size', async () => (shown = await shownSize()) === wanted).catch(() => {});
	step("the display takes the device's new size", shown === wanted, shown);
	await until('the desktop at its new size', async () => (await studioPixel(300, 300)) === '#7f2a4c');
	await snap('rdp-resized');

	// A renewed certificate: nothing reaches the device, and the review
	// shows the one it presents now.
	await page.getByRole('button', { name: /Close studio RDP session/ }).click();
	await rdp.renewCertificate();
	await openStudio();
	await endedText("The device's RDP certificate changed. Not connected.").waitFor({ timeout: deadlineMs });
	step('a renewed certificate reads "The device\'s RDP certificate changed. Not connected."', true);
	await snap('rdp-certificate-changed');
	await page.getByRole('button', { name: 'Check certificate' }).click();
	const review = page.getByRole('alertdialog', { name: 'Certificate of studio changed' });
	await review.getByRole('button', { name: 'Accept new certificate' }).waitFor({ timeout: deadlineMs });
	const presented = rdp.fingerprint();
	step('"Check certificate" shows the fingerprint openssl gives for the new certificate', (await review.getByText(presented, { exact: true }).count()) === 1, presented);
	await snap('rdp-certificate-review');
	await review.getByRole('button', { name: 'Accept new certificate' }).click();
	await review.waitFor({ state: 'hidden', timeout: deadlineMs }).catch(() => {});
	await until('the desktop after the accepted certificate', async () => (await studioPixel(300, 300)) === '#7f2a4c');
	step('accepting the new certificate reconnects', true);
	await snap('rdp-reconnected');

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));

	// Network Level Authentication asked of a device that offers TLS alone:
	// the sign-in does not finish, and the tab says that, not that the hub
	// lost the device.
	await page.getByRole('button', { name: /Close studio RDP session/ }).click();
	await pageGraphql(page, 'mutation Update($id: ID!, $input: UpdateDeviceInput!) { updateDevice(id: $id, input: $input) { id } }', {
		id: studio.id,
		input: { rdp: { enabled: true, port: 3389, username: 'pelko', security: 'NLA' } }
	});
	await openStudio();
	const refusedText = 'The device refused the sign-in, or no credential is stored.';
	const ended = await endedText(refusedText).waitFor({ timeout: 30_000 }).then(
		() => true,
		() => false
	);
	const gatewaySaid = gateway.lines().split('\n').filter((l) => l.includes('session ended')).pop() ?? '';
	step(`an RDP device whose security setting the device does not offer reads "${refusedText}"`, ended, `${await page.getByRole('status').allTextContents().then((t) => t.join(' | '))}; ${gatewaySaid}`);
	await snap('rdp-sign-in-unfinished');

	// Leaving the page for another address with a remote desktop open: the
	// hub hears the operator end the session, not a client gone quiet (a page
	// kept in the back-forward cache keeps its sockets open and silent).
	await page.getByRole('button', { name: /Close studio RDP session/ }).click();
	await open();
	await until('the desktop before leaving', async () => (await pixel(700, 500)) === '#2a7f62');
	const reader = await opened.context.newPage();
	await reader.goto(`${hub.origin}/devices`);
	const left = await leaveWithSessionOpen(page, reader, hub, { deviceId, deviceName: 'desk', kind: 'VNC' });
	step(
		"leaving the page for another address ends its open remote desktop as the operator's end, and the event says so",
		left.before?.endedAt === null && left.after?.endReason === 'OPERATOR' && left.event?.message === 'The operator closed the VNC session.',
		`${JSON.stringify(left.after)}; event: ${left.event?.message}`
	);
	await reader.close();
} catch (error) {
	await shoot().catch(() => {});
	step('the flow ran to its end', false, String(error?.stack ?? error));
} finally {
	await browser?.close();
	await hub?.stop();
	await gateway?.stop();
	await host?.close();
	await rdp?.close();
}
process.exit(finish());
