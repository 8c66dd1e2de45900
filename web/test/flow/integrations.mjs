// Settings, Integrations in a real browser against the built hub and the
// GitHub stand-in on a test host: an App connected by hand (the form's
// refusals, a key pasted as one line sent as a PEM block), the account's
// health as its extension and the stand-in change it, "Sync now" while a
// sync runs, a refused token after a restart, disconnecting with its
// records; then the guided connect in a tab of its own, its blocked tab,
// an agent's attempt and an attempt the hub dropped by restarting.
//
//   node test/flow/integrations.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, and root (the test host).
import { deadlineMs, openBrowser, overflowing, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { githubHost, rsaKey } from './github-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: integrations.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}
const { step, skip, finish } = steps();

const sourcesDocuments = ['Sources', 'ConnectGithubApp', 'SyncSourceAccount', 'SetSourceAccountPaused', 'RemoveSourceAccount', 'SourceAccountChanged'];
const connectDocuments = ['GithubConnect', 'StartGithubConnect', 'OpenGithubConnect', 'CancelGithubConnect', 'GithubConnectChanged'];
const variablesOf = (request) => JSON.parse(request.body).variables ?? {};

let github;
let hub;
let browser;
let where = async () => '';
try {
	if (sourcesDocuments.some((d) => pending.has(d))) {
		skip('the Integrations section', 'the hub does not serve its documents yet');
		process.exit(finish());
	}
	github = await githubHost(hubBinary);
	const key = rsaKey();
	const installation = 456;
	// The App "123" of installation 456; a listing of its repositories that
	// takes a while, so that a sync is seen running.
	const scenario = {
		apps: { 123: key },
		installations: [installation],
		routes: [{ method: 'GET', path: '/installation/repositories', answers: [{ status: 200, delay_ms: 6000, body: { total_count: 0, repositories: [] } }] }]
	};
	github.scenario(scenario);
	const env = { ...github.env };
	hub = await startHub(github.hub, webRoot, env);
	const opened = await openBrowser(hub, shots, { args: github.browserArgs });
	browser = opened.browser;
	const { context, page, problems, requests, snap } = opened;
	where = async () => `at ${page.url()}: ${(await page.locator('main').innerText().catch(() => '')).slice(0, 800)}; ${problems.join('; ')}`;
	await signIn(page, hub);
	await page.goto(`${hub.origin}/settings#settings-integrations`);
	const section = page.locator('[data-section="settings-integrations"]');
	await section.getByText('No sources connected.').waitFor({ timeout: deadlineMs });
	step(
		'Integrations is listed and shows no account',
		(await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Integrations' }).count()) === 1 &&
			(await section.getByText('Makes a GitHub App in your account; the hub keeps its key.').isVisible())
	);

	// The manual form: every refusal at once, focus on the name.
	await section.getByRole('button', { name: 'Use key file' }).click();
	const form = page.getByRole('dialog', { name: 'Connect GitHub' });
	await form.waitFor({ timeout: deadlineMs });
	await form.getByRole('button', { name: 'Connect' }).click();
	await form.getByText('Name: 1 to 64 characters.').waitFor({ timeout: deadlineMs });
	step(
		'an empty form names its four problems, focus on "Name", nothing sent',
		(await form.getByText('The App ID is digits only.').isVisible()) &&
			(await form.getByText('The installation ID is digits only.').isVisible()) &&
			(await form.getByText('Paste the private key or choose its .pem file.').isVisible()) &&
			(await page.evaluate(() => document.activeElement?.id)) === 'github-app-name-control' &&
			sent(requests, 'ConnectGithubApp').length === 0
	);
	await snap('connect-form-refused');
	await form.getByLabel('Name').fill('Work');
	await form.getByLabel('App ID').fill('123');
	await form.getByLabel('Installation ID').fill(String(installation));
	const oneLine = key.trim().split('\n').join(' ');
	await form.getByLabel('Private key').fill(oneLine);
	await form.getByRole('button', { name: 'Connect' }).click();
	await form.waitFor({ state: 'hidden', timeout: deadlineMs });
	const connect = sent(requests, 'ConnectGithubApp');
	const sentKey = connect.length === 1 ? variablesOf(connect[0]).input?.privateKey : null;
	step(
		'a key pasted as one line is sent as a PEM block of 64 columns',
		sentKey === key.trim() && sentKey.split('\n').slice(1, -2).every((l) => l.length === 64),
		JSON.stringify(sentKey?.slice(0, 80))
	);
	const entry = section.getByRole('listitem').filter({ has: page.getByRole('heading', { name: 'Work', level: 3 }) });
	await entry.waitFor({ timeout: deadlineMs });
	await entry.getByText('GitHub. Paused. Its extension is off. Set it on to read again.').waitFor({ timeout: deadlineMs });
	step('the new account "Work" reads paused because its extension is off', (await entry.getByRole('button', { name: 'Pause' }).getAttribute('aria-disabled')) === 'true');
	await snap('account-paused-by-extension');

	// Projects on and a sync asked for: "Sync now" waits while it runs.
	const syncNow = entry.getByRole('button', { name: 'Sync now' });
	await page.locator('[data-section="settings-extensions"]').getByRole('switch', { name: 'Projects' }).click();
	await entry.getByText('GitHub. Never synced. No sync has finished yet.').waitFor({ timeout: deadlineMs });
	await syncNow.click();
	await until('a running sync', async () => (await entry.getByText(/Syncing now/).count()) > 0);
	step('"Sync now" is disabled while the stand-in holds a sync', (await syncNow.getAttribute('aria-disabled')) === 'true');
	await snap('account-syncing');
	await until('the sync to end', async () => (await entry.getByText(/^Synced .* ago\.$/).count()) > 0, 30_000);
	await entry.getByRole('button', { name: 'Recent syncs' }).click();
	step('the finished sync is listed with its counts', (await entry.getByText(/^(On connect|On schedule|By hand)\. Started .* ago\. Ended .* ago\. Done\.$/).count()) > 0 && (await entry.getByText('Inserted 0').count()) > 0);

	// Pause and resume from the entry.
	await entry.getByRole('button', { name: 'Pause' }).click();
	await entry.getByText('GitHub. Paused. You paused it. Resume to read again.').waitFor({ timeout: deadlineMs });
	await entry.getByRole('button', { name: 'Resume' }).click();
	await until('the account resumed', async () => (await entry.getByRole('button', { name: 'Pause' }).count()) === 1);
	step('"Pause" and "Resume" send the account\'s state', sent(requests, 'SetSourceAccountPaused').map((r) => variablesOf(r).paused).join() === 'true,false');

	// GitHub refuses the key's tokens: after a restart (no cached token) the
	// next sync reads "Needs reconnect".
	github.scenario({ ...scenario, mint: [{ status: 401, body: { message: 'A JSON web token could not be decoded' } }] });
	await hub.restart();
	await page.reload();
	await entry.waitFor({ timeout: deadlineMs });
	await until('the account to settle', async () => (await syncNow.getAttribute('aria-disabled')) !== 'true', 30_000);
	await syncNow.click();
	await entry.getByText(/^GitHub\. Needs reconnect\. /).waitFor({ timeout: 30_000 });
	step('a refused token mint reads "Needs reconnect"', true);
	await snap('account-needs-reconnect');

	// 390 px: the section with its account and the form fit, by keyboard.
	await page.setViewportSize({ width: 390, height: 800 });
	await section.scrollIntoViewIfNeeded();
	const wide = await overflowing(page);
	const manual = section.getByRole('button', { name: 'Use key file' });
	await manual.focus();
	await page.keyboard.press('Enter');
	await form.waitFor({ timeout: deadlineMs });
	const formWide = await overflowing(page);
	await page.keyboard.press('Escape');
	await form.waitFor({ state: 'hidden', timeout: deadlineMs });
	step('at 390 px the section and its form fit, and Escape returns to the button', wide.length === 0 && formWide.length === 0 && (await manual.evaluate((b) => document.activeElement === b)), [...wide, ...formWide].join(', '));
	await snap('integrations-390');
	await page.setViewportSize({ width: 1280, height: 860 });

	// Disconnecting: "Cancel" first, then the records deleted.
	await entry.getByRole('button', { name: 'Disconnect' }).click();
	const dialog = page.getByRole('dialog', { name: 'Disconnect Work' });
	await dialog.waitFor({ timeout: deadlineMs });
	step('the disconnect dialog opens with "Cancel" focused', (await page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Cancel' && (await dialog.getByText('Records from Work').isVisible()));
	await dialog.getByLabel('Delete the records').check();
	await snap('disconnect');
	await dialog.getByRole('button', { name: 'Disconnect Work' }).click();
	await section.getByText('No sources connected.').waitFor({ timeout: deadlineMs });
	const removed = sent(requests, 'RemoveSourceAccount');
	step('"Delete the records" sends deleteRecords true and the account goes', removed.length === 1 && variablesOf(removed[0]).deleteRecords === true);

	if (connectDocuments.some((d) => pending.has(d))) {
		skip('the guided GitHub connect', `${connectDocuments.filter((d) => pending.has(d)).join(', ')} not served yet`);
	} else {
		// The first sync of the guided account waits until the test lets it
		// end (a scripted listing, which generated repositories would pass by).
		const held = { ...scenario.routes[0], answers: [{ status: 200, hold: 'first-sync', body: { total_count: 0, repositories: [] } }] };
		github.scenario({ ...scenario, routes: [held] });
		const connectButton = section.getByRole('button', { name: 'Connect GitHub' });
		const line = section.locator('p.line');

		// A tab the browser does not open.
		await page.evaluate(() => {
			window.open = () => null;
		});
		await connectButton.click();
		await section.getByText('The tab did not open. Open this page in a browser signed in to Pelko and press Continue.', { exact: false }).waitFor({ timeout: deadlineMs });
		const link = section.getByRole('link', { name: 'Open connect page' });
		step('a blocked tab offers "Open connect page" in a new tab without opener or referrer', (await link.getAttribute('target')) === '_blank' && (await link.getAttribute('rel')) === 'noopener noreferrer');
		await snap('guided-blocked');
		await section.getByRole('button', { name: 'Cancel' }).click();
		await line.filter({ hasText: /^Cancelled\./ }).waitFor({ timeout: deadlineMs });
		step('"Cancel" ends the attempt', (await connectButton.count()) === 1);

		// An attempt an agent started, which the hub drops by restarting.
		await page.reload();
		await section.waitFor({ timeout: deadlineMs });
		const started = await page.evaluate(async () => {
			const answer = await fetch('/graphql', {
				method: 'POST',
				headers: { 'content-type': 'application/json', 'pelko-actor': 'agent' },
				body: JSON.stringify({ query: 'mutation { startGithubConnect(input: {}) { id } }' })
			});
			return answer.json();
		});
		await line.filter({ hasText: /^An AI agent started this\. Opening GitHub in your browser\.$/ }).waitFor({ timeout: deadlineMs });
		step("an agent's attempt says so", typeof started.data?.startGithubConnect?.id === 'string', JSON.stringify(started));
		await snap('guided-agent');
		await hub.restart();
		await page.reload();
		await section.getByText('The hub restarted and dropped the connection. Delete any App you made on GitHub, then start again.').waitFor({ timeout: deadlineMs });
		step('after a restart and a reload the dropped attempt reads as a restart', (await connectButton.count()) === 1);

		// The whole road: a tab at the press, the App made and installed.
		const tabOpened = context.waitForEvent('page');
		await connectButton.click();
		const tab = await tabOpened;
		await line.filter({ hasText: /^(Opening GitHub in your browser\.|Waiting for you on GitHub\. .*)$/ }).waitFor({ timeout: deadlineMs });
		step('"Connect GitHub" opens a tab at the press and Settings reads the attempt', true, await line.innerText());
		await line.filter({ hasText: 'Waiting for you on GitHub. Press "Create GitHub App". If the name is taken, change it there and press again. GitHub may ask for your password first.' }).waitFor({ timeout: deadlineMs });
		step('Settings follows the tab to GitHub with the waiting line', true);
		await tab.waitForLoadState().catch(() => {});
		// The stand-in serves GitHub's App pages: a tab without the button is a
		// fault, not a wait.
		const create = tab.getByRole('button', { name: 'Create GitHub App' });
		await create.waitFor({ timeout: deadlineMs });
		await create.click();
		await line.filter({ hasText: /^The App \S+ is made for \S+\. Press Install on GitHub\.$/ }).waitFor({ timeout: deadlineMs });
		step('the App made reads "The App <slug> is made for <owner>. Press Install on GitHub."', true, await line.innerText());
		const installTab = context.waitForEvent('page');
		await section.getByRole('button', { name: 'Install on GitHub' }).click();
		const install = await installTab;
		await install.getByRole('button', { name: 'Install' }).click();
		await line.filter({ hasText: 'GitHub is connected. The first sync has started.' }).waitFor({ timeout: deadlineMs });
		await section.getByRole('listitem').first().waitFor({ timeout: deadlineMs });
		step('after Install, GitHub is connected and the account appears live', (await section.getByRole('listitem').count()) === 1);
		await snap('guided-connected');
		github.release('first-sync');
		await section.getByText(/^Synced \d+ s ago\.$/).waitFor({ timeout: deadlineMs });
		await until('the connected line to go', async () => (await line.innerText()) === '');
		step('the connected line lasts only while the first sync runs', (await connectButton.count()) === 0);
		// A session that never saw the attempt (the hub forgot it): the
		// account it lists is connected GitHub.
		await hub.restart();
		await page.reload();
		await section.getByRole('listitem').first().waitFor({ timeout: deadlineMs });
		await section.getByRole('button', { name: 'Use key file' }).waitFor({ timeout: deadlineMs });
		step('without the attempt, the listed account keeps "Connect GitHub" away', (await connectButton.count()) === 0 && (await line.innerText()) === '', await line.innerText());
		await install.close().catch(() => {});
		await tab.close().catch(() => {});
	}
	step('no console errors on the way', problems.filter((p) => !p.includes('github.com')).length === 0, problems.join('; '));
} catch (failure) {
	step('the Integrations flow ran to its end', false, `${failure?.stack ?? failure} ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
	github?.close();
}
process.exit(finish());
