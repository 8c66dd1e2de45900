// Signing in beside a crowd of strangers' wrong-password sign-ins, in a real
// browser: the page's refusal keeps the typed password, and the device mark
// cookie a sign-in leaves in chromium, kept through sign-out, brings the
// browser in ahead of the crowd that keeps a browser without it out.
//
//   node test/flow/sign-in-crowd.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { deadlineMs, named, openBrowser, startHub, steps, until } from './harness.mjs';
import { crowdedSentence, failOnce, startCrowd } from './crowd.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: sign-in-crowd.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

// What the page says with the hub's refusal.
const crowdedAdvice =
	'A crowd of sign-ins from many addresses can keep out a browser that never signed in to this hub, for as long as it lasts. Try again, or sign in with a browser or the desktop app that signed in here before: the hub serves those first.';
const markName = '__Host-pelko-mark';
const markAttributes = 'Max-Age=31536000; Path=/; Secure; HttpOnly; SameSite=Strict';

const { step, finish } = steps();
let hub;
let browser;
let crowd;
try {
	hub = await startHub(hubBinary, webRoot, {}, { earlyOperator: true });
	const began = Date.now();
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { context, page, problems, snap } = opened;

	// Each browser sign-in's answer as the network saw it: its status, its
	// Retry-After and its Set-Cookie lines.
	const answers = [];
	const watchSignIns = (p) =>
		p.on('response', async (response) => {
			if (!named(response.request().postData() ?? '', 'SignInBrowser')) return;
			const headers = await response.headersArray();
			const of = (name) => headers.filter((h) => h.name.toLowerCase() === name).map((h) => h.value);
			answers.push({ status: response.status(), retryAfter: of('retry-after')[0], setCookies: of('set-cookie').flatMap((v) => v.split('\n')) });
		});
	watchSignIns(page);
	// The n-th of them (from 1), once its headers are read.
	const answer = async (n) => {
		await until(`the answer to sign-in ${n}`, () => answers.length >= n);
		return answers[n - 1];
	};

	// A start whose route chunk another test's change of the machine's
	// interfaces cut off leaves the page blank: it is tried again.
	const openSignIn = async (p) => {
		for (let attempt = 1; ; attempt++) {
			await p.goto(`${hub.origin}/sign-in`);
			try {
				await p.getByLabel('User name').waitFor({ timeout: deadlineMs / 2 });
				return;
			} catch (failure) {
				if (attempt === 3) throw failure;
			}
		}
	};
	const submit = async (p, code) => {
		await p.getByRole('button', { name: 'Continue' }).click();
		await p.getByLabel('Digit 1 of 6').waitFor({ timeout: deadlineMs });
		await p.getByLabel('Digit 1 of 6').pressSequentially(code);
	};
	const refusal = (p) => p.getByText(`${crowdedSentence} ${crowdedAdvice}`, { exact: true });
	// Where a sign-in ends: in the device list, or back on the form with the
	// refusal.
	const outcome = (p) =>
		Promise.race([
			p.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs }).then(() => 'signed in'),
			refusal(p)
				.waitFor({ timeout: deadlineMs })
				.then(() => 'refused')
		]);
	// A crowd that has been refused fills the line: 64 strangers wait, each
	// served before any sign-in of a network that failed lately, and 64
	// more wait for a place. Someone on
	// the browser's own network (127.0.0.0/24) mistyped first, so that the
	// crowd keeps this browser out every time: beside it a first sign-in
	// from a network that never failed ranks with the crowd's own, and gets
	// a turn now and then.
	const crowded = async () => {
		step('a neighbour\'s mistyped sign-in is checked and refused', (await failOnce(hub, 'alice', '127.0.0.2')) === 200);
		crowd = startCrowd(hub);
		await until('the crowd filling the line', () => crowd.refused() > 0);
	};

	// The refusal keeps what was typed, and says what may help.
	await crowded();
	await openSignIn(page);
	await page.getByLabel('User name').fill('alice');
	await page.getByLabel('Password').fill(hub.password);
	await submit(page, hub.code(0));
	const keptOut = await outcome(page);
	const refused = await answer(1);
	step(
		'a sign-in the crowd keeps out is answered 503 with Retry-After: 2, and the page shows the refusal with its advice',
		keptOut === 'refused' && refused?.status === 503 && refused.retryAfter === '2',
		`${keptOut}: ${JSON.stringify(refused)}`
	);
	if (keptOut !== 'refused') throw new Error('the crowd did not keep the first sign-in out');
	step(
		'... with the user name and the typed password still in their boxes',
		(await page.getByLabel('User name').inputValue()) === 'alice' && (await page.getByLabel('Password').inputValue()) === hub.password
	);
	await snap('crowded');
	await crowd.stop();
	await submit(page, hub.code(0));
	const afterwards = await outcome(page);
	step('once the crowd is gone, Continue and the code sign in with the kept password', afterwards === 'signed in', afterwards);
	if (afterwards !== 'signed in') throw new Error('the browser did not sign in');

	// The mark: chromium keeps the __Host- cookie on the hub's origin, out
	// of the page's reach.
	const markOf = async () => (await context.cookies(hub.origin)).find((c) => c.name === markName);
	const given = await markOf();
	const signedIn = await answer(2);
	const lifetime = given ? given.expires - Date.now() / 1000 : 0;
	step(
		`a browser sign-in sets ${markName} with ${markAttributes}`,
		signedIn?.status === 200 && given !== undefined && signedIn.setCookies.includes(`${markName}=${given.value}; ${markAttributes}`),
		JSON.stringify(signedIn?.setCookies.map((c) => c.replace(/=[^;]*/, '=…')))
	);
	step(
		'... which chromium keeps for a year on the hub\'s host alone, Secure, HttpOnly and SameSite=Strict',
		given?.domain === '127.0.0.1' && given.path === '/' && given.secure && given.httpOnly && given.sameSite === 'Strict' && lifetime > 31536000 - 3600 && lifetime <= 31536000,
		JSON.stringify({ ...given, value: '…' })
	);
	const readable = await page.evaluate(() => document.cookie);
	step('... and the page\'s scripts cannot read it', !readable.includes(markName), readable.replace(/=[^;]*/g, '=…'));

	await page.goto(`${hub.origin}/settings`);
	await page.locator('[data-section="settings-account"]').getByRole('button', { name: 'Sign out' }).click();
	await page.waitForURL(`${hub.origin}/sign-in`, { timeout: deadlineMs });
	const kept = await markOf();
	const session = (await context.cookies(hub.origin)).find((c) => c.name === '__Host-pelko');
	step('signing out ends the session cookie and keeps the mark', session === undefined && kept?.value === given?.value);

	// A hub started again has forgotten that this address signed in lately:
	// what brings the browser in now is its mark alone.
	await page.goto('about:blank');
	await hub.restart();
	await crowded();
	const stranger = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const first = await stranger.newPage();
	watchSignIns(first);
	await openSignIn(first);
	await first.getByLabel('User name').fill('alice');
	await first.getByLabel('Password').fill(hub.password);
	await submit(first, hub.code(30));
	const strangerOutcome = await outcome(first);
	step('beside the crowd, a browser without the mark is told to try again', strangerOutcome === 'refused' && (await answer(3)).status === 503, strangerOutcome);
	await stranger.close();
	if (strangerOutcome !== 'refused') throw new Error('the crowd did not keep the browser without a mark out');

	const carried = [];
	const carries = async (request) => {
		if (named(request.postData() ?? '', 'SignInBrowser')) carried.push((await request.allHeaders()).cookie ?? '');
	};
	page.on('request', carries);
	const refusedBefore = crowd.refused();
	await openSignIn(page);
	await page.getByLabel('User name').fill('alice');
	await page.getByLabel('Password').fill(hub.password);
	await submit(page, hub.code(30));
	const marked = await outcome(page);
	// The crowd was still being refused once the browser was in.
	const during = crowd.refused() - refusedBefore;
	await crowd.stop();
	page.off('request', carries);
	step(
		'the browser that signed in before sends its mark with the sign-in and is signed in beside the same crowd',
		marked === 'signed in' && carried.length === 1 && carried[0].split('; ').includes(`${markName}=${given?.value}`) && during > 0,
		`${marked}; ${carried.map((c) => c.replace(/=[^;]*/g, '=…')).join(' | ')}; the crowd refused ${during} meanwhile`
	);
	await snap('signed-in-beside-the-crowd');

	// The hub's refused sign-ins are the console's only errors.
	const refusedLoads = answers.filter((a) => a.status === 503).length;
	const left = problems.filter((p) => p !== 'console: Failed to load resource: the server responded with a status of 503 (Service Unavailable)');
	step('no console error but the refused sign-ins\', no refused policy or off-origin request', left.length === 0 && problems.length - left.length <= refusedLoads, left.join('; '));
	console.log(`the browser's steps took ${((Date.now() - began) / 1000).toFixed(1)} s`);
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.stack : String(error));
} finally {
	await crowd?.stop();
	await browser?.close();
	await hub?.stop();
}
process.exit(finish());
