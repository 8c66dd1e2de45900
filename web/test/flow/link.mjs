// The devices on the link in a real browser against the built hub beside a
// link agent, the page standing in for the desktop's web view (the only
// client a hub with a link serves): a device permitted through
// `pelko-link ctl` listed in Settings, an invite made and shown once with its
// audit row and no copy kept, the device revoked after its confirmation
// (a slow read of the list from before it does not bring it back),
// another that joins while the section is open, and the section list's
// entry for it, which leads there and is lit while it is at the top.
//
//   node test/flow/link.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR LINK_BINARY RELAY_BINARY
//
// Needs the environment of scripts/test-db.
import { join } from 'node:path';
import { deadlineMs, named, openBrowser, pending, sent, startHub, steps, until } from './harness.mjs';
import { desktopProxy, desktopToken } from './desktop-origin.mjs';
import { startAgent } from './link-agent.mjs';

const [hubBinary, webRoot, shots, linkBinary, relayBinary] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots || !linkBinary || !relayBinary) {
	console.error('usage: link.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR LINK_BINARY RELAY_BINARY');
	process.exit(2);
}

const documents = ['LinkDevices', 'CreateLinkInvite', 'RevokeLinkDevice'];
const deskKey = `nodekey:${'3c'.repeat(32)}`;
const { step, skip, finish } = steps();
let agent;
let hub;
let proxy;
let browser;
try {
	if (documents.some((d) => pending.has(d))) {
		skip('the devices on the link', 'the hub does not serve their documents yet');
		process.exit(finish());
	}
	agent = await startAgent(linkBinary, relayBinary);
	agent.ctl('devices.permit', { key: deskKey, name: 'desk' });
	const desk = agent.ctl('devices.list')[0];
	hub = await startHub(hubBinary, webRoot, agent.env);
	proxy = await desktopProxy(hub.port, await desktopToken(hub));
	const front = { ...hub, origin: proxy.origin, port: proxy.port };
	const opened = await openBrowser(front, shots);
	browser = opened.browser;
	const { page, problems, requests } = opened;
	const answers = [];
	page.on('response', (response) => {
		if (response.url().endsWith('/graphql')) answers.push(response);
	});
	// The reads of the list under way.
	const listing = new Set();
	const isListRead = (request) => request.url().endsWith('/graphql') && named(request.postData() ?? '', 'LinkDevices');
	page.on('request', (request) => {
		if (isListRead(request)) listing.add(request);
	});
	for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (request) => listing.delete(request));
	const audit = (action) => hub.sql(`select change::text from events.audit_log where target_type = 'link' and action = '${action}' order by at`);

	// The list.
	await page.goto(`${front.origin}/settings`);
	const section = page.locator('[data-section="settings-link-devices"]');
	await section.waitFor({ timeout: deadlineMs });
	const entry = section.getByRole('listitem', { name: 'desk' });
	await entry.waitFor({ timeout: deadlineMs });
	await section.screenshot({ path: join(shots, '01-listed.png') });
	step('the permitted device is listed with its key fingerprint', await entry.getByText(desk.fingerprint, { exact: true }).isVisible());

	// An invite, shown once.
	await section.getByRole('button', { name: 'Invite device' }).click();
	const dialog = page.getByRole('dialog', { name: 'Invite device' });
	await dialog.getByRole('button', { name: 'Make invite' }).click();
	await dialog.getByText('Use 1 to 64 visible characters for the name.').waitFor({ timeout: deadlineMs });
	step('a blank name is refused before sending', sent(requests, 'CreateLinkInvite').length === 0);
	await dialog.getByLabel('Device name').fill('  laptop ');
	await dialog.getByRole('button', { name: 'Make invite' }).click();
	await dialog.getByRole('img', { name: 'Invite for laptop' }).waitFor({ timeout: deadlineMs });
	await dialog.screenshot({ path: join(shots, '02-invite.png') });
	const invite = await dialog.getByLabel('Invite', { exact: true }).inputValue();
	const invites = agent.ctl('invites.list');
	const made = answers.find((a) => (a.request().postData() ?? '').includes('mutation CreateLinkInvite('));
	step(
		'the invite is shown once, as a QR code and its text, for the trimmed name',
		invite.startsWith('pelko-invite.1.') && invites.length === 1 && invites[0].name === 'laptop' && (await dialog.getByText(/^Expires in \d+:\d\d$/).isVisible()),
		JSON.stringify(invites)
	);
	step(
		'the invite on the loopback relay of a hub started by hand says it serves this computer only and where to read how to name a relay',
		(await dialog.getByText(`This invite serves this computer only: its relay, ${agent.relayAt}, is on loopback. Here, open Pelko, choose "Join a hub", then paste this. Works once.`, { exact: true }).isVisible()) &&
			(await dialog.getByText('For laptop on another computer, give the hub a relay it reaches, then make another invite: see "The device link" in the README.', { exact: true }).isVisible())
	);
	step('its answer is not stored', made !== undefined && (await made.headerValue('cache-control')) === 'no-store');
	const created = audit('create');
	step('the invite is audited without its text', created.includes('"device": "laptop"') && !created.includes(invite), created);
	await dialog.getByRole('button', { name: 'Close' }).click();
	await dialog.waitFor({ state: 'detached', timeout: deadlineMs });
	// The read of the list that closing the invite starts has ended: from
	// here on only the join watch and the revocation read it.
	await until('the read after the invite', () => listing.size === 0);

	// Revoking the device, while a read of the list from before it is slow:
	// the join watch's read, read from the hub now and answered only after
	// the revocation's own read. The watch reads again a few seconds after
	// each of its reads ends, so its next read comes once the late answer
	// was taken in, and is held until the list has been looked at.
	let late = null;
	let next = null;
	let listReads = 0;
	const reads = async (route) => {
		if (!isListRead(route.request())) return route.fallback();
		const read = ++listReads;
		if (read === 1) late = { route, response: await route.fetch() };
		else if (read === 2) await route.fallback();
		else next = route;
	};
	await page.route(`${front.origin}/graphql`, reads);
	await until("the join watch's read", () => late !== null);
	await entry.getByRole('button', { name: 'Revoke desk' }).click();
	const confirm = page.getByRole('dialog', { name: 'Revoke desk?' });
	await confirm.getByText('Its link and open sessions end now. Rejoining needs a new invite.').waitFor({ timeout: deadlineMs });
	await confirm.screenshot({ path: join(shots, '03-revoke.png') });
	await confirm.getByRole('button', { name: 'Revoke desk' }).click();
	await section.getByText('No devices yet.').waitFor({ timeout: deadlineMs });
	await section.screenshot({ path: join(shots, '04-revoked.png') });
	const lateText = await late.response.text();
	await late.route.fulfill({ response: late.response });
	await until("the join watch's next read", () => next !== null);
	step(
		'a read from before the revocation that answers after the newer one leaves the device out',
		lateText.includes(desk.fingerprint) && (await section.getByText('No devices yet.').isVisible()) && (await entry.count()) === 0,
		`the late read listed ${lateText.includes(desk.fingerprint) ? 'desk' : 'no desk'}; the section lists desk ${await entry.count()} times`
	);
	await next.continue();
	await page.unroute(`${front.origin}/graphql`, reads);
	await until('the revocation at the agent', async () => agent.ctl('devices.list').length === 0);
	const deleted = audit('delete');
	step('the revoked device leaves the list, the agent and is audited', deleted.includes('"device": "desk"') && deleted.includes(`"fingerprint": "${desk.fingerprint}"`), deleted);

	// The laptop joins while the section is open: it shows without opening
	// Settings again.
	agent.ctl('devices.permit', { key: `nodekey:${'4d'.repeat(32)}`, name: 'laptop' });
	await section.getByRole('listitem', { name: 'laptop' }).waitFor({ timeout: deadlineMs });
	step('a device that joins while the section is open shows in it', !(await section.getByText('No devices yet.').isVisible()));

	// The section list has an entry for it, which leads there and is lit
	// while the section is at the top of the window.
	const sectionNav = page.getByRole('navigation', { name: 'Settings sections' });
	const lit = () => sectionNav.evaluate((nav) => nav.querySelector('a[aria-current="true"]')?.getAttribute('href')?.slice(1) ?? null);
	await page.evaluate(() => document.getElementById('settings-api-keys')?.scrollIntoView({ block: 'start' }));
	await until('API keys lit', async () => (await lit()) === 'settings-api-keys');
	await sectionNav.getByRole('link', { name: 'Devices on the link' }).click();
	await until('its entry lit', async () => (await lit()) === 'settings-link-devices').catch(() => {});
	step('the section list leads to the devices on the link and lights its entry there', (await lit()) === 'settings-link-devices', `${await lit()} lit`);

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	proxy?.close();
	await hub?.stop();
	await agent?.stop();
}
process.exit(finish());
