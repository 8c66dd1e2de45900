// The settings screen in a real browser against the built hub: opened from
// the shell, an API key made, used with curl and revoked, a check default
// that a new device's "Ping" check takes, an extension's area leaving the
// navigation, the light theme kept over a reload, every section at 390
// pixels wide, and signing out and in again. A screenshot of each section.
//
//   node test/flow/settings.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { deadlineMs, openBrowser, overflowing, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { movedByScript } from './settings-moves.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: settings.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, finish } = steps();
const codeStep = () => Math.floor(Date.now() / 30_000);

// One GraphQL request the way a program sends it, with curl.
function curlGraphql(hub, headers, query) {
	const args = ['-s', '--max-time', '10', '-H', 'content-type: application/json'];
	for (const header of headers) args.push('-H', header);
	args.push('--data', JSON.stringify({ query }), `${hub.origin}/graphql`);
	return JSON.parse(execFileSync('curl', args).toString());
}
const errorCode = (answer) => answer.errors?.[0]?.extensions?.code;

let hub;
let browser;
try {
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;
	await page.setViewportSize({ width: 1280, height: 800 });
	await signIn(page, hub);
	const signedInStep = codeStep();

	const main = page.getByRole('navigation', { name: 'Main' });
	await main.getByRole('link', { name: 'Settings' }).click();
	await page.waitForURL(`${hub.origin}/settings`, { timeout: deadlineMs });
	await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: deadlineMs });
	await page.getByText('Signed in as alice').waitFor({ timeout: deadlineMs });
	const sectionNav = page.getByRole('navigation', { name: 'Settings sections' });
	const entries = await sectionNav.getByRole('link').allTextContents();
	const notifications = ['NotificationChannels', 'NotificationSettings', 'CreateNotificationChannel', 'UpdateNotificationChannel', 'DeleteNotificationChannel', 'SendTestNotification', 'SetNotificationSettings'];
	const sources = ['Sources', 'ConnectGithubApp', 'SyncSourceAccount', 'SetSourceAccountPaused', 'RemoveSourceAccount', 'SourceAccountChanged'];
	const expected = ['Account', 'Appearance', ...(notifications.some((d) => pending.has(d)) ? [] : ['Notifications']), 'Default check settings', ...(pending.has('Retention') ? [] : ['Data retention']), 'API keys', 'Extensions', ...(sources.some((d) => pending.has(d)) ? [] : ['Integrations']), ...(pending.has('Vpn') ? [] : ['VPN'])];
	step(
		'Settings opens from the shell with its sections listed in order',
		JSON.stringify(entries.map((e) => e.trim())) === JSON.stringify(expected) &&
			(await main.getByRole('link', { name: 'Settings' }).getAttribute('aria-current')) === 'page' &&
			(await page.locator('[data-section="settings-hub"]').count()) === 0,
		entries.join(', ')
	);
	const section = (id) => page.locator(`[data-section="settings-${id}"]`);
	await snap('settings');

	// Going to each section through the list lights its entry, its heading
	// on screen: down the page and back up (at 390 px, below, the choice).
	const listed = await sectionNav.getByRole('link').evaluateAll((links) => links.map((a) => a.getAttribute('href').slice(1)));
	const lit = () => sectionNav.evaluate((nav) => nav.querySelector('a[aria-current="true"]')?.getAttribute('href')?.slice(1) ?? null);
	const headingShown = (id) =>
		page.evaluate((id) => {
			const box = document.getElementById(id)?.getBoundingClientRect();
			return box !== undefined && box.top >= 0 && box.bottom <= innerHeight;
		}, id);
	const astray = [];
	for (const id of [...listed, ...listed.slice(0, -1).reverse()]) {
		await sectionNav.locator(`a[href="#${id}"]`).click();
		await until(`${id} lit`, async () => (await lit()) === id && (await headingShown(id)), 3000).catch(async () => astray.push(`${id} gave ${await lit()}`));
	}
	step('going to each section from the list lights its entry, with its heading on screen', astray.length === 0, astray.join('; '));
	// A move the page did not make lets the chosen heading go: the page moved
	// by a script, and a section growing after, leave it where it was moved.
	const further = listed.at(-2);
	await sectionNav.locator(`a[href="#${further}"]`).click();
	await until(`${further} lit`, async () => (await lit()) === further && (await headingShown(further)), 3000);
	const moved = await page.evaluate(movedByScript, 150);
	step('a move of the page by a script after a section link stays where it was moved as a section grows', moved.kept, JSON.stringify(moved));

	// API keys: made, shown once, used, revoked.
	const keys = section('api-keys');
	await keys.getByText('No API keys.').waitFor({ timeout: deadlineMs });
	await keys.getByRole('button', { name: 'Create API key' }).click();
	const create = page.getByRole('dialog', { name: 'Create API key' });
	await create.waitFor({ timeout: deadlineMs });
	await create.getByRole('button', { name: 'Create key' }).click();
	await create.getByText('Enter a name.').waitFor({ timeout: deadlineMs });
	step(
		'an empty key form names every problem at once, focus on the name, and sends nothing',
		(await create.getByText('Choose who uses the key.').isVisible()) &&
			(await page.evaluate(() => document.activeElement?.id)) === 'api-key-name' &&
			sent(requests, 'CreateApiKey').length === 0
	);
	await create.getByLabel('Name').fill('flow-script');
	await create.getByLabel('A script I run').check();
	await snap('api-key-form');
	await create.getByRole('button', { name: 'Create key' }).click();
	const copy = page.getByRole('dialog', { name: 'Copy key “flow-script”' });
	await copy.waitFor({ timeout: deadlineMs });
	const secret = await copy.getByLabel('API key').inputValue();
	await copy.getByRole('button', { name: 'Copy' }).click();
	await copy.getByText('Copied.').waitFor({ timeout: deadlineMs });
	const copied = await page.evaluate(() => navigator.clipboard.readText());
	step(
		'a new key is shown once with its warning and copies to the clipboard',
		secret.length > 40 && copied === secret && (await copy.getByText('Shown once. Copy it now; the hub keeps only a hash.').isVisible())
	);
	await snap('api-key-made');
	await copy.getByRole('button', { name: 'Done' }).click();
	const entry = keys.getByRole('listitem').filter({ has: page.getByRole('heading', { name: 'flow-script' }) });
	await entry.waitFor({ timeout: deadlineMs });
	const prefix = ((await entry.locator('dd.mono').textContent()) ?? '').trim();
	step('the key joins the list with its prefix, scope and user', prefix.length > 0 && secret.startsWith(prefix) && (await entry.getByText('A script I run').isVisible()) && (await entry.getByText('Never').isVisible()));
	await keys.screenshot({ path: join(shots, 'section-api-keys-listed.png') });
	await keys.getByRole('button', { name: 'Create API key' }).click();
	await create.waitFor({ timeout: deadlineMs });
	step('the key is not shown again', (await page.getByLabel('API key', { exact: true }).count()) === 0 && !(await page.content()).includes(secret));
	await create.getByRole('button', { name: 'Cancel' }).click();

	const asKey = curlGraphql(hub, [`Authorization: Bearer ${secret}`], '{ me { username } }');
	step('curl with the key reads me', asKey.data?.me?.username === 'alice', JSON.stringify(asKey));
	await entry.getByRole('button', { name: 'Revoke flow-script' }).click();
	const revoke = page.getByRole('dialog', { name: 'Revoke flow-script?' });
	await revoke.waitFor({ timeout: deadlineMs });
	await snap('api-key-revoke');
	await revoke.getByRole('button', { name: 'Revoke flow-script' }).click();
	await keys.getByText('No API keys.').waitFor({ timeout: deadlineMs });
	step(
		'a revoked key leaves the list and focus goes to "Create API key"',
		(await page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Create API key'
	);
	const revoked = curlGraphql(hub, [`Authorization: Bearer ${secret}`], '{ me { username } }');
	step('the same curl is refused once the key is revoked', errorCode(revoked) === 'UNAUTHENTICATED' && !revoked.data?.me, JSON.stringify(revoked));

	// Check defaults: a refused value sends nothing; a saved one is what a
	// new device's Ping check takes.
	const defaults = section('check-defaults');
	const interval = defaults.getByLabel('Interval (seconds)', { exact: true });
	await until('the defaults', async () => (await interval.inputValue()) !== '' && (await interval.isEnabled()));
	await interval.fill('5');
	await defaults.getByRole('button', { name: 'Save default check settings' }).click();
	await defaults.getByText('Enter an interval in seconds from 10 to 86400.').waitFor({ timeout: deadlineMs });
	step('an interval of 5 is refused with its bounds and nothing is sent', sent(requests, 'SetCheckDefaults').length === 0);
	await interval.fill('240');
	const saved = page.waitForResponse((r) => r.url().endsWith('/graphql') && (r.request().postData() ?? '').includes('mutation SetCheckDefaults('));
	await defaults.getByRole('button', { name: 'Save default check settings' }).click();
	const answer = await (await saved).json();
	await until('the saved feedback', async () => (await defaults.getByText('Saved').isVisible()) || (await interval.inputValue()) === '240');
	step('the defaults save', answer.data?.setCheckDefaults?.intervalSeconds === 240, JSON.stringify(answer));
	await defaults.screenshot({ path: join(shots, 'section-check-defaults.png') });

	await main.getByRole('link', { name: 'Devices' }).click();
	await page.getByRole('button', { name: 'Add device' }).first().click();
	await page.locator('#device-name-control').fill('defaults-host');
	await page.locator('#device-host-control').fill('198.51.100.23');
	await page.locator('#device-host-control').blur();
	await page.locator('#device-site\\.name-control').waitFor({ timeout: deadlineMs });
	await page.getByRole('button', { name: 'Save' }).click();
	await page.waitForURL(/\/devices\/[0-9a-f-]{36}$/, { timeout: deadlineMs });
	const deviceId = page.url().split('/').at(-1);
	const checks = await page.evaluate(async (id) => {
		const response = await fetch('/graphql', {
			method: 'POST',
			headers: { 'content-type': 'application/json' },
			body: JSON.stringify({ query: 'query($id: ID!) { device(id: $id) { checks { name type intervalSeconds } } }', variables: { id } })
		});
		return (await response.json()).data?.device?.checks ?? [];
	}, deviceId);
	step('a new device\'s Ping check starts with the saved interval', checks.length === 1 && checks[0].type === 'ICMP' && checks[0].intervalSeconds === 240, JSON.stringify(checks));

	// Extensions: Projects on puts it in the navigation (once the hub serves
	// its list), off takes it out.
	await main.getByRole('link', { name: 'Settings' }).click();
	const extensions = section('extensions');
	const projects = extensions.getByRole('switch', { name: 'Projects' });
	await projects.waitFor({ timeout: deadlineMs });
	await projects.click();
	const projectsServed = !pending.has('Projects') && !pending.has('Project');
	if (projectsServed) await main.getByRole('link', { name: 'Projects' }).waitFor({ timeout: deadlineMs });
	else await until('Projects to be on', async () => (await projects.getAttribute('aria-checked')) === 'true');
	step(
		projectsServed ? 'switching Projects on shows it in the navigation' : 'switching Projects on leaves the navigation without it while the hub does not serve its list',
		(await projects.getAttribute('aria-checked')) === 'true' && (projectsServed || (await main.getByRole('link', { name: 'Projects' }).count()) === 0)
	);
	await extensions.screenshot({ path: join(shots, 'section-extensions.png') });
	await projects.click();
	await until('Projects to leave the navigation', async () => (await main.getByRole('link', { name: 'Projects' }).count()) === 0);
	step('switching Projects off takes its area out of the navigation', (await projects.getAttribute('aria-checked')) === 'false');
	const fixed = extensions.getByText('Always on.');
	step('a fixed extension says it is always on and has no switch', (await fixed.count()) >= 1 && (await extensions.getByRole('switch', { name: 'Integrations' }).count()) === 0);

	// Retention, once the hub serves it.
	if (pending.has('Retention') || pending.has('SetRetention')) {
		step('the retention rows stay hidden while the hub does not serve them', (await section('retention').count()) === 0 && (await page.getByText('Data retention').count()) === 0);
	} else {
		const retention = section('retention');
		const events = retention.getByLabel('Events', { exact: true });
		await until('the retention periods', async () => (await events.isEnabled()) && (await events.inputValue()) !== '');
		await events.fill('0');
		await retention.getByRole('button', { name: 'Save Events' }).click();
		const refused = retention.getByText(/^Enter \d+ to \d+ days\.$/);
		await refused.waitFor({ timeout: deadlineMs });
		step('a period outside the hub\'s bounds is refused before sending', sent(requests, 'SetRetention').length === 0);
		const hint = (await retention.locator('#retention-EVENTS-hint').textContent()) ?? '';
		const [, min] = /(\d+) to (\d+) days, default/.exec(hint) ?? [];
		await events.fill(String(Number(min) + 1));
		const kept = page.waitForResponse((r) => r.url().endsWith('/graphql') && (r.request().postData() ?? '').includes('mutation SetRetention('));
		await retention.getByRole('button', { name: 'Save Events' }).click();
		const period = await (await kept).json();
		step('a period within the bounds saves', period.data?.setRetention?.days === Number(min) + 1, JSON.stringify(period));
		await retention.screenshot({ path: join(shots, 'section-retention.png') });
	}

	// Appearance: the light theme holds over a reload.
	const appearance = section('appearance');
	await appearance.getByRole('radiogroup', { name: 'Theme' }).getByRole('radio', { name: 'Light' }).click();
	// A theme change runs inside a view transition, which applies it on the next frame.
	const themeNow = await until('the light theme', async () => (await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'light').then(() => 'light', () => 'dark');
	await page.reload();
	await page.getByText('Signed in as alice').waitFor({ timeout: deadlineMs });
	step(
		'the light theme applies at once and stays after a reload',
		themeNow === 'light' &&
			(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'light' &&
			(await section('appearance').getByRole('radio', { name: 'Light' }).getAttribute('aria-checked')) === 'true'
	);
	await section('appearance').getByRole('radiogroup', { name: 'Reduce motion' }).getByRole('radio', { name: 'On' }).click();
	const motionOn = await page.evaluate(() => document.documentElement.getAttribute('data-motion'));
	await section('appearance').getByRole('radiogroup', { name: 'Reduce motion' }).getByRole('radio', { name: 'System' }).click();
	step('reduced motion "On" sets the motion attribute and "System" removes it', motionOn === 'reduce' && (await page.evaluate(() => document.documentElement.hasAttribute('data-motion'))) === false);
	const background = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
	const graphiteLight = await background();
	await section('appearance').getByRole('radiogroup', { name: 'Colours' }).getByRole('radio', { name: 'Nord' }).click();
	step('the Nord colours have a light form of their own', (await page.evaluate(() => document.documentElement.getAttribute('data-palette'))) === 'nord' && (await background()) !== graphiteLight);
	await section('appearance').screenshot({ path: join(shots, 'section-appearance-nord-light.png') });
	await snap('settings-nord-light');
	await section('appearance').getByRole('radiogroup', { name: 'Colours' }).getByRole('radio', { name: 'Graphite' }).click();
	// The dyslexic faces are carried with the page: choosing them loads the
	// bundled OpenDyslexic face from the hub and the text is set in it.
	const dyslexicLoaded = () =>
		page.evaluate(() => [...document.fonts].some((face) => face.family.replace(/["']/g, '') === 'OpenDyslexic' && face.status === 'loaded'));
	const unloadedBefore = !(await dyslexicLoaded());
	await section('appearance').getByRole('radiogroup', { name: 'Interface font' }).getByRole('radio', { name: 'OpenDyslexic' }).click();
	await section('appearance').getByRole('radiogroup', { name: 'Monospace font' }).getByRole('radio', { name: 'OpenDyslexic' }).click();
	const dyslexicNow = await until('the OpenDyslexic face', dyslexicLoaded).then(() => true, () => false);
	// A face the page carries measures the text differently from the fallback.
	const widths = await page.evaluate(() => {
		const probe = document.createElement('span');
		probe.textContent = 'Pelko keeps the devices in view.';
		document.body.append(probe);
		const measure = (family) => ((probe.style.fontFamily = family), probe.getBoundingClientRect().width);
		const result = { chosen: measure('var(--font-ui)'), fallback: measure("'IBM Plex Sans', sans-serif"), mono: measure('var(--font-mono)'), monoFallback: measure("'IBM Plex Mono', monospace") };
		probe.remove();
		return result;
	});
	step(
		'the OpenDyslexic choices load the carried face and set the text in it',
		unloadedBefore && dyslexicNow && widths.chosen !== widths.fallback && widths.mono !== widths.monoFallback,
		JSON.stringify(widths)
	);
	await section('appearance').screenshot({ path: join(shots, 'section-appearance-opendyslexic.png') });
	await snap('settings-opendyslexic');
	await section('appearance').getByRole('radiogroup', { name: 'Interface font' }).getByRole('radio', { name: 'IBM Plex Sans' }).click();
	await section('appearance').getByRole('radiogroup', { name: 'Monospace font' }).getByRole('radio', { name: 'IBM Plex Mono' }).click();
	for (const id of ['account', 'appearance', 'api-keys']) await section(id).screenshot({ path: join(shots, `section-${id}.png`) });
	await snap('settings-light');

	// 390 pixels wide: the sections stack, the navigation is a choice list,
	// and every section is reached from it.
	await page.setViewportSize({ width: 390, height: 844 });
	await page.reload();
	await page.getByText('Signed in as alice').waitFor({ timeout: deadlineMs });
	const choice = page.getByRole('combobox', { name: 'Go to section' });
	const ids = await choice.locator('option').evaluateAll((options) => options.map((o) => o.value));
	// At the top of the page, once its sections have loaded, the choice names the first.
	const atTop = await until('the choice to name the first section', async () => (await choice.inputValue()) === ids[0], 5_000).then(
		() => true,
		() => false
	);
	step('at 390 px the section choice names the first section at the top of the page', atTop, await choice.inputValue());
	const unreached = [];
	for (const id of [...ids, ...ids.slice(0, -1).reverse()]) {
		await choice.selectOption(id);
		const heading = page.locator(`h2#${id}`);
		await until(`${id} in view and named`, async () => {
			const box = await heading.boundingBox();
			return box !== null && box.y >= 0 && box.y < 844 && (await choice.inputValue()) === id;
		}).catch(async () => unreached.push(`${id} (the choice names ${await choice.inputValue()})`));
		await page.locator(`[data-section="${id}"]`).screenshot({ path: join(shots, `narrow-${id}.png`) });
	}
	step('at 390 px every section is reached from the section choice, which then names it', ids.length === expected.length && unreached.length === 0, unreached.join(', '));
	const wide = await overflowing(page);
	await section('api-keys').getByRole('button', { name: 'Create API key' }).click();
	await create.waitFor({ timeout: deadlineMs });
	const wideDialog = await overflowing(page);
	await snap('narrow-api-key-form');
	await create.getByRole('button', { name: 'Cancel' }).click();
	step('at 390 px no element overflows the window', wide.length === 0 && wideDialog.length === 0, [...wide, ...wideDialog].join(', '));
	await snap('narrow');
	await page.setViewportSize({ width: 1280, height: 800 });

	// Signing out ends the browser session: the old cookie no longer reads me.
	const cookie = (await page.context().cookies(hub.origin)).map((c) => `${c.name}=${c.value}`).join('; ');
	const asCookie = (label) => curlGraphql(hub, [`Cookie: ${cookie}`, `Origin: ${hub.origin}`], `{ me { username } } # ${label}`);
	const before = asCookie('before');
	await section('account').getByRole('button', { name: 'Sign out' }).click();
	await page.waitForURL(`${hub.origin}/sign-in`, { timeout: deadlineMs });
	const after = asCookie('after');
	step('"Sign out" lands on the sign-in page and the old cookie no longer reads me', before.data?.me?.username === 'alice' && errorCode(after) === 'UNAUTHENTICATED', JSON.stringify(after));
	// The hub takes each code step once; the next sign-in needs a later one.
	await until('a fresh code step', async () => codeStep() > signedInStep, 35_000);
	await signIn(page, hub);
	await page.goto(`${hub.origin}/settings`);
	await page.getByText('Signed in as alice').waitFor({ timeout: deadlineMs });
	step('signing in again opens Settings as alice', true);

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	await hub?.stop();
}
process.exit(finish());
