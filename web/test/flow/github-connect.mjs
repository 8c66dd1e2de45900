// The guided GitHub connect in a real browser, on the hub's own pages and
// the GitHub stand-in's on a test host: the one-time link, the hand-over
// page posting the App manifest by itself, Create and Install, the tab's
// last page, the permissions GitHub was asked for, the connect cookie gone
// and nothing of the link's secrets in the hub's log; then the entry page's
// button and an install that never comes back, which the installation
// watch finds while githubConnectChanged follows it to CONNECTED.
//
//   node test/flow/github-connect.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, and root (the test host).
import { deadlineMs, openBrowser, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';
import { githubHost } from './github-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: github-connect.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}
const { step, skip, finish } = steps();

const connectDocuments = ['GithubConnect', 'StartGithubConnect', 'OpenGithubConnect', 'CancelGithubConnect', 'GithubConnectChanged'];
const cookieName = '__Host-pelko-connect';
// What the hub's App may do, and nothing more.
const permissions = {
	metadata: 'read',
	deployments: 'read',
	pull_requests: 'read',
	checks: 'read',
	contents: 'write',
	issues: 'write',
	actions: 'write',
	statuses: 'write'
};
const sameEntries = (a, b) => JSON.stringify(Object.entries(a ?? {}).sort()) === JSON.stringify(Object.entries(b).sort());
const attemptFields = 'id phase message installUrl account { health }';

// githubConnectChanged over the hub's socket, as graphql-transport-ws;
// each event lands in window.connectEvents.
const follow = (page, url) =>
	page.evaluate(
		([url, fields]) =>
			new Promise((resolve, reject) => {
				window.connectEvents = [];
				const socket = new WebSocket(url, 'graphql-transport-ws');
				socket.onopen = () => socket.send(JSON.stringify({ type: 'connection_init', payload: {} }));
				socket.onerror = () => reject(new Error('the socket failed'));
				socket.onmessage = (message) => {
					const m = JSON.parse(message.data);
					if (m.type === 'connection_ack') {
						socket.send(JSON.stringify({ id: 'connect', type: 'subscribe', payload: { query: `subscription { githubConnectChanged { ${fields} } }` } }));
						resolve(true);
					} else if (m.type === 'ping') {
						socket.send(JSON.stringify({ type: 'pong' }));
					} else if (m.type === 'next' || m.type === 'error') {
						window.connectEvents.push(m.payload);
					}
				};
				window.connectSocket = socket;
			}),
		[url, attemptFields]
	);

let github;
let hub;
let browser;
let where = async () => '';
let current = null;
try {
	if (connectDocuments.some((d) => pending.has(d))) {
		skip('the guided GitHub connect', `${connectDocuments.filter((d) => pending.has(d)).join(', ')} not served yet`);
		process.exit(finish());
	}
	github = await githubHost(hubBinary);
	github.scenario({});
	hub = await startHub(github.hub, webRoot, { ...github.env, PELKO_LOG: 'debug' }, { keepLog: true });
	const opened = await openBrowser(hub, shots, { args: github.browserArgs });
	browser = opened.browser;
	const { context, page, problems, snap } = opened;
	where = async () => `at ${current?.url()}: ${(await current?.locator('body').innerText().catch(() => '')) ?? ''}; ${problems.join('; ')}`;
	await signIn(page, hub);
	const connectCookie = async () => (await context.cookies(hub.origin)).find((c) => c.name === cookieName);

	// The first road: the one-time link in a tab of its own.
	const started = (await pageGraphql(page, `mutation { startGithubConnect(input: {}) { ${attemptFields} } }`)).startGithubConnect;
	const link = (await pageGraphql(page, 'mutation($id: ID!) { openGithubConnect(id: $id) { url } }', { id: started.id })).openGithubConnect.url;
	const ticket = new URL(link).searchParams.get('ticket') ?? '';
	step('the one-time link is the hub\'s connect page with a ticket', link.startsWith(`${hub.origin}/connect/github?ticket=`) && ticket.length > 0, link.replace(ticket, '…'));
	const tab = await context.newPage();
	current = tab;
	const seen = [];
	tab.on('request', (request) => seen.push({ url: request.url(), method: request.method(), body: request.postData() ?? '' }));
	await tab.goto(link);
	const create = tab.getByRole('button', { name: 'Create GitHub App' });
	await create.waitFor({ timeout: deadlineMs });
	const posted = seen.filter((r) => r.method === 'POST' && r.url.startsWith('https://github.com/settings/apps/new?state='));
	step(
		'the link leads through the hand-over page, which posts the manifest to GitHub by itself',
		posted.length === 1 && new URLSearchParams(posted[0].body).has('manifest') && seen.some((r) => r.url === `${hub.origin}/connect/github/start`),
		seen.map((r) => `${r.method} ${new URL(r.url).origin}${new URL(r.url).pathname}`).join(', ')
	);
	const bound = await connectCookie();
	step('the tab holds the connect cookie, HttpOnly and Lax, while at GitHub', bound?.httpOnly === true && bound?.sameSite === 'Lax' && bound?.secure === true, JSON.stringify(bound && { ...bound, value: '…' }));
	await snap('create-github-app');
	await create.click();
	const install = tab.getByRole('button', { name: 'Install' });
	await install.waitFor({ timeout: deadlineMs });
	step('after Create GitHub App the tab is on the App\'s install page', /^https:\/\/github\.com\/apps\/[^/]+\/installations\/new\?state=/.test(tab.url()), tab.url().split('?')[0]);
	await install.click();
	await tab.getByText('GitHub is connected. You can close this tab and go back to Pelko.').waitFor({ timeout: deadlineMs });
	step('after Install the tab says GitHub is connected', tab.url().startsWith(`${hub.origin}/connect/github/installed?`));
	// The hub's own pages wear the front end's look: its background, text
	// colour and type.
	const look = (p) =>
		p.evaluate(() => {
			const s = getComputedStyle(document.body);
			return { background: s.backgroundColor, color: s.color, font: s.fontFamily.split(',')[0].trim() };
		});
	const [pageLook, tabLook] = [await look(page), await look(tab)];
	step('the hub\'s "GitHub is connected" page looks like the front end', JSON.stringify(tabLook) === JSON.stringify(pageLook), `${JSON.stringify(tabLook)} beside ${JSON.stringify(pageLook)}`);
	await tab.screenshot({ path: `${shots}/connected-tab.png` });
	const made = github.requests().filter((r) => r.method === 'POST' && r.path === '/settings/apps/new');
	const manifest = made.length === 1 ? JSON.parse(new URLSearchParams(made[0].body ?? '').get('manifest') ?? 'null') : null;
	step('GitHub was asked for exactly the 8 permissions', sameEntries(manifest?.default_permissions, permissions), JSON.stringify(manifest?.default_permissions));
	step('the connect cookie is cleared at the end', (await connectCookie()) === undefined);
	const now = (await pageGraphql(page, `{ githubConnect { ${attemptFields} } }`)).githubConnect;
	step('the attempt reads CONNECTED with its account', now?.phase === 'CONNECTED' && now?.account !== null, JSON.stringify(now));

	// None of the link's secrets, nor the manifest, in the hub's log.
	const returned = (prefix) => seen.map((r) => r.url).find((u) => u.startsWith(prefix));
	const created = new URL(returned(`${hub.origin}/connect/github/created?`) ?? 'http://x/');
	const installPage = new URL(returned('https://github.com/apps/') ?? 'http://x/');
	const secrets = {
		ticket,
		cookie: bound?.value ?? '',
		code: created.searchParams.get('code') ?? '',
		'creation state': created.searchParams.get('state') ?? '',
		'installation state': installPage.searchParams.get('state') ?? ''
	};
	const log = hub.log();
	const leaked = Object.entries(secrets).filter(([, value]) => value === '' || log.includes(value));
	step(
		'the hub logged the connect routes but no ticket, cookie, code, state or manifest',
		log.includes('/connect/github/created') && leaked.length === 0 && !log.includes(manifest?.description ?? 'no manifest'),
		leaked.map(([name, value]) => `${name} ${value === '' ? 'not seen' : 'logged'}`).join(', ')
	);
	await tab.close();

	// The second road: the entry page's button, and GitHub never sending the
	// browser back after Install.
	github.scenario({ install: { no_redirect: true } });
	await follow(page, `ws://127.0.0.1:${hub.port}/graphql`);
	const second = (await pageGraphql(page, `mutation { startGithubConnect(input: {}) { id pageUrl } }`)).startGithubConnect;
	const entry = await context.newPage();
	current = entry;
	await entry.goto(second.pageUrl);
	const proceed = entry.getByRole('button', { name: 'Continue to GitHub' });
	await proceed.waitFor({ timeout: deadlineMs });
	step('the entry page says what happens and offers one button', await entry.getByText('Pelko makes a GitHub App in your account and keeps its key in the hub.', { exact: false }).isVisible());
	await snap('entry-page');
	await proceed.click();
	await entry.getByRole('button', { name: 'Create GitHub App' }).click();
	await entry.getByRole('button', { name: 'Install' }).click();
	await entry.getByText('The App is installed.').waitFor({ timeout: deadlineMs });
	step('GitHub keeps the tab after Install', entry.url().startsWith('https://github.com/'), entry.url().split('?')[0]);
	const events = () => page.evaluate(() => window.connectEvents);
	const connected = (list) => list.find((e) => e.data?.githubConnectChanged?.id === second.id && e.data.githubConnectChanged.phase === 'CONNECTED');
	await until('githubConnectChanged to show CONNECTED', async () => connected(await events()) !== undefined, 60_000).catch(() => {});
	const all = await events();
	const phases = all.map((e) => e.data?.githubConnectChanged?.phase ?? JSON.stringify(e));
	step(
		'the watch finds the installation and githubConnectChanged shows CONNECTED with the account',
		connected(all)?.data.githubConnectChanged.account !== null && phases.includes('APP_CREATED') && connected(all) !== undefined,
		phases.join(' ')
	);
	const accounts = (await pageGraphql(page, '{ sources { accounts { id } } }')).sources.flatMap((s) => s.accounts);
	step('both connections are source accounts', accounts.length === 2, JSON.stringify(accounts));
	await entry.close();
	step('no console errors on the way', problems.length === 0, problems.join('; '));
} catch (failure) {
	step('the GitHub connect flow ran to its end', false, `${failure?.stack ?? failure} ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
	github?.close();
}
process.exit(finish());
