// The desktop app's first run in a real browser: the page stands in for the
// desktop's main view, with a marker whose commands this script answers. The
// key store, the listener check, the local hub's commands, stay awake and the
// link's join are the script's stand-ins; the hub they report is the built
// hub beside a link agent (behind the desktop's origin proxy), whose
// operator account the stand-in makes with `pelko-hub operator create` and
// the code the page was given. Start-up guard to "/welcome"; creating a hub
// to "/devices" with a port held by another program on the way; the local
// hub and stay awake in Settings; joining with an invite; the sign-in
// screen's hub line and listener gate, on a desktop that can make a hub here
// and on one that cannot.
//
//   node test/flow/welcome.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR LINK_BINARY RELAY_BINARY
//
// Needs the environment of scripts/test-db.
import { execFileSync } from 'node:child_process';
import { deadlineMs, openBrowser, pending, sent, startHub, steps, until } from './harness.mjs';
import { desktopMarker } from './desktop-marker.mjs';
import { desktopProxy } from './desktop-origin.mjs';
import { startAgent } from './link-agent.mjs';

const [hubBinary, webRoot, shots, linkBinary, relayBinary] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots || !linkBinary || !relayBinary) {
	console.error('usage: welcome.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR LINK_BINARY RELAY_BINARY');
	process.exit(2);
}

