// make run as a newcomer meets it, with the link agent beside the hub
// (PELKO_RUN_LINK=1), in a network namespace of its own whose 127.0.0.1:8443
// and :8444 another program holds: the refusal names the way to another
// port, PORT=9443 serves there with its relay next to it and says so, the
// operator is made by the two commands make run prints, chromium signs in
// through the front end at the hub's own address, and an invite there names
// make run's way to a relay other computers reach. A page loaded at
// localhost is told to open the hub's own address; requests of pages of
// another port, of localhost, of [::1], of a rebinding name and of a null
// origin are refused, and the hub's log names each refusal with its host and
// origin.
//
//   node test/flow/make-run.mjs SOURCE_DIR BUILD_DIR SCREENSHOT_DIR
//
// Runs as root: the namespace is root's to make, and make run as root runs
// the database server as postgres.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deadlineMs, openBrowser, signIn, steps, until } from './harness.mjs';

const [source, build, shots] = process.argv.slice(2);
if (!source || !build || !shots) {
	console.error('usage: make-run.mjs SOURCE_DIR BUILD_DIR SCREENSHOT_DIR');
	process.exit(2);
}
const { step, skip, finish } = steps();
if (process.getuid() !== 0) {
	skip('make run on another port', 'the network namespace needs root');
	process.exit(finish());
}

const password = 'a long enough password';
const refusal = 'request refused: a hub with a link answers only a loopback host, without an origin or with the desktop\'s or its own';
// First runs make the database cluster and the link agent's keys.
const startMs = 120_000;
const ns = `pelko-make-run-${process.pid}`;
const inNs = (...command) => ['ip', ['netns', 'exec', ns, ...command]];
const env = { PATH: '/usr/bin:/bin:/usr/sbin:/sbin', LANG: 'C.UTF-8', HOME: '/root' };
const runIn = (command, { input = '', extra = {} } = {}) => {
	const [file, args] = inNs('bash', '-c', command);
	const done = spawnSync(file, args, { env: { ...env, ...extra }, input, encoding: 'utf8' });
	return { status: done.status, out: done.stdout, err: done.stderr };
};
const answers = (url) => runIn(`curl -sfg --noproxy '*' -o /dev/null '${url}'`).status === 0;

