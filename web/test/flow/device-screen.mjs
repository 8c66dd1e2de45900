// The device screen and its settings in a real browser against the built
// hub: a device on a network-namespace test host running OpenSSH, added
// through the form, its screen and tabs, its host key tested and accepted,
// settings saved field by field, the screens at a phone's width, a second
// site, and the device's deletion. Steps whose hub area is not served yet say
// so and wait.
//
//   node test/flow/device-screen.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { readFileSync } from 'node:fs';
import { deadlineMs, openBrowser, pageGraphql, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { sshdHost } from './sshd-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: device-screen.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const pairs = (hex) => (hex.match(/../g) ?? []).join(':').toUpperCase();
// The widest the page lays out, at a phone's width: nothing may need
// sideways scrolling.
const phone = { width: 390, height: 800 };
const pageWidth = (page) =>
	page.evaluate(() => {
		const width = document.documentElement.scrollWidth;
		if (width <= window.innerWidth) return width;
		// What sticks out, for the step's detail.
		const out = [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5);
		return `${width} (${out.slice(-3).map((e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`).join(' ')})`;
	});
let hub;
let host;
let browser;
try {
	host = await sshdHost({ user: 'ann', password: 'the device password' });
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;
	await signIn(page, hub);

	await page.goto(`${hub.origin}/devices/not-a-uuid`);
	const notFound = page.getByRole('heading', { name: 'Device not found' });
	await notFound.waitFor({ timeout: deadlineMs });
	step(
		'a device address that is not a UUID shows "Device not found" without asking the hub',
		(await page.getByText('It may have been deleted.').isVisible()) && sent(requests, 'Device').length === 0
	);
	await snap('not-found');

	await page.getByRole('link', { name: 'Devices' }).first().click();
	await page.getByRole('button', { name: 'Add device' }).first().click();
	await page.locator('#device-name-control').fill('web-host');
	await page.locator('#device-host-control').fill(host.address);
	await page.locator('#device-host-control').blur();
	const siteName = page.locator('#device-site\\.name-control');
	await siteName.waitFor({ timeout: deadlineMs });
	step('a host on the test network proposes the site "Local network" 198.51.100.0/24', (await siteName.inputValue()) === 'Local network' && (await page.locator('#device-site\\.subnet-control').inputValue()) === '198.51.100.0/24');
	await page.getByRole('button', { name: 'SSH' }).click();
	await page.getByLabel('Enable SSH').check();
	await page.locator('#device-ssh\\.username-control').fill('ann');
	if (pending.has('TestConnection')) skip('the form tests the new host', 'TestConnection is not served yet');
	else {
		await page.getByRole('button', { name: 'Test connection' }).click();
		await page.getByText('New host key. Check the fingerprint before you trust it.').waitFor({ timeout: deadlineMs });
		step(
			"the form's test shows the new host key as ssh-keygen -l -E sha256 prints it",
			(await page.getByText(`SHA256 ${pairs(host.fingerprint())}`).count()) === 1 &&
				(await page.getByText('Save the device, then test again to accept this key.').count()) === 1
		);
	}
	await snap('add-device');
	// VNC on says at once that it is not encrypted; off again, it says nothing.
	const vncWarning = page.getByText('VNC is not encrypted. Use it only over the VPN; prefer RDP or SSH.', { exact: true });
	await page.getByRole('button', { name: 'VNC' }).click();
	const warnedBefore = await vncWarning.count();
	await page.getByLabel('Enable VNC').check();
	await vncWarning.waitFor({ timeout: deadlineMs });
	await snap('add-device-vnc');
	await page.getByLabel('Enable VNC').uncheck();
	await vncWarning.waitFor({ state: 'detached', timeout: deadlineMs });
	step('the form warns beside VNC while it is on', warnedBefore === 0);
	await page.getByRole('button', { name: 'Save' }).click();
	await page.waitForURL(/\/devices\/[0-9a-f-]{36}$/, { timeout: deadlineMs });
	const heading = page.getByRole('heading', { name: 'web-host', level: 1 });
	await heading.waitFor({ timeout: deadlineMs });
	step('a saved device opens its own screen', await heading.isVisible());
	step(
		'SSH on without an accepted key offers the SSH test as the main action',
		(await page.getByRole('button', { name: 'Test the SSH connection' }).isVisible()) && (await page.getByText('No host key accepted yet').isVisible())
	);
	step('a device without metrics says so in the overview', await page.getByText('Metrics are off. Install the agent or turn on SSH metrics in Settings.').isVisible());

	if (pending.has('DeviceChecks')) skip("the device's checks on its screen", 'DeviceChecks is not served yet');
	else {
		const card = page.locator('article.card', { has: page.getByRole('heading', { name: 'Checks', level: 2 }) });
		await card.locator('dl, p').first().waitFor({ timeout: deadlineMs });
		const counted = (await card.locator('dd').allTextContents()).reduce((sum, n) => sum + Number(n), 0);
		// Until its first check runs the new device is not up, and the header
		// says why; a device already up says nothing. That check runs at a
		// random moment of its first minute and the header follows it live:
		// the header is read, and its way to the checks taken, in one pass of
		// the page.
		await page.waitForFunction(
			() => document.querySelector('.head .badge')?.textContent === 'Up' || document.querySelector('.head .problem') !== null,
			null,
			{ timeout: deadlineMs }
		);
		await snap('overview');
		const header = await page.evaluate(() => {
			const up = document.querySelector('.head .badge')?.textContent === 'Up';
			const problem = document.querySelector('.head .problem');
			const reviews = problem ? [...problem.querySelectorAll('a')].filter((a) => a.textContent === 'Review') : [];
			const said = (problem?.textContent ?? '').trim();
			if (problem) reviews[0]?.click();
			else [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent?.trim() === 'Checks')?.click();
			return { up, said, reviews: reviews.length };
		});
		step(
			'a device that is not up says why in its header, with a link to review its checks',
			header.up ? header.said === '' : /^[A-Z].*[.!?] Review$/.test(header.said) && header.reviews === 1,
			header.said
		);
		await page.waitForURL(/\?tab=checks$/, { timeout: deadlineMs });
		const rows = page.locator('table', { has: page.getByText('Checks on this device') }).locator('tbody tr');
		await rows.first().waitFor({ timeout: deadlineMs });
		step('the Checks tab lists every check the Checks card counts', counted >= 1 && (await rows.count()) === counted, `${counted} counted`);
		await snap('checks');
		await page.getByRole('tab', { name: 'Overview' }).click();
	}

	await page.getByRole('button', { name: 'Test the SSH connection' }).click();
	await page.waitForURL(/\?tab=settings&section=test$/, { timeout: deadlineMs });
	step('the SSH test action opens Settings at the test section', page.url().endsWith('?tab=settings&section=test'));
	if (pending.has('TestConnection')) skip('the SSH test action runs the test', 'TestConnection is not served yet');
	else {
		await page.locator('#settings-test').getByText('New host key. Check the fingerprint before you trust it.').waitFor({ timeout: deadlineMs });
		const ssh = await page.locator('#settings-ssh h3').boundingBox();
		const view = page.viewportSize();
		step(
			'the SSH test action shows the SSH settings and runs the SSH test without another click',
			ssh !== null && view !== null && ssh.y >= 0 && ssh.y < view.height && (await page.locator('#settings-sshPassword-control').isVisible())
		);
	}

	const name = page.locator('#settings-name-control');
	await name.fill('web-host-2');
	await name.press('Enter');
	await page.getByRole('heading', { name: 'web-host-2', level: 1 }).waitFor({ timeout: deadlineMs });
	step('a renamed device saves when Return is pressed and the header follows', true);

	await page.getByLabel('Enable RDP').check();
	await page.locator('#settings-rdp\\.username-control').fill('ann');
	await page.locator('#settings-rdp\\.username-control').blur();
	await page.locator('#settings-rdp\\.username-mark', { hasText: 'Saved' }).waitFor({ timeout: deadlineMs });
	const updatesBefore = sent(requests, 'UpdateDevice').length;
	await page.locator('#settings-rdp\\.port-control').fill('0');
	await page.locator('#settings-rdp\\.port-control').blur();
	await page.getByText('Enter a port from 1 to 65535.').waitFor({ timeout: deadlineMs });
	step(
		'an RDP port of "0" is marked "Not saved" and nothing is sent',
		(await page.locator('#settings-rdp\\.port-mark').textContent()) === 'Not saved' && sent(requests, 'UpdateDevice').length === updatesBefore
	);
	await snap('settings');
	// Once VNC is saved on, the hub reports it unencrypted and the settings say so beside it.
	await page.getByLabel('Enable VNC').check();
	await vncWarning.waitFor({ timeout: deadlineMs });
	await vncWarning.scrollIntoViewIfNeeded();
	await snap('settings-vnc');
	await page.getByLabel('Enable VNC').uncheck();
	await vncWarning.waitFor({ state: 'detached', timeout: deadlineMs });
	step('the settings warn beside VNC while the hub reports it unencrypted', true);

	if (pending.has('TestConnection')) skip('a test of a device that drops packets', 'TestConnection is not served yet');
	else {
		host.dropSsh(true);
		try {
			await page.locator('#settings-test').getByRole('button', { name: 'Test connection' }).click();
			// The hub gives up on the device after its own 10 seconds.
			const own = page.locator('#settings-test').getByText('The device did not finish within 10 seconds.');
			await own.waitFor({ timeout: deadlineMs + 10_000 });
			step(
				"a device that drops the SSH packets gets the hub's sentence about the device, and the shell stays connected",
				(await page.getByText('Not on the network').count()) === 0 && (await page.getByText('The hub did not answer.').count()) === 0
			);
		} finally {
			host.dropSsh(false);
		}
	}

	if (pending.has('TestConnection')) skip('the SSH connection test from Settings', 'TestConnection is not served yet');
	else {
		await page.locator('#settings-test').getByRole('button', { name: 'Test connection' }).click();
		await page.getByText('New host key. Check the fingerprint before you trust it.').waitFor({ timeout: deadlineMs });
		await page.getByRole('button', { name: 'Accept', exact: true }).click();
		await page.getByText('Host key accepted.').waitFor({ timeout: deadlineMs });
		await page.getByRole('tab', { name: 'Overview' }).click();
		await page.getByText(pairs(host.fingerprint())).waitFor({ timeout: deadlineMs });
		step(
			'the key accepted in Settings shows in the overview and SSH becomes the main action',
			await page.getByRole('button', { name: 'SSH to web-host-2' }).isVisible()
		);
		await snap('key-accepted');
	}

	await page.getByRole('tab', { name: 'Sessions' }).click();
	if (pending.has('DeviceSessions')) skip('the session history', 'DeviceSessions is not served yet');
	else {
		await page.getByText('No sessions yet').waitFor({ timeout: deadlineMs });
		step('a new device has no sessions yet', true);
	}

	// The tab bar by keyboard: End and Home choose the last and first tab.
	await page.getByRole('tab', { name: 'Sessions' }).focus();
	await page.keyboard.press('End');
	await page.waitForURL(/[?&]tab=settings/, { timeout: deadlineMs });
	const onSettings = (await page.getByRole('tab', { name: 'Settings' }).getAttribute('aria-selected')) === 'true';
	await page.keyboard.press('Home');
	await page.getByRole('tab', { name: 'Overview', selected: true }).waitFor({ timeout: deadlineMs });
	step('the tab bar takes End and Home, keeping the focus on the chosen tab', onSettings && (await page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Overview');

	await page.getByRole('tab', { name: 'Logs' }).click();
	const logs = page.getByRole('region', { name: 'Logs' });
	await logs.waitFor({ timeout: deadlineMs });
	step('the Logs tab opens the event log on this device', (await logs.getByRole('button', { name: 'Collapse' }).isVisible()) && page.url().endsWith('?tab=logs'));
	await snap('logs');

	if (pending.has('Devices')) skip('the list shows the new device', 'Devices is not served yet');
	else {
		const deviceUrl = page.url();
		await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Devices' }).click();
		const row = page.locator('tr', { has: page.getByRole('link', { name: 'web-host-2' }) });
		await row.waitFor({ timeout: deadlineMs });
		// The ping check first runs at a random moment of its first minute:
		// where the hub can ping the host, the device may be up already, and
		// a live change may move it while this looks. Its status word and the
		// heading above it are read together, in one pass of the page.
		const listed = await row.evaluate((tr) => {
			let heading = tr.previousElementSibling;
			while (heading && !heading.classList.contains('group')) heading = heading.previousElementSibling;
			const th = heading?.querySelector('th');
			const group = th ? [...th.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim() : '';
			return { status: tr.querySelector('.badge')?.textContent?.trim() ?? '', group };
		});
		step(
			'the list shows the new device under its status\'s heading: "Unknown" under "Needs a look" until its first check ran, "Up" under "Up" after',
			(listed.status === 'Unknown' && listed.group === 'Needs a look') || (listed.status === 'Up' && listed.group === 'Up'),
			JSON.stringify(listed)
		);
		await snap('list');
		await page.goto(deviceUrl);
		await page.getByRole('heading', { name: 'web-host-2', level: 1 }).waitFor({ timeout: deadlineMs });
	}

	// The hub runs in this machine's own network namespace: where its group
	// may not open ICMP sockets, the default ping check fails through the
	// hub's fault, which must not count the device as down. A new check
	// first runs within its interval (a minute), so this waits last.
	if (pending.has('DeviceChecks')) skip('a device whose ping check cannot open its ICMP socket is not "Down"', 'DeviceChecks is not served yet');
	else if (readFileSync('/proc/sys/net/ipv4/ping_group_range', 'utf8').trim().split(/\s+/).join(' ') !== '1 0') {
		skip('a device whose ping check cannot open its ICMP socket is not "Down"', 'this machine lets the hub ping');
	} else {
		await page.getByRole('tab', { name: 'Checks' }).click();
		const checksTable = page.locator('table', { has: page.getByText('Checks on this device') });
		// A live heartbeat carries no message: once one came, the page is
		// read again for it.
		await checksTable.locator('tbody tr td:nth-child(4)').filter({ hasNotText: '—' }).waitFor({ timeout: 75_000 });
		await page.reload();
		const ping = checksTable.locator('tbody tr', { hasText: 'the ICMP socket is unavailable' });
		await ping.waitFor({ timeout: deadlineMs });
		const message = (await ping.locator('td').nth(4).textContent()) ?? '';
		step(
			'a device whose ping check cannot open its ICMP socket is not "Down", and the check says how to mend the hub',
			(await ping.getByText('Unknown', { exact: true }).count()) === 1 &&
				(await page.locator('.head .badge').first().textContent()) !== 'Down' &&
				message.includes('sysctl -w net.ipv4.ping_group_range='),
			message
		);
		await snap('icmp-unknown');
	}

	{
		const deviceUrl = page.url();
		await page.setViewportSize(phone);
		const widths = {};
		await page.goto(`${hub.origin}/devices`);
		await page.locator('tr', { has: page.getByRole('link', { name: 'web-host-2' }) }).waitFor({ timeout: deadlineMs });
		widths.list = await pageWidth(page);
		await snap('list-phone');
		await page.goto(deviceUrl);
		await page.getByRole('heading', { name: 'web-host-2', level: 1 }).waitFor({ timeout: deadlineMs });
		widths.device = await pageWidth(page);
		// Every tab in sight, none past the end of its bar.
		const tabBox = await page.getByRole('tab', { name: 'Settings' }).boundingBox();
		step('at 390 px the "Settings" tab lies within the window', tabBox !== null && tabBox.x + tabBox.width <= phone.width, JSON.stringify(tabBox));
		await page.getByRole('tab', { name: 'Settings' }).click();
		await page.locator('#settings-ssh').waitFor({ timeout: deadlineMs });
		widths.settings = await pageWidth(page);
		await snap('device-phone');
		// A device without a metrics source that never had an agent.
		const agent = page.locator('#agent');
		await agent.getByText('Metrics are off.', { exact: true }).waitFor({ timeout: deadlineMs });
		step(
			'the agent panel of a device without metrics says they are off, offers no revoking, and the Agent choice says why it is unavailable',
			(await agent.getByText('Metrics are current.').count()) === 0 &&
				(await agent.getByRole('button', { name: 'Revoke agent' }).count()) === 0 &&
				(await page.locator('#settings-monitoring').getByText('Agent is set when an agent enrols, which needs the hub on https.').count()) === 1 &&
				(await page.locator('#settings-monitoring').getByText('No install command: the hub address is not a plain https origin.').count()) === 1
		);
		step(
			'at 390 px the device list, the device page and its settings need no sideways scrolling',
			Object.values(widths).every((w) => typeof w === 'number' && w <= phone.width),
			JSON.stringify(widths)
		);
		await page.setViewportSize({ width: 1280, height: 860 });
	}

	await page.getByRole('tab', { name: 'Settings' }).click();
	await page.getByRole('button', { name: 'Delete device' }).click();
	const dialog = page.getByRole('alertdialog', { name: 'Delete web-host-2?' });
	await dialog.waitFor({ timeout: deadlineMs });
	await snap('delete');
	await dialog.getByRole('button', { name: 'Delete web-host-2' }).click();
	await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
	step('deleting the device returns to the device list', true);

	// With a site there already, the form still makes a new one.
	await page.getByRole('button', { name: 'Add device' }).first().click();
	const siteChoice = page.locator('#device-siteId-control');
	await siteChoice.selectOption({ label: 'New site' });
	await page.locator('#device-name-control').fill('lab-host');
	await page.locator('#device-host-control').fill('198.51.100.253');
	await page.locator('#device-site\\.name-control').fill('Lab');
	await page.locator('#device-site\\.subnet-control').fill('10.20.0.0/24');
	await page.getByRole('button', { name: 'Save' }).click();
	await page.getByRole('heading', { name: 'lab-host', level: 1 }).waitFor({ timeout: deadlineMs });
	await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Devices' }).click();
	await page.getByRole('button', { name: 'Add device' }).first().click();
	await page.locator('#device-siteId-control').waitFor({ timeout: deadlineMs });
	const offered = await page.locator('#device-siteId-control option').allTextContents();
	step(
		'a second site is made from the device form, and the form offers both',
		JSON.stringify(offered) === JSON.stringify(['Lab (10.20.0.0/24)', 'Local network (198.51.100.0/24)', 'New site']),
		offered.join(', ')
	);
	await snap('second-site');
	await page.getByRole('button', { name: 'Cancel' }).click();

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));

	// A hub restart under the device screen: what changed while it was down
	// is read once the live socket is back. The hub takes the statuses it
	// finds at its start as known, without telling anyone.
	const listed = await pageGraphql(page, '{ devices(first: 10) { edges { node { id name } } } }');
	const lab = listed.devices.edges.find((e) => e.node.name === 'lab-host').node.id;
	const { createCheck: beat } = await pageGraphql(page, 'mutation Check($input: CreateCheckInput!) { createCheck(input: $input) { id } }', {
		input: { deviceId: lab, name: 'Backup job', config: { push: true }, intervalSeconds: 86400, retries: 0 }
	});
	// Its ping check is paused, so that the push check alone makes its status.
	hub.sql(`update checks.checks set paused = (id <> '${beat.id}'), status = 'up' where device_id = '${lab}'`);
	await page.goto(`${hub.origin}/devices/${lab}`);
	const header = page.locator('header.head');
	await header.getByText('Up', { exact: true }).waitFor({ timeout: deadlineMs });
	await hub.restart(async () => hub.sql(`update checks.checks set status = 'down', failures = 1 where id = '${beat.id}'`));
	const followed = await until('the header to say Down', async () => (await header.getByText('Down', { exact: true }).count()) === 1, 45_000).then(
		() => true,
		() => false
	);
	step('after a hub restart the device header follows the status the page missed', followed);
	await snap('after-restart');
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	await hub?.stop();
	await host?.close();
}
process.exit(finish());