const secret = 'KRUGS4ZANFZSA5DIMUQGWZLZEBTG64RA';
const password = 'twelve or more characters';
const totp = (at) => execFileSync('oathtool', ['--totp', '-b', '--now', new Date(at).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC'), secret]).toString().trim();
const timeStep = (at) => Math.floor(at / 30_000);
const fingerprint = '5e'.repeat(32);
// A hub address where nothing listens.
const nowhere = 'http://127.0.0.1:1';
const { step, skip, finish } = steps();

let agent;
let hub;
let proxy;
let browser;
try {
	if (['Login', 'CreateLinkInvite', 'Devices'].some((d) => pending.has(d))) {
		skip('the first run', 'the hub does not serve its documents yet');
		process.exit(finish());
	}
	agent = await startAgent(linkBinary, relayBinary);
	// Started as pelko-local-hub starts the user's own hub.
	hub = await startHub(
		hubBinary,
		webRoot,
		{ ...agent.env, PELKO_STARTED_BY: 'local-hub', PELKO_RELAY_COMMAND: "'/home/a b/.local/share/pelko/hub/programs/pelko-local-hub' install --relay HOST:PORT" },
		{ operator: false }
	);
	proxy = await desktopProxy(hub.port);
	const front = { ...hub, origin: proxy.origin, port: proxy.port };
	// The default hub is outside: nothing may reach it.
	const opened = await openBrowser(front, shots, { args: ['--host-resolver-rules=MAP hub.pelko.app ~NOTFOUND'] });
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;

	// ---- the desktop's stand-ins ----
	const desk = {
		tokens: new Map(),
		listener: 'own',
		calls: [],
		hub: { installed: false, state: 'stopped', reads: 0, account: null },
		stay: { level: 'off', batteryFloor: null, held: 'off', pause: null, lid: 'needs-set-up' },
		keySaves: 0,
		spent: new Set(),
		link: { joined: false, state: 'stopped' }
	};
	const called = (name) => desk.calls.filter((c) => c.name === name);
	const statusNow = () => {
		const h = desk.hub;
		if (!h.installed) return { installed: false, running: false };
		// A started hub reads "starting" twice, then "ready".
		if (h.state === 'starting' && ++h.reads > 2) h.state = 'ready';
		const ready = h.state === 'ready';
		return { installed: true, running: h.state !== 'stopped', state: h.state, ...(ready ? { hub: `127.0.0.1:${front.port}`, link: { state: 'up', since: new Date().toISOString() } } : {}) };
	};
	const answer = (name, args) => {
		const ok = (value) => ({ ok: value });
		const err = (code, message) => ({ err: { code, message } });
		switch (name) {
			case 'access_token_read':
				return ok(desk.tokens.get(args.origin) ?? null);
			case 'access_token_write':
				desk.tokens.set(args.origin, args.token);
				return ok(null);
			case 'access_token_clear':
				desk.tokens.delete(args.origin);
				return ok(null);
			case 'hub_listener_check':
				return ok(desk.listener);
			case 'link_status':
				return ok(desk.link);
			case 'link_leave':
				desk.link = { joined: false, state: 'stopped' };
				return ok(null);
			case 'local_hub_carried':
				return ok(true);
			case 'local_hub_install':
			case 'local_hub_start':
				desk.hub.installed = true;
				desk.hub.state = 'starting';
				desk.hub.reads = 0;
				return ok(null);
			case 'local_hub_stop':
				desk.hub.state = 'stopped';
				return ok(null);
			case 'local_hub_status':
				return ok(statusNow());
			case 'local_hub_account':
				return ok(desk.hub.account);
			case 'local_hub_totp_new':
				return ok({ secret, uri: `otpauth://totp/Pelko:${args.name}?secret=${secret}&issuer=Pelko` });
			case 'local_hub_account_create': {
				const a = args.account;
				// Recovering the account: the stand-in checks the code itself.
				if (desk.hub.account !== null) {
					if (![totp(Date.now()), totp(Date.now() - 30_000)].includes(a.code) || a.secret !== secret) return err('refused', 'the hub refused the account; check the code and try again');
					desk.hub.account = { name: a.name, totp: true };
					desk.recovered = a.name;
					return ok(null);
				}
				const made = hub.createOperator(a.name, `${a.password}\n${a.secret}\n${a.code}\n`);
				if (!made.ok) return err('refused', 'the hub refused the account; check the code and try again');
				desk.hub.account = { name: a.name, totp: true };
				return ok(null);
			}
			case 'local_hub_key_save':
				// The save dialog, answered with a place.
				desk.keySaves++;
				return ok(true);
			case 'stay_awake_read':
				return ok(desk.stay);
			case 'stay_awake_choose':
				if (desk.refuseChoice) return err('unsaved', 'the choice could not be saved');
				desk.stay = { ...desk.stay, level: args.level, held: args.level };
				return ok(desk.stay);
			case 'stay_awake_floor':
				desk.stay = { ...desk.stay, batteryFloor: args.floor };
				return ok(desk.stay);
			case 'link_join':
				if (!args.invite.startsWith('pelko-invite.1.')) return err('bad-invite', 'this is not an invite: it must start with pelko-invite.1.');
				if (desk.spent.has(args.invite)) return err('no-answer', 'the hub did not answer: the invite is used, expired or wrong, or the hub is off');
				desk.spent.add(args.invite);
				return ok({ fingerprint, port: front.port });
			default:
				return { shell: `command ${name} not found` };
		}
	};
	desk.calls = (await desktopMarker(page, ['keyStore', 'localHub', 'stayAwake'], answer)).calls;
	const saved = () => page.evaluate(() => localStorage.getItem('pelko.hubAddress'));

	// ---- the start-up guard and the welcome screen ----
	await page.goto(`${front.origin}/`);
	await page.waitForURL(`${front.origin}/welcome`, { timeout: deadlineMs });
	const create = page.getByRole('link', { name: 'Create a hub on this computer' });
	await create.waitFor({ timeout: deadlineMs });
	step('no saved hub and no token: the guard goes to the welcome', page.url() === `${front.origin}/welcome`);
	step(
		'the welcome offers joining and creating, and signing in only by address',
		(await page.getByRole('link', { name: 'Join a hub' }).isVisible()) &&
			(await page.getByText('Not yet available.').isVisible()) &&
			(await page.getByRole('link', { name: 'Use a hub address' }).isVisible())
	);
	await snap('welcome');

	// ---- creating a hub ----
	await create.click();
	await page.getByRole('heading', { name: 'Make your account' }).waitFor({ timeout: deadlineMs });
	step('the hub installs and is polled until it is ready', called('local_hub_install').length === 1 && called('local_hub_status').length >= 4 && desk.hub.state === 'ready');
	step('a hub without an account goes to step 2', await page.getByText('Step 2 of 6').isVisible());
	await snap('account');
	await page.getByLabel('User name').fill('alice');
	await page.getByLabel('Password', { exact: true }).fill('too short');
	await page.getByLabel('Repeat password').fill('too short');
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByText('Use at least 12 characters.').waitFor({ timeout: deadlineMs });
	step('a short password is refused', desk.hub.account === null);
	await page.getByLabel('Password', { exact: true }).fill(password);
	await page.getByLabel('Repeat password').fill(password);
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByRole('img', { name: 'Authenticator code for Pelko' }).waitFor({ timeout: deadlineMs });
	step('the key shows as a QR code and in groups of four', await page.getByText('KRUG S4ZA NFZS A5DI MUQG WZLZ EBTG 64RA').isVisible());
	await snap('authenticator');
	// A wrong code first: the hub refuses, the boxes are drawn afresh.
	const wrong = String((Number(totp(Date.now())) + 1) % 1_000_000).padStart(6, '0');
	await page.getByLabel('Digit 1 of 6').pressSequentially(wrong);
	await page.getByText('Wrong code. Wait for a new one.').waitFor({ timeout: deadlineMs });
	step('a wrong code makes no account', desk.hub.account === null);
	// The port is held by another program: nothing is sent to it.
	desk.listener = 'other';
	const madeAt = Date.now();
	await page.getByLabel('Digit 1 of 6').pressSequentially(totp(madeAt));
	await page.getByRole('heading', { name: 'Sign in to your hub' }).waitFor({ timeout: deadlineMs });
	const held = page.getByText("Another program holds the hub's port. The hub on this port runs as another user of this computer, so Pelko sends it nothing. The desktop signs in only to a loopback hub of your own user (pelko-local-hub) or to an https hub.");
	await held.waitFor({ timeout: deadlineMs });
	step('a port another program holds stops the flow before any password is sent', sent(requests, 'Login').length === 0 && (await saved()) === null);
	await snap('port-held');
	desk.listener = 'own';
	await page.getByRole('button', { name: 'Retry' }).click();
	await page.getByText('Wait for the next code: the one that made the account cannot sign in.').waitFor({ timeout: deadlineMs });
	step('once the port is this app\'s, the sign-in asks for the next code', (await saved()) === front.origin && (await page.getByText(/^Next code in \d+ s\.$/).isVisible()));
	await snap('next-code');
	await page.getByLabel('Digit 1 of 6').pressSequentially(totp(madeAt + 30_000));
	await page.getByRole('heading', { name: 'Back up the hub key' }).waitFor({ timeout: deadlineMs });
	step('signing in keeps the token for the hub', typeof desk.tokens.get(front.origin) === 'string' && desk.tokens.get(front.origin).length > 0);
	await page.getByRole('button', { name: 'Save a copy' }).click();
	await page.getByRole('heading', { name: 'Invite your next device' }).waitFor({ timeout: deadlineMs });
	step('the key is saved through the dialog', desk.keySaves === 1);
	await page.getByText('This computer is the hub: checks stop while it sleeps.').waitFor({ timeout: deadlineMs });
	step('a hub that sleeps says so', called('stay_awake_read').length === 1);
	await page.getByLabel('Device name').fill('laptop');
	await page.getByRole('button', { name: 'Make invite' }).click();
	await page.getByRole('img', { name: 'Invite for laptop' }).waitFor({ timeout: deadlineMs });
	const invite = await page.getByLabel('Invite', { exact: true }).inputValue();
	step('the invite is made with the new sign-in', invite.startsWith('pelko-invite.1.') && agent.ctl('invites.list').length === 1);
	await snap('invite');
	// The hub's relay is its own, on loopback: the invite says it serves
	// this computer only, and how another computer can be invited.
	const here = `This invite serves this computer only: its relay, ${agent.relayAt}, is on loopback. Here, open Pelko, choose "Join a hub", then paste this. Works once.`;
	const elsewhere =
		"For laptop on another computer, give the hub a relay it reaches, then make another invite: on the hub's computer, run '/home/a b/.local/share/pelko/hub/programs/pelko-local-hub' install --relay HOST:PORT, with an address of that computer's that the device reaches and a free port for HOST:PORT; the hub then runs the relay there.";
	step(
		'an invite on the loopback relay says it serves this computer only and how to name a relay',
		(await page.getByText(here, { exact: true }).isVisible()) && (await page.getByText(elsewhere, { exact: true }).isVisible()) && !(await page.getByText('On laptop, open Pelko').isVisible())
	);
	await page.getByRole('button', { name: 'Done' }).click();
	await page.waitForURL(`${front.origin}/devices`, { timeout: deadlineMs });
	await page.getByRole('heading', { name: 'No devices yet' }).waitFor({ timeout: deadlineMs });
	step('"Done" lands on the devices of the new hub', page.url() === `${front.origin}/devices`);
	await snap('devices');

	// ---- Settings: this computer's hub and stay awake ----
	await page.goto(`${front.origin}/settings`);
	const local = page.locator('[data-section="settings-local-hub"]');
	await local.getByText('Ready. Link up: devices can join.').waitFor({ timeout: deadlineMs });
	await local.getByRole('button', { name: 'Stop' }).click();
	await local.getByText('Stopped. Starts at the next sign-in to this computer.').waitFor({ timeout: deadlineMs });
	await local.screenshot({ path: `${shots}/local-hub-stopped.png` });
	step('"This computer\'s hub" stops the hub', called('local_hub_stop').length === 1 && (await local.getByRole('button', { name: 'Recover account' }).isDisabled()));
	await local.getByRole('button', { name: 'Start' }).click();
	await local.getByText('Ready. Link up: devices can join.').waitFor({ timeout: deadlineMs });
	step('and starts it again, waiting until it is ready', called('local_hub_start').length === 1 && called('local_hub_status').filter((c) => c).length > 0 && desk.hub.reads >= 3);
	await local.getByRole('button', { name: 'Recover account' }).click();
	const recovery = page.getByRole('dialog', { name: 'Recover account' });
	await recovery.getByRole('heading', { name: 'New name and password' }).waitFor({ timeout: deadlineMs });
	step('the recovery dialog asks for a new name and password first', true);
	await recovery.getByRole('button', { name: 'Close' }).click();
	await recovery.waitFor({ state: 'detached', timeout: deadlineMs });

	const awake = page.locator('[data-section="settings-stay-awake"]');
	const level = awake.getByLabel('Stay awake');
	await awake.getByText('Sleeps as usual.').waitFor({ timeout: deadlineMs });
	await awake.getByText('This computer is the hub: checks stop while it sleeps.').waitFor({ timeout: deadlineMs });
	step('stay awake reads the status and warns that the hub sleeps', (await level.inputValue()) === 'off');
	step('lid-closed cannot be chosen before its set-up', await awake.locator('option[value="lid-closed"]').isDisabled());
	// A change from the tray arrives as the shell's event.
	desk.stay = { ...desk.stay, level: 'awake', held: 'awake' };
	await page.evaluate((status) => window.__PELKO_DESKTOP__.deliver('stay-awake', status), desk.stay);
	await awake.getByText('No idle sleep. The display can sleep.').waitFor({ timeout: deadlineMs });
	step('a tray change moves the "Stay awake" choice', (await level.inputValue()) === 'awake');
	await level.selectOption('off');
	await awake.getByText('Sleeps as usual.').waitFor({ timeout: deadlineMs });
	step('choosing a level sends it', called('stay_awake_choose').at(-1)?.args.level === 'off');
	desk.refuseChoice = true;
	await level.selectOption('awake');
	await awake.getByText('Not saved. Nothing changed.').waitFor({ timeout: deadlineMs });
	step('a refused choice snaps back to the level in force', (await awake.getByLabel('Stay awake').inputValue()) === 'off');
	desk.refuseChoice = false;
	await awake.screenshot({ path: `${shots}/stay-awake.png` });

	// Recovering the account of the hub this front end talks to signs out.
	await local.getByRole('button', { name: 'Recover account' }).click();
	await recovery.getByLabel('User name').fill('alice2');
	await recovery.getByLabel('Password', { exact: true }).fill(password);
	await recovery.getByLabel('Repeat password').fill(password);
	await recovery.getByRole('button', { name: 'Continue' }).click();
	await recovery.getByRole('heading', { name: 'New authenticator key' }).waitFor({ timeout: deadlineMs });
	await recovery.getByLabel('Digit 1 of 6').pressSequentially(totp(Date.now()));
	await page.waitForURL(`${front.origin}/sign-in`, { timeout: deadlineMs });
	step('recovering the account of this hub clears its token and goes to sign-in', desk.recovered === 'alice2' && !desk.tokens.has(front.origin));

	// A hub installed, ready and with an account: no new install, straight to place 4.
	await page.goto(`${front.origin}/welcome/create`);
	await page.getByText("This computer's hub already has an account. Sign in with it.").waitFor({ timeout: deadlineMs });
	step('a ready hub with an account is not installed again and jumps to step 4 of 6', called('local_hub_install').length === 1 && (await page.getByText('Step 4 of 6').isVisible()));
	await snap('existing');

	// ---- joining a hub ----
	await page.goto(`${front.origin}/welcome/join`);
	const field = page.getByLabel('Invite', { exact: true });
	await field.fill('  not an invite  ');
	await page.getByRole('button', { name: 'Join' }).click();
	await page.getByText('Not an invite. Paste the whole text, starting with pelko-invite.1.').waitFor({ timeout: deadlineMs });
	step('a bad invite keeps the pasted text', (await field.inputValue()) === '  not an invite  ');
	await field.fill(`\n\n${invite}\n\n`);
	await page.getByRole('button', { name: 'Join' }).click();
	await page.getByRole('heading', { name: 'Joined the hub' }).waitFor({ timeout: deadlineMs });
	step(
		'a pasted invite is trimmed, and the joined view shows the device key',
		called('link_join').at(-1)?.args.invite === invite && (await page.getByText(Array(32).fill('5E').join(':')).isVisible())
	);
	step('the old token of the local address is cleared before it is saved', !desk.tokens.has(front.origin) && (await saved()) === front.origin);
	await snap('joined');
	await page.getByRole('button', { name: 'Sign in' }).click();
	await page.waitForURL(`${front.origin}/sign-in`, { timeout: deadlineMs });

	// ---- the guard and the sign-in screen in the desktop ----
	await page.goto(`${front.origin}/devices`);
	await page.waitForURL(`${front.origin}/sign-in`, { timeout: deadlineMs });
	step('a saved hub without a token goes to sign-in', true);
	await page.getByRole('button', { name: 'Change' }).click();
	const address = page.getByLabel('Hub address');
	await address.fill('http://hub.example.org');
	await address.press('Enter');
	await page.getByText('The hub address must use https. Only this computer may use http.').waitFor({ timeout: deadlineMs });
	// This computer by its name: the hub's own address is what to type.
	await address.fill('http://localhost:8443');
	await address.press('Enter');
	await page.getByText("Use the hub's own address http://127.0.0.1:8443.").waitFor({ timeout: deadlineMs });
	// No port, a port out of range, where a hub listens: each says what to
	// type, an example of this computer at the port of the user's own hub.
	for (const [typed, told] of [
		['http://127.0.0.1', `Add the hub's port, for example http://127.0.0.1:${front.port}.`],
		['http://127.0.0.1:99999', `Use a port from 1 to 65535, for example http://127.0.0.1:${front.port}.`],
		['http://0.0.0.0', `0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:${front.port}.`],
		['http://0.0.0.0:8443', `0.0.0.0 is where a hub listens, not an address to reach it at. Use the hub's own address http://127.0.0.1:${front.port}.`],
		['hub.example.org:70000', 'Use a port from 1 to 65535, for example hub.example.org:8443.']
	]) {
		await address.fill(typed);
		await address.press('Enter');
		await page.getByText(told, { exact: true }).waitFor({ timeout: deadlineMs });
	}
	step("the hub field's examples of this computer name the port of the user's own hub", desk.hub.state === 'ready' && front.port !== 8443);
	await address.press('Escape');
	await page.getByRole('button', { name: 'Change' }).waitFor({ timeout: deadlineMs });
	step('a typo in the hub address stops with the parse sentence and keeps the hub', (await saved()) === front.origin);
	// An address at which nothing answers, while this computer's hub runs
	// at another: the advice names the running hub's address.
	desk.listener = 'none';
	await page.getByRole('button', { name: 'Change' }).click();
	await address.fill(nowhere);
	await address.press('Enter');
	const nothing = page.getByRole('alert').filter({ hasText: 'Nothing answers at the hub address' });
	await nothing.waitFor({ timeout: deadlineMs });
	const toldOwn = (await nothing.textContent()) ?? '';
	step(
		"an address where nothing answers names this computer's running hub",
		toldOwn.includes(`Start this computer's hub, or the link to your hub. This computer's hub runs at http://127.0.0.1:${front.port}: use that address.`),
		toldOwn
	);
	await snap('sign-in-nothing-answers');
	desk.listener = 'own';
	await page.evaluate((origin) => localStorage.setItem('pelko.hubAddress', origin), front.origin);
	await page.reload();
	await page.getByRole('button', { name: 'Change' }).waitFor({ timeout: deadlineMs });
	await page.getByLabel('User name').fill('alice');
	await page.getByLabel('Password').fill(password);
	desk.listener = 'other';
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByText("Another program holds the hub's port").waitFor({ timeout: deadlineMs });
	step('a port another program holds keeps Continue disabled', await page.getByRole('button', { name: 'Continue' }).isDisabled());
	await snap('sign-in-held');
	desk.listener = 'own';
	await page.getByRole('button', { name: 'Check again' }).click();
	await page.getByRole('button', { name: 'Check again' }).waitFor({ state: 'detached', timeout: deadlineMs });
	await page.getByRole('button', { name: 'Continue' }).click();
	step('nothing was sent while the port was held', sent(requests, 'Login').length === 1);
	// The hub takes each time step once: the next sign-in waits for the step
	// after the one the flow signed in with.
	await until('the next time step', async () => timeStep(Date.now()) > timeStep(madeAt), 35_000);
	await page.getByLabel('Digit 1 of 6').pressSequentially(totp(Date.now() + 30_000));
	await page.waitForURL(`${front.origin}/devices`, { timeout: deadlineMs });
	step('signing in keeps the new token and moves to the devices', typeof desk.tokens.get(front.origin) === 'string');

	// ---- Settings: the link to the hub, and leaving it ----
	const kept = desk.tokens.get(front.origin);
	const hubSection = page.locator('[data-section="settings-hub"]');
	desk.link = { joined: true, state: 'up', port: front.port, path: 'direct', latencyMs: 2.6 };
	await page.goto(`${front.origin}/settings`);
	await hubSection.getByText('Up: direct, 3 ms.').waitFor({ timeout: deadlineMs });
	step('a joined link that is up shows its path and latency', await hubSection.getByText('Link to the hub').isVisible());
	desk.link = { joined: true, state: 'down', port: 4123, reason: 'port-taken' };
	await page.reload();
	await hubSection.getByText('Down: another program holds port 4123.').waitFor({ timeout: deadlineMs });
	step('a link whose port is taken says which', true);
	desk.link = { joined: true, state: 'up', port: front.port, path: 'relayed' };
	await page.reload();
	await hubSection.getByRole('button', { name: 'Leave this hub' }).click();
	const leave = page.getByRole('dialog', { name: 'Leave this hub?' });
	await leave.waitFor({ timeout: deadlineMs });
	step('"Leave this hub" asks first', await leave.getByText('This device stops its link and removes its key. Rejoining needs a new invite.').isVisible());
	await snap('leave');
	await leave.getByRole('button', { name: 'Leave this hub' }).click();
	await page.waitForURL(`${front.origin}/welcome`, { timeout: deadlineMs });
	step(
		'leaving stops the link, clears the token of its address and forgets the address',
		called('link_leave').length === 1 && called('access_token_clear').at(-1)?.args.origin === `http://127.0.0.1:${front.port}` && !desk.tokens.has(front.origin) && (await saved()) === null
	);
	// A link that gives no port: nothing to clean up, and still the welcome.
	desk.tokens.set(front.origin, kept);
	await page.evaluate((origin) => localStorage.setItem('pelko.hubAddress', origin), front.origin);
	desk.link = { joined: true, state: 'starting' };
	const clears = called('access_token_clear').length;
	await page.goto(`${front.origin}/settings`);
	await hubSection.getByText('Starting.').waitFor({ timeout: deadlineMs });
	await hubSection.getByRole('button', { name: 'Leave this hub' }).click();
	await leave.getByRole('button', { name: 'Leave this hub' }).click();
	await page.waitForURL(`${front.origin}/welcome`, { timeout: deadlineMs });
	step(
		'a link without a port skips the clean-up and still lands on the welcome',
		called('link_leave').length === 2 && called('access_token_clear').length === clears && desk.tokens.get(front.origin) === kept && (await saved()) === front.origin
	);

	// A token kept, but the port is another program's: sign-in again.
	desk.listener = 'other';
	await page.goto(`${front.origin}/devices`);
	await page.waitForURL(`${front.origin}/sign-in`, { timeout: deadlineMs });
	step('a kept token of a loopback hub another program holds goes to sign-in', true);
	// The refusal leads to the welcome's choices, the saved address kept.
	const refusal = page.getByRole('alert').filter({ hasText: "Another program holds the hub's port" });
	await refusal.getByRole('link', { name: 'Create a hub on this computer, or join one' }).click();
	await page.waitForURL(`${front.origin}/welcome`, { timeout: deadlineMs });
	await page.getByRole('link', { name: 'Create a hub on this computer' }).waitFor({ timeout: deadlineMs });
	step(
		"the held port's refusal leads to the welcome's choices and keeps the saved address",
		(await page.getByRole('link', { name: 'Join a hub' }).isVisible()) && (await saved()) === front.origin
	);
	await page.getByRole('link', { name: 'Use a hub address' }).click();
	await page.waitForURL(`${front.origin}/sign-in`, { timeout: deadlineMs });
	await refusal.waitFor({ timeout: deadlineMs });
	desk.listener = 'own';
	await refusal.getByRole('button', { name: 'Check again' }).click();
	await refusal.waitFor({ state: 'detached', timeout: deadlineMs });
	await page.getByRole('link', { name: 'Create a hub on this computer, or join one' }).waitFor({ timeout: deadlineMs });
	step('without a refusal the sign-in still leads to the welcome', (await saved()) === front.origin);

	// A desktop whose shell cannot make a hub here offers neither way of
	// the welcome: not under the hub line, not in the held port's refusal.
	const without = await opened.context.newPage();
	await desktopMarker(without, ['keyStore', 'stayAwake'], answer, { hubAddress: front.origin });
	for (const [listener, shown] of [
		['own', without.getByRole('button', { name: 'Change' })],
		['other', without.getByRole('alert').filter({ hasText: "Another program holds the hub's port" })]
	]) {
		desk.listener = listener;
		await without.goto(`${front.origin}/sign-in`);
		await shown.waitFor({ timeout: deadlineMs });
		step(
			`a desktop that cannot make a hub here offers no welcome at the sign-in (listener ${listener})`,
			(await without.getByRole('link', { name: 'Create a hub on this computer, or join one' }).count()) === 0
		);
	}
	desk.listener = 'own';
	// Nor does it ask for the port of a hub of its own: the example is the
	// usual one.
	await without.goto(`${front.origin}/sign-in`);
	await without.getByRole('button', { name: 'Change' }).click();
	await without.getByLabel('Hub address').fill('http://127.0.0.1');
	await without.getByLabel('Hub address').press('Enter');
	await without.getByText("Add the hub's port, for example http://127.0.0.1:8443.", { exact: true }).waitFor({ timeout: deadlineMs });
	step("a desktop that cannot make a hub here names the usual port in the hub field's examples", true);
	await without.close();

	// The address nothing answers at, which the page tried while it was the saved one.
	const own = problems.filter((p) => !p.includes('hub.pelko.app') && !p.includes('ERR_NAME_NOT_RESOLVED') && !p.includes(`${nowhere.slice('http://'.length)}/`));
	step('no console error, refused policy or off-origin request', own.length === 0, own.join('; '));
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
