// The operator's first steps in a real browser: Debian's chromium, driven by
// playwright-core, against the built hub on a throwaway PostgreSQL database,
// with the operator made by `pelko-hub operator create` and its code from
// oathtool. Traffic stays on loopback.
//
//   node test/flow/sign-in.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs } from './offline-browser.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: sign-in.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}
const ownerUrl = process.env.PELKO_TEST_PG_OWNER_URL;
const runtimeUrl = process.env.PELKO_TEST_PG_RUNTIME_URL;
if (!ownerUrl || !runtimeUrl) {
	console.error('sign-in.mjs runs under scripts/test-db');
	process.exit(2);
}

const deadlineMs = 20_000;
// Documents whose hub area is not served yet; their steps wait for it.
const pending = new Set(JSON.parse(readFileSync(new URL('../../src/lib/operations/pending.json', import.meta.url), 'utf8')));
const secret = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
const password = 'a long enough password';
let passed = 0;
let failed = 0;

function step(name, ok, detail = '') {
	if (ok) passed++;
	else failed++;
	console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${detail ? ` (${detail})` : ''}`);
}

// The test cluster's URLs name the database "postgres"; their host is a
// socket folder, which the WHATWG parser does not take.
function databaseUrl(base, name) {
	return base.replace('@/postgres?', `@/${name}?`);
}

async function freePort() {
	return new Promise((resolve, reject) => {
		const server = createServer();
		server.once('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolve(port));
		});
	});
}

async function until(what, probe) {
	const end = Date.now() + deadlineMs;
	for (;;) {
		if (await probe()) return;
		if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
		await new Promise((resolve) => setImmediate(resolve));
	}
}

const scratch = mkdtempSync(join(tmpdir(), 'pelko-flow-'));
const database = `pelko_flow_${process.pid}`;
let hub;
let browser;
try {
	mkdirSync(shots, { recursive: true });
	execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', ownerUrl, '-c', `create database ${database}`]);
	const ownerFile = join(scratch, 'owner.url');
	const runtimeFile = join(scratch, 'hub.url');
	const keyFile = join(scratch, 'key');
	writeFileSync(ownerFile, `${databaseUrl(ownerUrl, database)}\n`, { mode: 0o600 });
	writeFileSync(runtimeFile, `${databaseUrl(runtimeUrl, database)}\n`, { mode: 0o600 });
	writeFileSync(keyFile, 'KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n', { mode: 0o600 });

	const tools = { PATH: '/usr/bin:/bin', PELKO_KEY_FILE: keyFile };
	execFileSync(hubBinary, ['migrate'], { env: { ...tools, PELKO_DATABASE_URL_FILE: ownerFile }, stdio: ['ignore', 'ignore', 'inherit'] });
	// The hub takes each code step once, and the next step early: creating
	// the operator spends the current step, so signing in uses the next one.
	const code = (aheadSeconds = 0) => {
		const at = new Date(Date.now() + aheadSeconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
		return execFileSync('oathtool', ['--totp', '-b', '--now', at, secret]).toString().trim();
	};
	const made = code();
	execFileSync(hubBinary, ['operator', 'create', 'alice'], {
		env: { ...tools, PELKO_DATABASE_URL_FILE: runtimeFile },
		input: `${password}\n${secret}\n${made}\n`,
		stdio: ['pipe', 'ignore', 'inherit']
	});
	// The code step a sign-in with code(30) takes now.
	const stepAhead = () => Math.floor((Date.now() / 1000 + 30) / 30);

	// Other tests take ports too: a port lost between the probe and the hub's
	// bind gives the hub another one, a few times at most.
	let port = 0;
	let origin = '';
	const serve = async () => {
		port = await freePort();
		origin = `http://127.0.0.1:${port}`;
		const env = {
			...tools,
			PELKO_DATABASE_URL_FILE: runtimeFile,
			PELKO_LISTEN: `127.0.0.1:${port}`,
			PELKO_PERMITTED_NETWORKS: '127.0.0.0/8',
			PELKO_PUBLIC_ORIGIN: origin,
			PELKO_WEB_ROOT: webRoot
		};
		hub = spawn(hubBinary, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
		await until('the hub', async () => {
			if (hub.exitCode !== null) return true;
			try {
				return (await fetch(`${origin}/health`)).ok;
			} catch {
				return false;
			}
		});
		return hub.exitCode === null;
	};
	let served = false;
	for (let attempt = 0; attempt < 5 && !served; attempt++) served = await serve();
	if (!served) throw new Error('the hub did not start');

	// "hub.test" is the hub on loopback under a name that is not a loopback name.
	browser = await chromium.launch({
		executablePath: '/usr/bin/chromium',
		args: chromiumArgs(['--host-resolver-rules=MAP hub.test 127.0.0.1'])
	});
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const page = await context.newPage();
	const problems = [];
	page.on('console', (message) => {
		if (message.type() === 'error') problems.push(`console: ${message.text()}`);
	});
	page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
	page.on('request', (request) => {
		const url = request.url();
		if (!url.startsWith(`${origin}/`) && !url.startsWith(`ws://127.0.0.1:${port}/`) && !url.startsWith('data:')) {
			problems.push(`off-origin request: ${url}`);
		}
		if (request.headers().authorization) problems.push(`authorization sent to ${url}`);
	});
	let shot = 0;
	const snap = (name) => page.screenshot({ path: join(shots, `${String(++shot).padStart(2, '0')}-${name}.png`), fullPage: true });

	await page.goto(`${origin}/`);
	await page.waitForURL(`${origin}/sign-in`, { timeout: deadlineMs });
	step('the home page goes to sign-in', page.url() === `${origin}/sign-in`);
	await snap('sign-in');

	await page.getByRole('button', { name: 'Continue' }).click();
	const noName = await page.getByText('Type your user name.').isVisible();
	step('an empty user name is refused', noName);
	await snap('no-name');

	await page.getByLabel('User name').fill('alice');
	await page.getByLabel('Password').fill('not the password');
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByRole('button', { name: 'Sign in without a code' }).click();
	const wrong = page.getByText('Wrong user name, password or code.');
	await wrong.waitFor({ timeout: deadlineMs });
	step('a wrong password is refused', await wrong.isVisible());
	await snap('wrong-password');

	// The quick start's first sign-in, typed at once with the code that
	// made the account: the hub took that code then, so it is refused as
	// wrong; the page keeps the user name and, as on every refusal but the
	// crowd's, empties the password, and the app's next code signs in.
	await page.getByLabel('Password').fill(password);
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByLabel('Digit 1 of 6').pressSequentially(made);
	await page.getByRole('button', { name: 'Continue' }).waitFor({ timeout: deadlineMs });
	step(
		"the create step's own code is refused as wrong, the user name kept",
		(await wrong.isVisible()) && (await page.getByLabel('User name').inputValue()) === 'alice' && (await page.getByLabel('Password').inputValue()) === ''
	);
	await snap('create-code-refused');

	await page.getByLabel('Password').fill(password);
	await page.getByRole('button', { name: 'Continue' }).click();
	await page.getByLabel('Digit 1 of 6').waitFor({ timeout: deadlineMs });
	await snap('code');
	const spent = stepAhead();
	await page.getByLabel('Digit 1 of 6').pressSequentially(code(30));
	await page.waitForURL(`${origin}/devices`, { timeout: deadlineMs });
	// Until the hub lists devices, the device list shows the hub's refusal.
	const listed = !pending.has('Devices');
	const landing = listed ? page.getByRole('heading', { name: 'No devices yet' }) : page.getByRole('heading', { name: 'Devices', level: 1 });
	await landing.waitFor({ timeout: deadlineMs });
	step(listed ? 'the code signs in to the empty device list' : 'the code signs in to the device list', await landing.isVisible());
	await snap('devices');
	// The log drawer's choices are drawn as every other select.
	const logs = page.getByRole('region', { name: 'Logs' });
	await logs.getByRole('button', { name: 'Expand' }).click();
	const drawn = await logs.getByRole('group', { name: 'Log filters' }).locator('select').evaluateAll((list) =>
		list.map((s) => {
			const style = getComputedStyle(s);
			return `${style.appearance} ${style.borderTopStyle} ${style.borderRadius}`;
		})
	);
	step('the log drawer\'s Time and Device choices have the kit\'s look', drawn.length === 2 && drawn.every((d) => d === 'none solid 6px'), drawn.join(', '));
	await logs.getByRole('button', { name: 'Collapse' }).click();

	await page.reload();
	await landing.waitFor({ timeout: deadlineMs });
	step('a reload stays signed in', page.url() === `${origin}/devices`);

	await page.getByRole('button', { name: 'Expand' }).click();
	const rows = page.locator('.logs .event');
	const before = await rows.count();
	await fetch(`${origin}/graphql`, {
		method: 'POST',
		headers: { 'content-type': 'application/json' },
		body: JSON.stringify({ query: 'mutation { login(input: {username: "mallory", password: "guess"}) { token } }' })
	});
	const joined = page.locator('.logs .event', { hasText: 'Sign-in failed' }).filter({ hasText: 'unknown' });
	await joined.first().waitFor({ timeout: deadlineMs });
	step('a failed sign-in elsewhere joins the open logs panel live', (await rows.count()) > before);
	await snap('logs');

	const collapse = page.getByRole('button', { name: 'Collapse sidebar' });
	await collapse.click();
	await page.reload();
	await page.getByRole('button', { name: 'Expand sidebar' }).waitFor({ timeout: deadlineMs });
	step('a collapsed navigation stays collapsed after a reload', (await page.locator('nav.icons').count()) === 1);
	await page.getByRole('button', { name: 'Expand sidebar' }).click();
	await page.setViewportSize({ width: 700, height: 860 });
	await page.locator('nav.icons').waitFor({ timeout: deadlineMs });
	step(
		'a compact window shows the navigation as icons without the collapse button',
		(await page.getByRole('button', { name: /sidebar$/ }).count()) === 0
	);
	await snap('compact');

	await page.evaluate(() => {
		localStorage.setItem('pelko.theme', 'neon');
		localStorage.setItem('pelko.motion', 'system');
	});
	await page.reload();
	await page.locator('nav').waitFor({ timeout: deadlineMs });
	const attributes = await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.hasAttribute('data-motion')]);
	step('an unknown theme gives the dark one and system motion sets no attribute', attributes[0] === 'dark' && attributes[1] === false);

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));

	// A WebKit browser drops the Secure session cookie on plain http: the
	// hub signs alice in, but the page never holds the cookie, and says so.
	// The hub takes a code step once: this sign-in waits for the next one.
	const fresh = Date.now() + 2 * 30_000;
	while (stepAhead() <= spent) {
		if (Date.now() > fresh) throw new Error('timed out waiting for a code step not used yet');
		await new Promise((resolve) => setTimeout(resolve, 250));
	}
	const dropping = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const dropped = await dropping.newPage();
	await dropped.route(`${origin}/graphql`, async (route) => {
		if (!(route.request().postData() ?? '').includes('SignInBrowser')) return route.continue();
		const answer = await route.fetch();
		const { 'set-cookie': _cookie, ...headers } = answer.headers();
		await dropping.clearCookies();
		await route.fulfill({ response: answer, headers });
	});
	// A load that another test's change of the machine's interfaces aborts
	// (ERR_NETWORK_CHANGED) leaves the page blank: such a start is tried again.
	for (let attempt = 1; ; attempt++) {
		await dropped.goto(`${origin}/sign-in`);
		try {
			await dropped.getByLabel('User name').waitFor({ timeout: deadlineMs / 2 });
			break;
		} catch (failure) {
			if (attempt === 3) throw failure;
		}
	}
	await dropped.getByLabel('User name').fill('alice');
	await dropped.getByLabel('Password').fill(password);
	await dropped.getByRole('button', { name: 'Continue' }).click();
	await dropped.getByLabel('Digit 1 of 6').pressSequentially(code(30));
	const notKept = dropped.getByText(
		'Signed in, but the browser did not keep the session. Some browsers drop secure cookies on a plain http address: use one that keeps them on loopback, or open the hub over HTTPS.',
		{ exact: true }
	);
	await notKept.waitFor({ timeout: deadlineMs });
	step(
		'a browser that drops the session cookie after a sign-in the hub accepted is told it did not keep the session and what may help, naming no browser',
		new URL(dropped.url()).pathname === '/sign-in' && (await dropped.getByLabel('User name').inputValue()) === 'alice'
	);
	await dropped.screenshot({ path: join(shots, `${String(++shot).padStart(2, '0')}-session-not-kept.png`), fullPage: true });
	await dropping.close();

	const elsewhere = await context.newPage();
	await elsewhere.goto(`http://hub.test:${port}/devices`);
	const refused = elsewhere.getByRole('alert');
	await refused.waitFor({ timeout: deadlineMs });
	step(
		'a plain-http page under another name shows only the refused sentence',
		(await refused.textContent()) === "Pelko runs only from its hub's https address. Open that address." &&
			(await elsewhere.locator('nav').count()) === 0
	);
	await elsewhere.screenshot({ path: join(shots, `${String(++shot).padStart(2, '0')}-refused.png`) });
	await elsewhere.close();

	// The hub serves its pages at localhost too, but signs a browser in only
	// from its own address: the page says so before anything is typed, with
	// that address as a link, and sends nothing.
	const byName = await context.newPage();
	const signInsFrom = [];
	byName.on('request', (r) => {
		if (r.url().endsWith('/graphql') && (r.postData() ?? '').includes('signInBrowser')) signInsFrom.push(r.url());
	});
	await byName.goto(`http://localhost:${port}/sign-in`);
	const notHere = byName.getByRole('alert').filter({ hasText: "Open this page at the hub's own address: the hub signs a browser in only there." });
	await notHere.waitFor({ timeout: deadlineMs });
	const own = notHere.getByRole('link', { name: origin, exact: true });
	const continueButton = byName.getByRole('button', { name: 'Continue' });
	step(
		"a page at localhost says at once, before the password, to open the hub's own address, named as a link",
		(await own.count()) === 1 && (await own.getAttribute('href')) === origin && (await byName.getByLabel('Password').inputValue()) === '',
		(await notHere.textContent()) ?? ''
	);
	await byName.getByLabel('User name').fill('alice');
	await byName.getByLabel('Password').fill(password);
	await byName.getByLabel('Password').press('Enter');
	await continueButton.click({ force: true }).catch(() => {});
	step(
		'... and its Continue goes nowhere: no code step, no sign-in sent',
		(await byName.getByRole('button', { name: 'Sign in without a code' }).count()) === 0 && signInsFrom.length === 0,
		signInsFrom.join(' ')
	);
	await byName.screenshot({ path: join(shots, `${String(++shot).padStart(2, '0')}-localhost.png`) });
	await byName.close();

	// Where the page cannot tell (its policy names no hub), the hub's
	// refusal says the same after the sign-in, with the link.
	const unnamed = await context.newPage();
	await unnamed.route('**/sign-in', async (route) => {
		const answer = await route.fetch();
		const headers = { ...answer.headers() };
		delete headers['content-security-policy'];
		await route.fulfill({ response: answer, headers });
	});
	await unnamed.goto(`http://localhost:${port}/sign-in`);
	await unnamed.getByLabel('User name').fill('alice');
	await unnamed.getByLabel('Password').fill(password);
	await unnamed.getByRole('button', { name: 'Continue' }).click();
	await unnamed.getByRole('button', { name: 'Sign in without a code' }).click();
	const refusedHere = unnamed.getByRole('alert').filter({ hasText: 'The hub signs a browser in only at its own address: open this page there.' });
	await refusedHere.waitFor({ timeout: deadlineMs });
	const ownLink = refusedHere.getByRole('link', { name: origin, exact: true });
	step(
		"a sign-in from a page at localhost that could not tell is refused with a link to the hub's own address",
		(await ownLink.count()) === 1 && (await ownLink.getAttribute('href')) === origin,
		(await refusedHere.textContent()) ?? ''
	);
	await unnamed.close();

	// With the hub gone the shell says so, with the age of its last contact.
	await page.setViewportSize({ width: 1280, height: 860 });
	const stopped = new Promise((resolve) => hub.once('exit', resolve));
	hub.kill('SIGTERM');
	await stopped;
	// On loopback nothing stands between the page and the hub: a silent hub
	// is one that does not run, and the banner says so, not the VPN.
	const banner = page.getByRole('status').filter({ hasText: 'The hub does not answer' });
	await banner.waitFor({ timeout: deadlineMs });
	const said = (await banner.textContent()) ?? '';
	step('a loopback hub that stops answering shows the banner "The hub does not answer" with its last contact, not the VPN', said.includes('Data from') && said.includes('Check that the hub is running') && !said.includes('VPN'), said);
	await snap('hub-gone');
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: join(shots, 'failure.png'), fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	if (hub && hub.exitCode === null) {
		hub.kill('SIGTERM');
		await new Promise((resolve) => hub.once('exit', resolve));
	}
	try {
		execFileSync('psql', ['-X', '-q', ownerUrl, '-c', `drop database if exists ${database}`], { stdio: 'ignore' });
	} catch {
		// the throwaway cluster goes anyway
	}
	rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
