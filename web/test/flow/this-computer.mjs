// This computer as a device, and screen sharing turned on in one press, in
// a real browser standing in for the desktop's main view: the built hub and
// gateway, and Xvnc on a network-namespace test host that also holds two
// VPN addresses (Xvnc answers on the first only). The desktop's
// `this_machine_read` reports the host's VPN address as this computer's.
// The offer on entering "/devices" with its defaults, "Don't ask again",
// saving with its SSH port check, no offer once it is a device; "Set up
// screen sharing" on the device's screen to a VNC tab, a Linux device with
// nothing on port 5900, and this Mac silent on it while the settings open.
//
//   node test/flow/this-computer.mjs HUB_BINARY GATEWAY_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs root and the environment of scripts/test-db.
import { deadlineMs, named, openBrowser, pending, sent, startHub, steps, until } from './harness.mjs';
import { desktopMarker, ok, unknown } from './desktop-marker.mjs';
import { desktopToken } from './desktop-origin.mjs';
import { startGateway } from './gateway-process.mjs';
import { vncHost } from './vnc-host.mjs';
import { probeDenyBut } from '../../../libs/testing/scripts/probe_deny.mjs';

const [hubBinary, gatewayBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !gatewayBinary || !webRoot || !shots) {
	console.error('usage: this-computer.mjs HUB_BINARY GATEWAY_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const needed = ['DeviceHosts', 'VpnLoginServer', 'TestRemoteConnection', 'UpdateDevice', 'CreateCheck', 'StartSession'];
const waiting = needed.filter((name) => pending.has(name));
if (waiting.length > 0) {
	skip('this computer and screen sharing', `${waiting.join(', ')} not served yet`);
	process.exit(finish());
}

const macAgent = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)';
let hub;
let gateway;
let host;
let browser;
let where = async () => '';
try {
	host = await vncHost({ password: 'desk-pw', mesh: true });
	gateway = await startGateway(gatewayBinary);
	// The hub reaches the host's two VPN addresses too, beside the test hosts'
	// networks: the VPN picture knows a device by an address of its range.
	const deny = probeDenyBut(`${host.meshAddress}/32`, `${host.silentMeshAddress}/32`);
	hub = await startHub(hubBinary, webRoot, { PELKO_GATEWAY: gateway.address, PELKO_GATEWAY_SECRET_FILE: gateway.secretFile, PELKO_PROBE_DENY: deny });
	const token = await desktopToken(hub);
	// The flow's own reads and set-up, signed in as the desktop is.
	const graphql = async (query, variables = {}) => {
		const answer = await fetch(`${hub.origin}/graphql`, {
			method: 'POST',
			headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
			body: JSON.stringify({ query, variables })
		}).then((r) => r.json());
		if (answer.errors?.length) throw new Error(`${query.split('(')[0]}: ${answer.errors[0].message}`);
		return answer.data;
	};
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;

	const machine = { name: 'workbench', user: 'alice', os: 'LINUX', vpnAddress: host.meshAddress, sshListening: true };
	const desk = await desktopMarker(page, ['keyStore', 'thisMachine', 'systemSettings', 'webViewTabs'], (name) => {
		switch (name) {
			case 'access_token_read':
				return ok(token);
			case 'hub_listener_check':
				return ok('own');
			case 'this_machine_read':
				return ok(machine);
			case 'sharing_settings_open':
				return ok(null);
			case 'link_status':
				return ok({ joined: false, state: 'stopped' });
			default:
				return unknown(name);
		}
	});
	await page.addInitScript((origin) => localStorage.setItem('pelko.hubAddress', origin), hub.origin);
	where = async () => {
		await snap('given-up').catch(() => {});
		return `at ${page.url()}: ${(await page.locator('body').innerText().catch(() => '')).slice(0, 600)}; ${problems.join('; ')}`;
	};
	// Operations the flow holds until it has read the step they answer.
	const held = new Map();
	await page.route(`${hub.origin}/graphql`, async (route) => {
		const body = route.request().postData() ?? '';
		const name = [...held.keys()].find((n) => body.includes(`mutation ${n}(`));
		if (name) await held.get(name).promise;
		await route.continue();
	});
	const hold = (name) => {
		let release;
		const promise = new Promise((resolve) => (release = resolve));
		held.set(name, { promise });
		return () => {
			held.delete(name);
			release();
		};
	};
	// A load in flight fails when another test changes the machine's
	// interfaces (ERR_NETWORK_CHANGED), and a route whose chunk failed stays
	// blank: such an entry is tried again. The requests from `mark` on are
	// the successful entry's.
	const visit = async (path, ready) => {
		for (let attempt = 1; ; attempt++) {
			const mark = requests.length;
			await page.goto(`${hub.origin}${path}`);
			try {
				await ready(attempt === 3 ? deadlineMs : deadlineMs / 2, mark);
				return mark;
			} catch (failure) {
				if (attempt === 3) throw failure;
				problems.length = 0;
			}
		}
	};
	// The hosts listings the hub has answered.
	let hostsAnswered = 0;
	page.on('requestfinished', (request) => {
		if (named(request.postData() ?? '', 'DeviceHosts')) hostsAnswered++;
	});
	const settled = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
	const since = (mark, name) => sent(requests.slice(mark), name).length;
	// The list is read and the offer settled: its hosts answered.
	const entered = async () => {
		const answered = hostsAnswered;
		const mark = await visit('/devices', async (timeout) => {
			await until('the hosts listed', async () => hostsAnswered > answered, timeout);
			await page.getByRole('table').waitFor({ timeout });
		});
		await settled();
		return mark;
	};

	// ---- the offer on entry ----
	const offer = page.getByRole('dialog', { name: 'Add this computer?' });
	await visit('/devices', (timeout) => offer.waitFor({ timeout }));
	const value = (label) => offer.getByLabel(label, { exact: true }).inputValue();
	step(
		'entering the devices offers this computer with its name, VPN address, kind and system',
		(await value('Name')) === 'workbench' && (await value('Host')) === host.meshAddress && (await value('Kind')) === 'workstation' && (await value('Operating system')) === 'LINUX'
	);
	step(
		'with SSH on as its user, and the Linux hint',
		(await offer.getByLabel('Enable SSH').isChecked()) &&
			(await value('User name')) === 'alice' &&
			(await offer.getByText('Adding this computer? SSH needs its SSH server on.').isVisible()) &&
			(await offer.getByRole('radio', { name: 'This computer' }).isVisible())
	);
	await snap('offer');
	await offer.getByRole('button', { name: "Don't ask again on this computer" }).click();
	await offer.waitFor({ state: 'detached', timeout: deadlineMs });
	step('"Don\'t ask again" stores the key', (await page.evaluate(() => localStorage.getItem('pelko.thisMachine.dontAsk'))) === 'true');
	let mark = await visit('/devices', (timeout) => page.getByRole('heading', { name: 'No devices yet' }).waitFor({ timeout }));
	await settled();
	step('then entering lists no hosts and offers nothing', since(mark, 'DeviceHosts') === 0 && desk.called('this_machine_read').length === 1 && (await page.getByRole('dialog').count()) === 0);

	// "Add device" still offers this computer, without the "Don't ask".
	await page.getByRole('button', { name: 'Add device' }).first().click();
	const add = page.getByRole('dialog', { name: 'Add device' });
	await add.waitFor({ timeout: deadlineMs });
	step(
		'"Add device" offers "This computer" beside "Another device"',
		(await add.getByRole('radio', { name: 'This computer' }).isVisible()) &&
			(await add.getByRole('radio', { name: 'Another device' }).getAttribute('aria-checked')) === 'true' &&
			(await add.getByRole('button', { name: /Don't ask/ }).count()) === 0
	);
	await add.getByRole('button', { name: 'Cancel' }).click();
	await add.waitFor({ state: 'detached', timeout: deadlineMs });

	// ---- saving this computer ----
	await page.evaluate(() => localStorage.removeItem('pelko.thisMachine.dontAsk'));
	await visit('/devices', (timeout) => offer.waitFor({ timeout }));
	await offer.getByRole('button', { name: 'Save' }).click();
	await page.waitForURL(/\/devices\/[0-9a-f-]{36}$/, { timeout: deadlineMs });
	const id = page.url().split('/').at(-1);
	const made = await graphql(
		'query Made($id: ID!) { device(id: $id) { name host kind os ssh { enabled port username } vnc { enabled } checks { name type config { __typename ... on TcpConfig { port timeoutMs } } } } }',
		{ id }
	);
	const d = made.device;
	step(
		'"Save" makes the device as offered',
		d.name === 'workbench' && d.host === host.meshAddress && d.kind === 'workstation' && d.os === 'LINUX' && d.ssh?.enabled === true && d.ssh.port === 22 && d.ssh.username === 'alice',
		JSON.stringify(d)
	);
	step(
		'with its "SSH port" check on TCP 22 within 5000 ms and no ping check',
		d.checks.length === 1 && d.checks[0].name === 'SSH port' && d.checks[0].type === 'TCP' && d.checks[0].config.port === 22 && d.checks[0].config.timeoutMs === 5000,
		JSON.stringify(d.checks)
	);
	mark = await entered();
	step('once it is a device, entering offers nothing', since(mark, 'DeviceHosts') === 1 && (await page.getByRole('dialog').count()) === 0);

	// ---- screen sharing on this computer, from its screen ----
	const setUp = page.getByRole('button', { name: 'Set up screen sharing' });
	await visit(`/devices/${id}`, (timeout) => setUp.waitFor({ timeout }));
	const releaseTest = hold('TestRemoteConnection');
	const releaseUpdate = hold('UpdateDevice');
	await setUp.click();
	await page.getByText('Checking port 5900.').waitFor({ timeout: deadlineMs });
	releaseTest();
	await page.getByText('Turning on screen sharing.').waitFor({ timeout: deadlineMs });
	releaseUpdate();
	await page.getByRole('tab', { name: /workbench/ }).waitFor({ timeout: deadlineMs });
	const turned = (await graphql('query Vnc($id: ID!) { device(id: $id) { vnc { enabled port username } } }', { id })).device.vnc;
	step(
		'"Set up screen sharing" checks port 5900, turns VNC on as this computer\'s user and opens a VNC tab',
		turned?.enabled === true && turned.port === 5900 && turned.username === 'alice' && since(0, 'TestRemoteConnection') === 1,
		JSON.stringify(turned)
	);
	await snap('vnc-tab');
	step('the device screen takes the answer: no set-up button any more', (await setUp.count()) === 0);

	// ---- a Linux device with nothing on port 5900 ----
	const site = (await graphql('query { sites { id } }')).sites[0].id;
	const create = (name, deviceHost, os) =>
		graphql('mutation Add($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
			input: { siteId: site, name, host: deviceHost, os, addDefaultCheck: false }
		});
	await create('silent', host.address, 'LINUX');
	await entered();
	const silentRow = page.getByRole('row').filter({ hasText: 'silent' });
	await silentRow.getByRole('button', { name: 'Set up screen sharing' }).click();
	const noAnswer = 'No answer on port 5900. Screen Sharing (or the VNC server) is off, or the VPN rule blocks the port.';
	await silentRow.getByText(noAnswer).waitFor({ timeout: deadlineMs });
	step('a Linux device with nothing on port 5900 says so, with "Close"', await silentRow.getByRole('button', { name: 'Close' }).isVisible());
	await snap('no-answer');
	await silentRow.getByRole('button', { name: 'Close' }).click();
	await silentRow.getByText(noAnswer).waitFor({ state: 'detached', timeout: deadlineMs });

	// ---- this Mac, silent on port 5900 ----
	Object.assign(machine, { name: 'studio', os: 'MACOS', vpnAddress: host.silentMeshAddress });
	await create('studio', host.silentMeshAddress, 'MACOS');
	const cdp = await page.context().newCDPSession(page);
	await cdp.send('Network.setUserAgentOverride', { userAgent: macAgent });
	await entered();
	const macRow = page.getByRole('row').filter({ hasText: 'studio' });
	const tests = since(0, 'TestRemoteConnection');
	await macRow.getByRole('button', { name: 'Set up screen sharing' }).click();
	await macRow.getByText('Turn on Screen Sharing in System Settings. Checking again every few seconds.').waitFor({ timeout: deadlineMs });
	await until('a test again', async () => since(0, 'TestRemoteConnection') >= tests + 2, 3 * deadlineMs);
	step('this Mac silent on port 5900 opens the Sharing settings and tests again', desk.called('sharing_settings_open').length === 1);
	await snap('waiting');
	await page.keyboard.press('Escape');
	await macRow.getByText('Turn on Screen Sharing in System Settings.', { exact: false }).waitFor({ state: 'detached', timeout: deadlineMs });
	step('Escape cancels the wait', (await macRow.getByRole('button', { name: 'Set up screen sharing' }).isVisible()) && desk.called('sharing_settings_open').length === 1);

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (failure) {
	step('the flow ran to its end', false, `${String(failure?.stack ?? failure)} ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
	await gateway?.stop();
	await host?.close();
}
process.exit(finish());
