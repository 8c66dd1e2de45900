// Signing in from the desktop window itself: pelko-desktop-test under Xvfb
// with gnome-keyring on its session bus, driven through its test bridge,
// against the built hub on loopback. The saved loopback hub passes the
// listener check (the hub is this user's program), the front end signs in
// with Login from the app's own origin, the token lands in the Secret
// Service (read back with secret-tool) and the next requests carry it; a
// port another user's program holds keeps the token from it; Settings'
// "Change hub" takes it out of the Secret Service again. On the way: the
// welcome run as root offers no hub on this computer, the hub line names
// the hub with its scheme (an address typed without one is read as https,
// and sign-in says to type http:// since the hub answers plain HTTP, or at
// once that Pelko sends another user's such hub nothing), "Open
// log folder" that cannot open the folder shows its path, and the update
// check outside an AppImage is logged once a run.
//
//   node desktop/test/session/sign_in.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, a display, a session bus and an
// unlocked keyring (test/session/with-keyring).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHub, steps, until } from '../../../web/test/flow/harness.mjs';
import { attached, closeDesktop, driver } from './bridge.mjs';

const [desktopBinary, hubBinary, webRoot, shots] = process.argv.slice(2);
if (!desktopBinary || !hubBinary || !webRoot || !shots) {
	console.error('usage: sign_in.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const startLimitMs = 60_000;
const { step, finish } = steps();
const scratch = mkdtempSync(join(tmpdir(), 'pelko-desktop-sign-in-'));
let hub;
let desktop;
let socket;

try {
	mkdirSync(shots, { recursive: true });
	hub = await startHub(hubBinary, webRoot);
	const path = join(scratch, 'bridge.sock');
	// BROWSER=false: with no desktop environment here, xdg-open has nothing
	// to open a folder with, and fails instead of starting a browser.
	desktop = spawn(desktopBinary, [], {
		env: { ...process.env, BROWSER: 'false', PELKO_DESKTOP_TEST_SOCKET: path, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	socket = await attached(path, () => desktop.exitCode !== null, startLimitMs);
	const { script, page, snap } = driver(socket, shots, startLimitMs);
	const keyring = () => {
		try {
			return execFileSync('secret-tool', ['lookup', 'service', 'app.pelko.desktop', 'account', hub.origin]).toString();
		} catch {
			return '';
		}
	};

	await page("location.pathname === '/welcome'");
	step('with nothing saved the app opens on the welcome', true);
	// Run as root: the launcher would refuse to make a hub, so the welcome
	// does not offer one, and says why.
	const create = "[...document.querySelectorAll('.choice')].find((c) => c.textContent.includes('Create a hub on this computer'))";
	const rootReason = 'The hub does not run as root. Start the app as your own user.';
	if (process.getuid() === 0) {
		await page(`${create}?.querySelector('.reason')?.textContent === ${JSON.stringify(rootReason)}`);
		step('run as root, the welcome does not offer a hub on this computer and says why', (await script(`return ${create}.querySelector('a') === null;`)) === true);
	}

	// The operator chose the hub on this computer before.
	await script(`localStorage.setItem('pelko.hubAddress', ${JSON.stringify(hub.origin)}); setTimeout(() => location.assign('/devices'), 0);`);
	await page("location.pathname === '/sign-in' && document.querySelector('#credentials') !== null");
	const hubLine = "document.querySelector('.hub-line')?.textContent ?? ''";
	step('a saved hub without a token goes to sign-in, the hub named with its scheme', (await script(`return ${hubLine};`)).includes(`Hub: ${hub.origin} `), await script(`return ${hubLine};`));
	await snap('sign-in');

	const type = (selector, value) => `{ const e = document.querySelector(${JSON.stringify(selector)}); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('input', { bubbles: true })); }`;
	// The hub line's "Change", an address typed and Enter, which reloads.
	const retype = async (address) => {
		await script("document.querySelector('.hub-line button.change').click();");
		await page("document.querySelector('#hub-address') !== null");
		await script(`setTimeout(() => { ${type('#hub-address', address)} document.querySelector('#hub-address').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })); }, 0);`);
	};
	// Typed without its scheme, the address is read as https, and the hub
	// line shows that it was.
	const bare = new URL(hub.origin).host;
	await retype(bare);
	await page(`location.pathname === '/sign-in' && (${hubLine}).includes('Hub: https://${bare} ')`);
	step(
		'an address typed without its scheme is read as https and the hub line shows the scheme',
		(await script("return localStorage.getItem('pelko.hubAddress');")) === `https://${bare}`,
		await script(`return ${hubLine};`)
	);
	await snap('typed-without-scheme');
	// The hub serves plain HTTP: where it would say it cannot reach the
	// hub, sign-in says what to type, and the address stays as typed.
	const notice = "document.querySelector('.panel')?.innerText ?? ''";
	await page(`(${notice}).includes('The hub at ${bare} answers over plain HTTP.')`);
	const noticed = await script(`return ${notice};`);
	step(
		'an https address whose hub answers plain HTTP is told to use http://',
		noticed.includes(`Use http://${bare}.`) && !noticed.includes("Can't reach") && (await script("return localStorage.getItem('pelko.hubAddress');")) === `https://${bare}`,
		noticed
	);
	await snap('answers-plain-http');
	// Another user's hub that serves plain HTTP (make run as root, say): the
	// notice says at once that Pelko sends it nothing, not to type the http
	// address it would refuse next.
	if (process.getuid() === 0) {
		const theirs = spawn(
			'/usr/bin/setpriv',
			[
				'--reuid=nobody',
				'--regid=nogroup',
				'--clear-groups',
				'/usr/bin/python3',
				'-c',
				// A greeting it cannot read closes the connection unanswered, as
				// the hub does; /health answers in HTTP/1.1.
				`import http.server\nclass H(http.server.BaseHTTPRequestHandler):\n    protocol_version = 'HTTP/1.1'\n    def parse_request(self):\n        return self.raw_requestline.startswith(b'GET ') and super().parse_request()\n    def do_GET(self):\n        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers(); self.wfile.write(b'ok')\n    def log_message(self, *a):\n        pass\ns = http.server.HTTPServer(('127.0.0.1', 0), H)\nprint(s.server_address[1], flush=True)\ns.serve_forever()`
			],
			{ stdio: ['ignore', 'pipe', 'inherit'] }
		);
		try {
			const theirPort = await new Promise((resolve, reject) => {
				theirs.stdout.once('data', (d) => resolve(String(d).trim()));
				theirs.once('exit', () => reject(new Error("another user's hub ended")));
			});
			await retype(`127.0.0.1:${theirPort}`);
			await page(`(${notice}).includes('The hub at 127.0.0.1:${theirPort} answers over plain HTTP.')`);
			const told = await script(`return ${notice};`);
			step(
				"another user's hub that answers plain HTTP at an https address is told at once that Pelko sends it nothing",
				told.includes('The hub on this port runs as another user of this computer, so Pelko sends it nothing.') && !told.includes('Use http://'),
				told
			);
			await snap('their-plain-http');
		} finally {
			theirs.kill();
			await new Promise((resolve) => (theirs.exitCode !== null || theirs.signalCode !== null ? resolve() : theirs.once('exit', resolve)));
		}
	}
	await retype(hub.origin);
	// Continue takes a press only once the listener check has passed.
	await page(
		`location.pathname === '/sign-in' && (${hubLine}).includes('Hub: ${hub.origin} ') && document.querySelector('button[form="credentials"]')?.getAttribute('aria-disabled') === null`
	);
	await script(`${type('input[autocomplete="username"]', 'alice')} ${type('input[autocomplete="current-password"]', hub.password)} document.querySelector('button[form="credentials"]').click();`);
	await page("document.querySelector('[aria-label=\"Digit 1 of 6\"]') !== null");
	await snap('code');
	await script(type('[aria-label="Digit 1 of 6"]', hub.code(30)));
	await page("location.pathname === '/devices' && document.body.innerText.includes('No devices yet')");
	const kept = keyring();
	step('the sign-in keeps a token in the Secret Service for the hub', kept.length > 0, `${kept.length} bytes`);
	const markOf = () => {
		try {
			return execFileSync('secret-tool', ['lookup', 'service', 'app.pelko.desktop.mark', 'account', hub.origin]).toString();
		} catch {
			return '';
		}
	};
	const mark = markOf();
	step("the sign-in keeps the hub's device mark beside the token", /^[A-Za-z0-9_-]{76}$/.test(mark), `${mark.length} bytes`);
	await snap('devices');

	// A reload reads the kept token through the listener check again.
	await script('setTimeout(() => location.reload(), 0);');
	await page("location.pathname === '/devices' && document.body.innerText.includes('No devices yet')");
	step('a reload stays signed in with the kept token', keyring() === kept);

	// While the hub is down another user's program takes its port: the kept
	// token is not read for it, and sign-in says why.
	const port = new URL(hub.origin).port;
	await hub.restart(async () => {
		const holder = spawn(
			'/usr/bin/setpriv',
			['--reuid=nobody', '--regid=nogroup', '--clear-groups', '/usr/bin/python3', '-c', `import socket, sys\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\ns.bind(('127.0.0.1', ${port}))\ns.listen()\nprint('held', flush=True)\nsys.stdin.read()`],
			{ stdio: ['pipe', 'pipe', 'inherit'] }
		);
		try {
			await new Promise((resolve, reject) => {
				holder.stdout.once('data', resolve);
				holder.once('exit', () => reject(new Error('the port holder ended')));
			});
			await script('setTimeout(() => location.reload(), 0);');
			await page("location.pathname === '/sign-in' && document.body.innerText.includes(\"Another program holds the hub's port\")");
			const text = await script('return document.body.innerText;');
			step("another user's program on the hub's port sends the kept token nowhere and sign-in says so", text.includes('The hub on this port runs as another user of this computer, so Pelko sends it nothing.') && keyring() === kept);
			await snap('port-held');
		} finally {
			holder.stdin.end();
			await new Promise((resolve) => (holder.exitCode !== null ? resolve() : holder.once('exit', resolve)));
		}
	});

	// Settings' "Change hub": the hub ends the sign-in and the keyring item
	// goes with it.
	const changeHub = "[...document.querySelectorAll('[data-section=\"settings-hub\"] button')].find((b) => b.textContent.trim() === 'Change hub')";
	await script("setTimeout(() => location.assign('/settings'), 0);");
	await page(`location.pathname === '/settings' && ${changeHub} !== undefined`);
	await snap('settings-hub');

	// "Open log folder" that cannot open it says where the folder is.
	const logsRow = "[...document.querySelectorAll('.row')].find((r) => r.querySelector('.label')?.textContent === 'Logs')";
	await script(`${logsRow}.querySelector('button').click();`);
	await page(`${logsRow}?.querySelector('.message') !== null`, 30_000);
	const folder = join(process.env.XDG_DATA_HOME ?? '', 'pelko/logs');
	const said = await script(`return ${logsRow}.querySelector('.message').textContent;`);
	step('"Open log folder" that cannot open the folder shows its path', said === `Could not open the log folder. It is at ${folder}.`, said);

	// Every load of the front end checked for updates; outside an AppImage
	// the log says so once.
	const log = readFileSync(join(folder, 'Pelko.log'), 'utf8');
	const told = log.split('\n').filter((line) => line.includes('the update check failed: not-appimage')).length;
	step('outside its AppImage the update check is logged once a run', told === 1, `${told} lines`);

	await script(`${changeHub}.click();`);
	await page("location.pathname === '/sign-in'");
	step('"Change hub" in Settings removes the token from the Secret Service and goes to sign-in', keyring() === '');
	step('the device mark outlasts the sign-out', markOf() === mark);
	// Signing in again sends the mark and keeps the new one the hub gives.
	await page("document.querySelector('#credentials') !== null && document.querySelector('button[form=\"credentials\"]')?.getAttribute('aria-disabled') === null");
	await script(`${type('input[autocomplete="username"]', 'alice')} ${type('input[autocomplete="current-password"]', hub.password)} document.querySelector('button[form="credentials"]').click();`);
	await page("document.querySelector('[aria-label=\"Digit 1 of 6\"]') !== null");
	// The hub takes a code step once: this sign-in waits for a step not used.
	await until('a code step not used yet', () => !hub.spent(30), 70_000);
	await script(type('[aria-label="Digit 1 of 6"]', hub.code(30)));
	await page("location.pathname === '/devices'");
	const again = markOf();
	step('the next sign-in keeps the new mark the hub gave', /^[A-Za-z0-9_-]{76}$/.test(again) && again !== mark && keyring() !== '');
} catch (error) {
	step('the sign-in ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await closeDesktop(socket, desktop);
	await hub?.stop();
	rmSync(scratch, { recursive: true, force: true });
}
process.exit(finish());
