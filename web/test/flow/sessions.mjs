// SSH sessions in a real browser: the built hub, a throwaway database, and
// OpenSSH with sftp on a network-namespace test host whose user's shell
// prints "$ ". The key is accepted in Settings, a terminal tab runs a
// command, files move both ways, and sessions end every way they can.
//
//   node test/flow/sessions.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deadlineMs, leaveWithSessionOpen, openBrowser, overflowing, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';
import { sshdHost } from './sshd-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: sessions.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const needed = ['TestConnection', 'StartSession', 'EndSession', 'LiveSessions', 'LiveSessionChanged', 'OpenFiles'];
const waiting = needed.filter((name) => pending.has(name));
if (waiting.length > 0) {
	skip('terminal, files and live sessions in the browser', `${waiting.join(', ')} not served yet`);
	process.exit(finish());
}

// The page's socket, back from its retries after a restart of the hub,
// reads the list again within a few seconds.
const liveCountMs = 20_000;
const pairs = (hex) => (hex.match(/../g) ?? []).join(':').toUpperCase();
const password = 'the device password';
let hub;
let host;
let browser;
try {
	host = await sshdHost({ user: 'ann', password });
	const planted = Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 7) % 256));
	writeFileSync(join(host.home, 'planted.bin'), planted);
	// Markup in a name must show as text; a "/" cannot be in a file name.
	const markup = '<img src=x onerror=alert(1)><b>x';
	writeFileSync(join(host.home, markup), 'x');
	execFileSync('chown', [host.owner, join(host.home, 'planted.bin'), join(host.home, markup)]);

	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots, { backForwardCache: true, hubOnly: true });
	browser = opened.browser;
	const { page, problems, snap } = opened;
	await signIn(page, hub);

	// The device, its password and its key, through the form and Settings.
	await page.getByRole('button', { name: 'Add device' }).first().click();
	await page.locator('#device-name-control').fill('shell-host');
	await page.locator('#device-host-control').fill(host.address);
	// Straight from the host into the site's name: the suggestion that the
	// host's blur makes must not land in the field being typed in.
	const siteName = page.locator('#device-site\\.name-control');
	await siteName.click();
	await page.keyboard.type('Lab');
	step(
		'a site name typed right after the host keeps what was typed, and the subnet follows the host',
		(await siteName.inputValue()) === 'Lab' && (await page.locator('#device-site\\.subnet-control').inputValue()) === '198.51.100.0/24',
		await siteName.inputValue()
	);
	await page.getByRole('button', { name: 'SSH' }).click();
	await page.getByLabel('Enable SSH').check();
	await page.locator('#device-ssh\\.username-control').fill('ann');
	await page.locator('#device-sshPassword-control').fill(password);
	await page.getByRole('button', { name: 'Test connection' }).click();
	await page.getByText('New host key. Check the fingerprint before you trust it.').waitFor({ timeout: deadlineMs });
	step(
		'a test before saving shows the new host key as ssh-keygen prints it, to accept once saved',
		(await page.getByText(`SHA256 ${pairs(host.fingerprint())}`).count()) === 1 &&
			(await page.getByText('Save the device, then test again to accept this key.').count()) === 1
	);
	await snap('form-test');
	await page.getByRole('button', { name: 'Save' }).click();
	await page.getByRole('heading', { name: 'shell-host', level: 1 }).waitFor({ timeout: deadlineMs });
	await page.getByRole('button', { name: 'Test the SSH connection' }).click();
	await page.locator('#settings-test').getByRole('button', { name: 'Test connection' }).click();
	const newKey = page.getByText('New host key. Check the fingerprint before you trust it.');
	await newKey.waitFor({ timeout: deadlineMs });
	step('the test shows the new host key with the fingerprint ssh-keygen prints', (await page.getByText(`SHA256 ${pairs(host.fingerprint())}`).count()) === 1);
	await page.getByRole('button', { name: 'Accept', exact: true }).click();
	await page.getByText('Host key accepted.').waitFor({ timeout: deadlineMs });
	await snap('key-accepted');

	// A terminal tab.
	await page.getByRole('button', { name: 'SSH to shell-host' }).click();
	const tab = page.getByRole('tab', { name: /shell-host/ });
	await tab.waitFor({ timeout: deadlineMs });
	const screen = page.locator('.xterm-rows').first();
	await screen.getByText('$').first().waitFor({ timeout: deadlineMs });
	// xterm's screen layer takes the pointer above the rows.
	await page.locator('.xterm-screen').first().click();
	step('"SSH to shell-host" opens a terminal tab with the shell prompt', await tab.isVisible());
	await page.keyboard.type('echo pelko-$((6*7))\n');
	await screen.getByText('pelko-42').waitFor({ timeout: deadlineMs });
	step('a command runs on the device: echo pelko-$((6*7)) shows pelko-42', true);
	await snap('terminal');

	const live = page.getByRole('button', { name: /Live sessions/ });
	await live.locator('.count', { hasText: '1' }).waitFor({ timeout: deadlineMs });
	step('"Live sessions" counts the session', true);

	// Files both ways.
	await page.getByRole('button', { name: 'Files' }).click();
	const files = page.getByRole('region', { name: 'Files on the device' });
	await files.getByText('planted.bin').waitFor({ timeout: deadlineMs });
	step('a file named with markup is listed as text', (await files.getByText(markup, { exact: true }).count()) === 1);
	const [download] = await Promise.all([page.waitForEvent('download'), files.getByRole('button', { name: 'Download planted.bin' }).click()]);
	const saved = readFileSync(await download.path());
	step('the download holds the planted bytes', saved.equals(planted));
	const upload = join(shots, 'upload.bin');
	writeFileSync(upload, Buffer.from('uploaded through the hub\n'));
	const chooser = page.waitForEvent('filechooser');
	await files.getByRole('button', { name: 'Upload file' }).click();
	await (await chooser).setFiles(upload);
	await files.getByText('Uploaded.').waitFor({ timeout: deadlineMs });
	let same = true;
	try {
		execFileSync('cmp', [upload, join(host.home, 'upload.bin')]);
	} catch {
		same = false;
	}
	step('an upload lands on the host byte for byte', same);
	const again = page.waitForEvent('filechooser');
	await files.getByRole('button', { name: 'Upload file' }).click();
	await (await again).setFiles(upload);
	await files.getByText('A file with this name exists. Pelko never replaces a file.').waitFor({ timeout: deadlineMs });
	step('the same upload again is refused: Pelko never replaces a file', true);
	// Two files dropped on the panel: the first goes, and the status names the other.
	// A drop is no click, which waits until the panel is free: the list read
	// again after the refusal above must have ended, as a person sees by the
	// buttons coming back (a drop meanwhile is told to wait).
	await files.getByRole('button', { name: 'Upload file', disabled: false }).waitFor({ timeout: deadlineMs });
	const pair = await page.evaluateHandle(() => {
		const transfer = new DataTransfer();
		transfer.items.add(new File(['dropped first\n'], 'dropped-a.txt'));
		transfer.items.add(new File(['dropped second\n'], 'dropped-b.txt'));
		return transfer;
	});
	await files.dispatchEvent('drop', { dataTransfer: pair });
	await files.getByText('Uploaded. One file at a time: dropped-b.txt was not uploaded.', { exact: true }).waitFor({ timeout: deadlineMs });
	step(
		'of two files dropped the first is uploaded and the status names the second, which is not',
		existsSync(join(host.home, 'dropped-a.txt')) && !existsSync(join(host.home, 'dropped-b.txt'))
	);
	await snap('files');
	await page.setViewportSize({ width: 390, height: 800 });
	await files.getByText('planted.bin').waitFor({ timeout: deadlineMs });
	// The navigation narrows to its icons in a width transition of its own,
	// and until that ends it pushes the page wider (a terminal button ended
	// at 395 px, 416 px and 439 px, measured at once): the width counts once
	// it has settled.
	const pageWidth = () => page.evaluate(() => document.documentElement.scrollWidth);
	await until('the page at its new width', async () => (await pageWidth()) <= 390, 5_000).catch(() => {});
	const named = await files.getByText('planted.bin').boundingBox();
	const wide = await pageWidth();
	const past = wide > 390 ? `, past the edge: ${(await overflowing(page)).join(', ')}` : '';
	step(
		'at 390 px the file panel needs no sideways scrolling and a file name keeps to its line',
		wide <= 390 && named !== null && named.height < 2 * 16,
		`page ${wide} px, name ${named?.width}x${named?.height}${past}`
	);
	await snap('files-phone');
	// The navigation shrinks to its icons; the live count stays within it
	// once the width transition has ended.
	const mainNav = page.getByRole('navigation', { name: 'Main' });
	await until('the navigation at its narrow width', async () => (await mainNav.evaluate((nav) => nav.getAnimations({ subtree: true }).length)) === 0, 5_000).catch(() => {});
	const countBox = await live.locator('.count').boundingBox();
	const navBox = await mainNav.boundingBox();
	step(
		'at 390 px the live-sessions count lies inside the navigation bar',
		countBox !== null && navBox !== null && countBox.x >= navBox.x && countBox.x + countBox.width <= navBox.x + navBox.width + 0.5,
		`count ${countBox?.x}+${countBox?.width}, bar ${navBox?.x}+${navBox?.width}`
	);
	await page.setViewportSize({ width: 1280, height: 860 });
	await files.getByRole('button', { name: 'Close files' }).click();

	// Downloads turned off in Settings, seen from a fresh file panel. The
	// pages come back on another route and return by history, so the tab
	// and its session stay.
	const deviceUrl = page.url();
	await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Devices' }).click();
	await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
	await page.goBack();
	await page.waitForURL(deviceUrl, { timeout: deadlineMs });
	await page.getByRole('tab', { name: 'Settings' }).click();
	await page.getByLabel('Allow download').uncheck();
	await page.locator('#settings-transfer\\.download-mark', { hasText: 'Saved' }).waitFor({ timeout: deadlineMs });
	await page.getByRole('tab', { name: /shell-host/ }).click();
	await page.getByRole('button', { name: 'Files' }).click();
	await files.getByRole('button', { name: 'Download planted.bin' }).click();
	await files.getByText('Downloads are off for this device.').waitFor({ timeout: deadlineMs });
	step('with downloads off the panel reads "Downloads are off for this device."', true);
	await files.getByRole('button', { name: 'Close files' }).click();

	// The session ends from the device, and from Live sessions.
	await page.locator('.xterm-helper-textarea').first().focus();
	await page.keyboard.type('exit\n');
	await page.getByText('The device closed the session.').waitFor({ timeout: deadlineMs });
	step('exit reads "The device closed the session."', true);
	// Reconnect takes the keyboard from the terminal and lies above its
	// layers: a real click at its middle reaches it.
	const reconnect = page.locator('.ended').getByRole('button', { name: 'Reconnect' });
	const box = await reconnect.boundingBox();
	const reached = box
		? await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.ended button')?.textContent?.trim() ?? document.elementFromPoint(x, y)?.className ?? '', {
				x: box.x + box.width / 2,
				y: box.y + box.height / 2
			})
		: '';
	const focused = await page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
	step('after exit Reconnect has the focus and is what a click at its middle reaches', reached === 'Reconnect' && focused === 'Reconnect', `reached ${reached}, focus on ${focused}`);
	if (box) await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
	await screen.getByText('$').first().waitFor({ timeout: deadlineMs });
	step('a real click on Reconnect opens a new shell', true);
	await live.click();
	await page.getByRole('button', { name: 'Stop session on shell-host' }).click();
	await page.getByText('You ended the session.').waitFor({ timeout: deadlineMs });
	step('Stop in "Live sessions" reads "You ended the session."', true);
	await page.keyboard.press('Escape');

	// A new host key on the device.
	const oldKey = host.openSshFingerprint();
	await host.replaceKey();
	await page.getByRole('button', { name: 'Reconnect' }).click();
	await page.getByText("The device's host key changed. Not connected.").waitFor({ timeout: deadlineMs });
	const review = page.getByRole('alertdialog', { name: 'Host key of shell-host changed' });
	await review.waitFor({ timeout: deadlineMs });
	step('Reconnect after the key changed says so and opens the review', true);
	await review.getByRole('button', { name: 'Review new key' }).click();
	await review.getByText(pairs(host.fingerprint())).waitFor({ timeout: deadlineMs });
	step("the review shows the device's new fingerprint", true);
	step(
		'the review shows the new and the accepted key as ssh-keygen -l -E sha256 prints them',
		(await review.getByText(host.openSshFingerprint(), { exact: true }).count()) === 1 && (await review.getByText(oldKey, { exact: true }).count()) === 1 && oldKey !== host.openSshFingerprint(),
		`${oldKey} then ${host.openSshFingerprint()}`
	);
	await review.getByRole('button', { name: 'Accept new key' }).click();
	await review.getByRole('button', { name: 'Yes, accept' }).click();
	await review.getByText('New key accepted. Reconnect to open the session.').waitFor({ timeout: deadlineMs });
	const afterAccept = await review.innerText();
	step(
		'accepting ends in "New key accepted. Reconnect to open the session." and no longer says the device sent a different key and is not connected',
		!afterAccept.includes('sent a different SSH host key') && !afterAccept.includes('Not connected.') && !afterAccept.includes('Until then, the old key stays.'),
		afterAccept
	);
	await snap('key-changed');

	// The device's history holds each of these sessions with how it ended.
	await page.goto(`${hub.origin}${new URL(deviceUrl).pathname}?tab=sessions`);
	const history = page.locator('table', { has: page.getByText('Sessions on this device, newest first') });
	await history.waitFor({ timeout: deadlineMs });
	const reasons = await history.locator('tbody tr td:last-child').allTextContents();
	step(
		"the device's Sessions tab lists the sessions newest first with how each ended",
		JSON.stringify(reasons) === JSON.stringify(['Host key changed', 'Closed by the operator', 'Closed by the device']),
		reasons.join(', ')
	);
	await snap('history');

	// A session's duration counts while it runs: a second page, whose clock
	// the flow moves, shows the device before a session starts on the first
	// page, then the session's row on its Sessions tab.
	const timed = await opened.context.newPage();
	await timed.clock.install();
	await timed.goto(deviceUrl);
	await timed.getByRole('heading', { name: 'shell-host', level: 1 }).waitFor({ timeout: deadlineMs });
	await page.getByRole('button', { name: 'SSH to shell-host' }).click();
	await screen.getByText('$').first().waitFor({ timeout: deadlineMs });
	await timed.getByRole('tab', { name: 'Sessions' }).click();
	const liveRow = timed.locator('tbody tr', { hasText: 'Live' }).first();
	await liveRow.waitFor({ timeout: deadlineMs });
	await timed.clock.runFor(2_000);
	const lasted = (await liveRow.locator('td').nth(2).textContent()) ?? '';
	step("a live session's duration counts on as the page's clock moves", /^[1-9][0-9]* s$|min/.test(lasted), lasted);
	await snap('live-duration');
	await timed.close();

	// Leaving the page for another address, with the terminal and its files
	// open: the hub hears the operator end the session, not a client gone
	// quiet (a page kept in the back-forward cache keeps its sockets open
	// and silent).
	await page.getByRole('button', { name: 'Files' }).click();
	await files.getByText('planted.bin').waitFor({ timeout: deadlineMs });
	const reader = await opened.context.newPage();
	await reader.goto(deviceUrl);
	await reader.getByRole('heading', { name: 'shell-host', level: 1 }).waitFor({ timeout: deadlineMs });
	const deviceId = new URL(deviceUrl).pathname.split('/').at(-1);
	const left = await leaveWithSessionOpen(page, reader, hub, { deviceId, deviceName: 'shell-host', kind: 'SSH' });
	step(
		'leaving the page for another address ends its open terminal as the operator\'s end, and the event says so',
		left.before?.endedAt === null && left.after?.endReason === 'OPERATOR' && left.event?.message === 'The operator closed the SSH session.',
		`${JSON.stringify(left.after)}; event: ${left.event?.message}`
	);
	await reader.close();

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));

	// The count across a restart of the hub (last: the page's socket logs
	// its failed tries): marked while the hub is down, and a session started
	// right after the start, before the page's socket is back, is counted.
	const counting = await opened.context.newPage();
	await counting.goto(`${hub.origin}/devices`);
	const count = counting.getByRole('button', { name: /Live sessions/ }).locator('.count');
	const reads = async () => `${(await count.textContent())?.trim()}${(await count.getAttribute('class'))?.includes('stale') ? ' (marked)' : ''}`;
	await until('the count at 0', async () => (await reads()) === '0');
	await hub.restart(() => until('the count marked', async () => (await reads()) === '0 (marked)'));
	const restarted = await pageGraphql(counting, 'mutation($input: StartSessionInput!) { startSession(input: $input) { sessionId } }', {
		input: { deviceId, protocol: 'SSH', display: { widthPx: 800, heightPx: 600 } }
	});
	const countedAgain = await until('the count at 1', async () => (await reads()) === '1', liveCountMs).then(
		() => true,
		() => false
	);
	step('a session started right after the hub started again is counted once the page is back, marked while the hub was down', countedAgain, await reads());
	await pageGraphql(counting, 'mutation($id: ID!) { endSession(id: $id) { id } }', { id: restarted.startSession.sessionId });
	await until('the count at 0 again', async () => (await reads()) === '0');
	await counting.close();
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	await hub?.stop();
	await host?.close();
}
process.exit(finish());