const checkout = mkdtempSync(join(tmpdir(), 'pelko-make-run-'));
chmodSync(checkout, 0o755);
const spawned = [];
let browser;
let run;
try {
	execFileSync('ip', ['netns', 'add', ns]);
	execFileSync('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
	// A checkout of make run's scripts alone, with the built front end.
	mkdirSync(join(checkout, 'scripts'));
	for (const script of ['run-hub', 'getting-started', 'ping-groups']) copyFileSync(join(source, 'scripts', script), join(checkout, 'scripts', script));
	mkdirSync(join(checkout, 'web'));
	symlinkSync(join(source, 'web', 'build'), join(checkout, 'web', 'build'));
	const runHub = join(checkout, 'scripts', 'run-hub');
	const state = join(checkout, '.pelko');

	// Another program on the hub's and the relay's default ports.
	const holder = spawn(...inNs('python3', '-c', 'import socket, time\nheld = []\nfor port in (8443, 8444):\n    s = socket.socket(); s.bind(("127.0.0.1", port)); s.listen(); held.append(s)\ntime.sleep(600)'), { stdio: 'ignore' });
	spawned.push(holder);
	await until('the default ports held', () => runIn(': <>/dev/tcp/127.0.0.1/8444').status === 0);

	const held = runIn(`bash ${runHub} ${build}`, { extra: { PELKO_RUN_LINK: '1' } });
	step(
		'with 127.0.0.1:8443 held, make run names the port it cannot take and the way to another',
		held.status === 1 && held.err === 'run-hub: another program holds 127.0.0.1:8443, the address the hub serves; stop it first, or serve on another port with PELKO_RUN_LINK=1 make run PORT=9443\n' && !existsSync(state),
		`${held.status} ${held.err}`
	);
	const made = spawnSync('make', ['-n', '-C', source, 'run', 'PORT=9443', `BUILD=${build}`], { env, encoding: 'utf8' });
	step('make run PORT=9443 hands the port to run-hub', made.stdout.includes(`PELKO_RUN_PORT='9443' bash scripts/run-hub ${build}`), made.stdout.split('\n').slice(-2).join(' '));

	let said = '';
	run = spawn(...inNs('bash', runHub, build), { env: { ...env, PELKO_RUN_PORT: '9443', PELKO_RUN_LINK: '1' }, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
	spawned.push(run);
	for (const stream of [run.stdout, run.stderr]) stream.on('data', (chunk) => (said += chunk.toString('utf8')));
	const origin = 'http://127.0.0.1:9443';
	// The steps follow the hub's "hub started" line, once it serves.
	const lastStep = 'run-hub: Ctrl-C stops the hub and the database.';
	await until('the hub on 127.0.0.1:9443', () => run.exitCode !== null || (said.includes(lastStep) && answers(`${origin}/health`)), startMs);
	step('make run PORT=9443 serves the hub there', run.exitCode === null && answers(`${origin}/health`), said);
	// make run's own lines, without the hub's log lines among them.
	const ownLines = said
		.split('\n')
		.filter((l) => !l.startsWith('{'))
		.map((l) => `${l}\n`)
		.join('');
	step(
		'its steps name the port it serves on',
		ownLines.includes(`run-hub: the operator front end: open ${origin} in a browser.`) && ownLines.includes(`the hub address is ${origin} (with its http://)`) && !ownLines.includes(':8443'),
		ownLines
	);
	step(
		'its steps say that the link runs, on which relay, and that its invites serve this computer only',
		ownLines.includes(`run-hub: the device link runs beside the hub (pelko-link hub, its log in ${state}/link.log), on the relay 127.0.0.1:9444.\n`) &&
			ownLines.includes('run-hub: its invites serve this computer only; for devices on other computers, start make run again as PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=9443, with a pelko-link-relay that they reach at HOST:PORT.\n'),
		ownLines
	);
	const relayLog = existsSync(join(state, 'link-relay.log')) ? readFileSync(join(state, 'link-relay.log'), 'utf8') : '';
	step('its link relay serves on the port after it', relayLog.includes('127.0.0.1:9444'), relayLog);
	step('the hub serves with a link socket', existsSync(join(state, 'link-socket', 'hub.sock')) && readFileSync(join(state, 'link.log'), 'utf8').includes('the hub link is ready'));

	// The operator, by the two commands as make run prints them.
	const lines = said.split('\n');
	const totp = lines.find((l) => l.includes('operator totp <username> --new'))?.trim() ?? '';
	const pipeAt = lines.findIndex((l) => l.includes("{ stty -echo; printf 'Password: '"));
	const create = pipeAt < 0 ? '' : lines.slice(pipeAt, pipeAt + 3).join('\n').trim();
	const made1 = runIn(totp.replace('<username>', 'alice'));
	const secret = made1.status === 0 ? JSON.parse(made1.out).secret : '';
	const handedOut = new Set();
	const stepOf = (aheadSeconds) => Math.floor((Date.now() / 1000 + aheadSeconds) / 30);
	const code = (aheadSeconds = 0) => {
		handedOut.add(stepOf(aheadSeconds));
		const at = new Date(Date.now() + aheadSeconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
		return execFileSync('oathtool', ['--totp', '-b', '--now', at, secret]).toString().trim();
	};
	// The account's command as a POSIX shell reads it (dash, a new user's
	// /bin/sh), the three lines piped in.
	const made2 = secret ? runIn(`sh -c '${create.replace('<username>', 'alice').replaceAll("'", "'\\''")}'`, { input: `${password}\n${secret}\n${code()}\n` }) : { status: -1, err: made1.err };
	step('the two printed commands make the operator, the second in sh', made2.status === 0 && made2.out.includes('Operator alice is set, with TOTP.'), `${made2.status} ${made2.err}`);

	// Chromium in the namespace, through a program that enters it.
	const chromium = join(checkout, 'chromium');
	writeFileSync(chromium, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
	const front = { origin, port: 9443, password, code, spent: (aheadSeconds = 0) => handedOut.has(stepOf(aheadSeconds)) };
	const opened = await openBrowser(front, shots, { executablePath: chromium, args: ['--host-resolver-rules=MAP rebind.example 127.0.0.1'] });
	browser = opened.browser;
	const { page, problems, snap } = opened;
	const refusals = () =>
		readFileSync(join(state, 'hub.log'), 'utf8')
			.split('\n')
			.filter((l) => l.includes(refusal))
			.map((l) => JSON.parse(l).fields);
	// Each kind of refusal once, for a step's detail.
	const seen = () => [...new Set(refusals().map((r) => `${r.refused} ${r.host} ${r.origin}`))].join('; ');
	await signIn(page, front);
	await snap('signed-in');
	step('chromium signs in through the front end at the hub\'s own address', page.url() === `${origin}/devices` && problems.length === 0, problems.join('; '));
	step('nothing of the hub\'s own pages is refused', refusals().length === 0, seen());

	// An invite on the run's own relay names make run's way to a relay that
	// other computers reach.
	// The section list leads to it, as the README says.
	await page.goto(`${origin}/settings`);
	const section = page.locator('[data-section="settings-link-devices"]');
	await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Devices on the link' }).click();
	await until('the devices on the link in view', async () => page.url().endsWith('#settings-link-devices') && (await section.isVisible())).catch(() => {});
	step('the settings section list has an entry that leads to the devices on the link', page.url().endsWith('#settings-link-devices') && (await section.isVisible()), page.url());
	await section.getByRole('button', { name: 'Invite device' }).click();
	const dialog = page.getByRole('dialog', { name: 'Invite device' });
	await dialog.getByLabel('Device name').fill('laptop');
	await dialog.getByRole('button', { name: 'Make invite' }).click();
	await dialog.getByRole('img', { name: 'Invite for laptop' }).waitFor({ timeout: startMs });
	const elsewhere =
		"For laptop on another computer, give the hub a relay it reaches, then make another invite: on the hub's computer, start make run again as PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=9443, with a pelko-link-relay that other computers reach at HOST:PORT.";
	const shown = await dialog.getByText(elsewhere, { exact: true }).isVisible();
	await snap('invite');
	step('an invite of make run on its own relay says how make run gives the link a relay others reach', shown, await dialog.innerText());
	await dialog.getByRole('button', { name: 'Close' }).click();
	await dialog.waitFor({ state: 'detached', timeout: startMs });

	// What other pages meet. Their requests never reach the hub's routes;
	// the log says which was refused and why.
	let other = await browser.newPage();
	const sent = (target) =>
		other.evaluate(async (url) => {
			try {
				await fetch(url, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: '{"query":"mutation { signInBrowser(input: {username: \\"alice\\", password: \\"guess\\"}) { expiresAt } }"}' });
				return 'answered';
			} catch {
				return 'refused';
			}
		}, target);
	const loggedAs = (refused, host, from) => refusals().some((r) => r.refused === refused && r.host === host && r.origin === from);

	// A page at localhost would get no script: it is told where the page
	// opens instead, and the log names it; what it asks for itself is still
	// refused by its origin.
	await other.goto('http://localhost:9443/sign-in');
	const told = other.getByText("Open this page at the hub's own address: the hub serves a browser only there.", { exact: true });
	await told.waitFor({ timeout: deadlineMs });
	const ownLink = other.getByRole('link', { name: origin, exact: true });
	step(
		"a page at localhost:9443 says to open the hub's own address, named as a link, and the log names it",
		(await ownLink.getAttribute('href')) === origin && (await other.locator('script').count()) === 0 && loggedAs('page', 'localhost:9443', ''),
		seen()
	);
	// A page of that origin that the hub did not serve (the browser makes
	// it up) asks the hub itself.
	await other.route('http://localhost:9443/made-up', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>made up</title>' }));
	await other.goto('http://localhost:9443/made-up');
	// Its own origin, so the answer is read: an empty 403.
	const asked = await other.evaluate(async () => {
		const answer = await fetch('/graphql', { method: 'POST', headers: { 'content-type': 'text/plain' }, body: '{}' });
		return `${answer.status} ${(await answer.text()).length}`;
	});
	await until('the refusal of a request of the page at localhost', () => loggedAs('origin', 'localhost:9443', 'http://localhost:9443')).catch(() => {});
	step('a request of the page at localhost:9443 is refused, and the log names it', asked === '403 0' && loggedAs('origin', 'localhost:9443', 'http://localhost:9443'), `${asked}; ${seen()}`);

	// An empty 403 is a load failure to chromium, so the answer is read as
	// it comes, by its head.
	const rebound = other.waitForResponse((r) => r.url().startsWith('http://rebind.example:9443/'));
	await other.goto('http://rebind.example:9443/sign-in').catch(() => {});
	const answer = await rebound;
	// (chromium puts a page of its own in place of the empty body.)
	const length = (await answer.allHeaders())['content-length'];
	step('a rebinding name gets an empty 403, and the log names it', answer.status() === 403 && length === '0' && loggedAs('host', 'rebind.example:9443', ''), `${answer.status()} ${length}; ${seen()}`);
	// Its error page would cut the next load short.
	await other.close();
	other = await browser.newPage();

	// Another program's pages: on another port, and on the other loopback
	// family at the hub's own port.
	const pages = join(checkout, 'pages');
	mkdirSync(pages);
	writeFileSync(join(pages, 'index.html'), '<!doctype html><title>another page</title>');
	for (const [bind, port, at] of [
		['127.0.0.1', 9500, 'http://127.0.0.1:9500'],
		['::1', 9443, 'http://[::1]:9443']
	]) {
		const server = spawn(...inNs('python3', '-m', 'http.server', String(port), '--bind', bind, '--directory', pages), { stdio: 'ignore' });
		spawned.push(server);
		await until(`the page at ${at}`, () => answers(`${at}/`));
		await other.goto(`${at}/`);
		const answer = await sent(`${origin}/graphql`);
		await until(`the refusal of ${at}`, () => loggedAs('origin', '127.0.0.1:9443', at)).catch(() => {});
		step(`a page at ${at} cannot sign in, and the log names it`, answer === 'refused' && loggedAs('origin', '127.0.0.1:9443', at), seen());
	}
	// A sandboxed frame has no origin of its own: its requests name "null".
	await other.goto('http://127.0.0.1:9500/');
	await other.evaluate((url) => {
		const frame = document.createElement('iframe');
		frame.sandbox = 'allow-scripts';
		frame.srcdoc = `<script>fetch(${JSON.stringify(url)}, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: '{}' }).catch(() => {});</script>`;
		document.body.append(frame);
	}, `${origin}/graphql`);
	await until('the refusal of a null origin', () => loggedAs('origin', '127.0.0.1:9443', 'null')).catch(() => {});
	step('a page without an origin of its own is refused as "null", and the log names it', loggedAs('origin', '127.0.0.1:9443', 'null'), seen());
	step('the signed-in page saw no problem meanwhile', problems.length === 0, problems.join('; '));

	// Ctrl-C: the hub, then the database it started.
	const ended = new Promise((resolve) => run.once('exit', resolve));
	process.kill(-run.pid, 'SIGINT');
	await Promise.race([ended, until('make run to end', () => run.exitCode !== null, startMs)]);
	step('Ctrl-C stops the hub and the database', said.includes('run-hub: stopping the database'), said.split('\n').slice(-3).join(' '));

	// The checkout again on another port: the link agent saved the relay of
	// the first run, which went with it, and takes this run's.
	let again = '';
	run = spawn(...inNs('bash', runHub, build), { env: { ...env, PELKO_RUN_PORT: '9643', PELKO_RUN_LINK: '1' }, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
	spawned.push(run);
	for (const stream of [run.stdout, run.stderr]) stream.on('data', (chunk) => (again += chunk.toString('utf8')));
	await until('the hub on 127.0.0.1:9643', () => run.exitCode !== null || (again.includes("run-hub: the hub's log") && answers('http://127.0.0.1:9643/health')), startMs);
	step('a later run on another port serves with its own relay', run.exitCode === null && answers('http://127.0.0.1:9643/health') && readFileSync(join(state, 'link-relay.log'), 'utf8').includes('127.0.0.1:9644'), again.split('\n').slice(-4).join(' '));
	if (run.exitCode === null) {
		const endedAgain = new Promise((resolve) => run.once('exit', resolve));
		process.kill(-run.pid, 'SIGINT');
		await Promise.race([endedAgain, until('make run to end', () => run.exitCode !== null, startMs)]);
	}
} catch (failure) {
	step('the flow ran to its end', false, failure.stack ?? String(failure));
} finally {
	await browser?.close().catch(() => {});
	if (run && run.exitCode === null) {
		try {
			process.kill(-run.pid, 'SIGKILL');
		} catch {
			// ended meanwhile
		}
	}
	for (const child of spawned) child.kill('SIGKILL');
	spawnSync('sh', ['-c', `ip netns pids ${ns} | xargs -r kill -9; ip netns del ${ns}`]);
	rmSync(checkout, { recursive: true, force: true });
}
process.exit(finish());
