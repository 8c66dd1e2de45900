// The desktop updating itself, in the window: pelko-desktop-test packed by
// the product's bundler into AppImages of versions A and B, A run from a
// writable folder, and the S3 stand-in over TLS (a throwaway authority) as
// the release host, serving feeds and B signed with minisign. First the
// program run as it is, not from an AppImage: its Updates row says it
// updates only from its AppImage and offers no check. Then, through the
// test bridge: a feed without this computer's release, a feed of A, B under
// another key, B whose signature names no version, another version or
// another file (the Macs' archive) and B cut off halfway each leave the
// AppImage as it was with the row's or the command's words; then B is
// installed over A with its mode kept, the banner offers the restart, and
// the restarted program is B. Each screenshot shows the Updates row.
//
//   node desktop/test/session/update.mjs DESKTOP_TEST_BINARY SCREENSHOT_DIR
//
// Needs root (the test host), a display, a session bus and an unlocked
// keyring (test/session/with-keyring), in a network namespace of its own.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { steps, until } from '../../../web/test/flow/harness.mjs';
import { s3Host } from '../../../web/test/flow/s3-host.mjs';
import { attached, holds } from './bridge.mjs';

const [desktopBinary, shots] = process.argv.slice(2);
if (!desktopBinary || !shots) {
	console.error('usage: update.mjs DESKTOP_TEST_BINARY SCREENSHOT_DIR');
	process.exit(2);
}

const startLimitMs = 60_000;
const source = new URL('../../../', import.meta.url).pathname;
const testKey = {
	public: join(source, 'desktop/test/support/updater-test.pub'),
	secret: join(source, 'desktop/test/support/updater-test.key'),
	password: 'release builder flow'
};
const [versionA, versionB] = ['1.0.0', '1.1.0'];
const fileB = `Pelko_${versionB}_amd64.AppImage`;
const keyB = `linux-x86_64/${versionB}/${fileB}`;
const { step, skip, finish } = steps();
if (process.getuid() !== 0) {
	skip('the update', 'needs root for the test host');
	process.exit(finish());
}
const scratch = mkdtempSync(join(tmpdir(), 'pelko-update-'));
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
let s3;
let desktop;
let loose;
let socket;

// Ends a program the test started in a group of its own, and all it started.
async function end(child) {
	if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return;
	const ended = new Promise((resolve) => child.once('exit', resolve));
	try {
		process.kill(-child.pid, 'SIGTERM');
		await ended;
	} catch {
		// The group ended already.
	}
}

// An AppImage of `version` as the release build packs it, its program the
// test build playing that version.
function appImage(version) {
	const target = join(scratch, `target-${version}`);
	mkdirSync(join(target, 'release'), { recursive: true });
	writeFileSync(join(target, 'release/pelko-desktop'), `#!/bin/sh\nPELKO_DESKTOP_TEST_VERSION=${version} exec ${quoted(desktopBinary)} "$@"\n`, { mode: 0o755 });
	execFileSync('node', [join(source, 'desktop/bundler/bundler.mjs'), 'bundle', '--bundles', 'appimage', '--no-sign', '--config', JSON.stringify({ version })], {
		env: { ...process.env, PELKO_TARGET_DIR: target },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	return join(target, `release/bundle/appimage/pelko.app_${version}_amd64.AppImage`);
}

// The signature string of a feed entry: the base64 of minisign's signature.
function signature(file, comment, key = testKey) {
	const out = join(scratch, 'signature');
	execFileSync('minisign', ['-S', '-s', key.secret, '-m', file, '-x', out, '-t', comment], {
		input: key.password ? `${key.password}\n` : '',
		stdio: ['pipe', 'ignore', 'inherit']
	});
	return readFileSync(out).toString('base64');
}

const comment = (version) => `timestamp:1767052800\tfile:${fileB}\tversion:${version}`;
const feed = (version, platforms) => JSON.stringify({ platforms, pub_date: '2026-12-30T00:00:00Z', version });
const entryB = (sig) => ({ 'linux-x86_64': { signature: sig, url: `${s3.endpoint}/${keyB}` } });

try {
	mkdirSync(shots, { recursive: true });
	const imageA = appImage(versionA);
	const imageB = appImage(versionB);
	s3 = await s3Host({ updaterKey: testKey });
	s3.put(keyB, readFileSync(imageB));
	const other = { public: join(scratch, 'other.pub'), secret: join(scratch, 'other.key'), password: null };
	execFileSync('minisign', ['-G', '-W', '-p', other.public, '-s', other.secret], { stdio: 'ignore' });

	// At start the feed names only the Macs' release.
	s3.put('linux-x86_64/latest.json', feed(versionB, { 'darwin-x86_64': { signature: 'c2ln', url: `${s3.endpoint}/darwin/${versionB}/Pelko.app.tar.gz` } }));

	const folder = join(scratch, 'apps');
	mkdirSync(folder);
	const installed = join(folder, 'Pelko.AppImage');
	copyFileSync(imageA, installed);
	chmodSync(installed, 0o750);
	const before = sha256(installed);
	const untouched = () => sha256(installed) === before && readdirSync(folder).join() === 'Pelko.AppImage';
	mkdirSync(join(scratch, 'tmp'));
	const path = join(scratch, 'bridge.sock');
	const environment = (socketPath) => {
		const env = {
			...process.env,
			PELKO_DESKTOP_TEST_SOCKET: socketPath,
			PELKO_DESKTOP_TEST_UPDATER_KEY: readFileSync(testKey.public, 'utf8'),
			PELKO_DESKTOP_TEST_RELEASE_HOST: s3.endpoint,
			SSL_CERT_FILE: s3.authority,
			APPIMAGE_EXTRACT_AND_RUN: '1',
			TMPDIR: join(scratch, 'tmp'),
			WEBKIT_DISABLE_COMPOSITING_MODE: '1',
			LIBGL_ALWAYS_SOFTWARE: '1'
		};
		delete env.APPIMAGE;
		return env;
	};
	const script = async (body) => {
		const a = await socket.request({ op: 'script', body });
		if (a.closed) throw new Error('the test bridge closed');
		if ('error' in a) throw new Error(`script: ${a.error}`);
		return a.ok;
	};
	const call = async (name, args) => (await socket.request({ op: 'call', view: 'main', name, args: JSON.stringify(args) })).reply;
	const page = (condition) => until(condition, () => holds(script, condition), startLimitMs);
	// The Updates row: the app's version and its update check.
	const row = `[...document.querySelectorAll('.row')].find((r) => r.querySelector('.label')?.textContent.startsWith('Pelko '))`;
	const hint = `${row}?.querySelector('.hint')?.textContent`;
	const checkable = `${row}?.querySelector('button')?.getAttribute('aria-disabled') !== 'true'`;
	const clickCheck = () => script(`${row}.querySelector('button').click();`);
	let shot = 0;
	const snap = async (name) => {
		// The row in view and painted before the screen is taken.
		await script(`${row}?.scrollIntoView({ block: 'center' }); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
		await socket.request({ op: 'screenshot', path: join(shots, `${String(++shot).padStart(2, '0')}-${name}.png`) });
	};
	// Signed in to the default hub, which nothing here serves: the shell
	// with its settings shows.
	const toSettings = async (version) => {
		await page(`window.__PELKO_DESKTOP__?.version === '${version}'`);
		await call('access_token_write', { origin: 'https://hub.pelko.app', token: 'update-flow' });
		await script("setTimeout(() => location.assign('/settings'), 0);");
		await page(`${row}?.querySelector('.label strong')?.textContent === '${version}'`);
	};

	// The program as it is, not from an AppImage: nothing to update.
	const loosePath = join(scratch, 'loose.sock');
	loose = spawn(desktopBinary, [], {
		env: { ...environment(loosePath), PELKO_DESKTOP_TEST_VERSION: versionA },
		detached: true,
		stdio: ['ignore', 'ignore', 'inherit']
	});
	socket = await attached(loosePath, () => loose.exitCode !== null, startLimitMs);
	await toSettings(versionA);
	await page(`${hint} === 'This copy updates only when run from its AppImage.'`);
	step('outside its AppImage the Updates row says it updates only from it and offers no check', (await script(`return ${row}.querySelector('button') === null;`)) === true && untouched(), await script(`return ${hint};`));
	await snap('not-appimage');
	socket.close();
	await end(loose);

	desktop = spawn(installed, [], {
		env: environment(path),
		detached: true,
		stdio: ['ignore', 'ignore', 'inherit']
	});
	// The bridge of whichever program now runs from the AppImage.
	const attach = async () => (socket = await attached(path, () => desktop.exitCode !== null, startLimitMs));
	await attach();
	await toSettings(versionA);

	await page(`/^No update published for this computer yet\\. Next check at \\d\\d:\\d\\d\\.$/.test(${hint})`);
	step('a feed without this computer names no update, and the next check', untouched(), await script(`return ${hint};`));
	await snap('no-release');

	s3.put('linux-x86_64/latest.json', feed(versionA, entryB(signature(imageB, comment(versionA)))));
	await clickCheck();
	await page(`${hint} === 'Up to date' && ${checkable}`);
	step('a feed of the running version is up to date', untouched());

	s3.put('linux-x86_64/latest.json', feed(versionB, entryB(signature(imageB, comment(versionB), other))));
	await clickCheck();
	await page(`(${hint} ?? '').startsWith('Update refused: its signature did not verify. Current version kept. Next check at ')`);
	const log = join(process.env.XDG_DATA_HOME ?? '', 'pelko/logs/Pelko.log');
	step('an update signed by another key is refused, logged, and the AppImage is the same', untouched() && readFileSync(log, 'utf8').includes('Update signature refused.'));
	await snap('other-key');

	// Through the commands themselves: their refusals name the cause.
	const refusedSignatures = [
		[
			'a signature naming no version is refused for requireSignedVersion',
			`timestamp:1767052800\tfile:${fileB}`,
			'The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.'
		],
		['a signature for another version is refused', comment('1.0.5'), 'the update signature was signed for another version than the feed\'s'],
		[
			"the Macs' archive signed for the version is refused",
			`timestamp:1767052800\tfile:Pelko.app.tar.gz\tversion:${versionB}`,
			"the update signature was signed for another file than this computer's AppImage"
		]
	];
	for (const [name, signed, refusal] of refusedSignatures) {
		s3.put('linux-x86_64/latest.json', feed(versionB, entryB(signature(imageB, signed))));
		const offered = await call('plugin:updater|check', {});
		const refused = await call('plugin:updater|download_and_install', { version: versionB });
		step(name, offered?.ok?.version === versionB && refused?.shell === refusal && untouched(), JSON.stringify(refused));
	}

	s3.put('linux-x86_64/latest.json', feed(versionB, entryB(signature(imageB, comment(versionB)))));
	s3.rule({ key: keyB, method: 'PUBLIC', kind: 'drop' });
	await call('plugin:updater|check', {});
	const cut = await call('plugin:updater|download_and_install', { version: versionB });
	step('a download cut halfway fails and leaves nothing behind', cut?.shell === 'the update could not be downloaded' && untouched(), JSON.stringify(cut));

	// The whole update from the row.
	await clickCheck();
	await page(`[...document.querySelectorAll('.banner span')].some((s) => s.textContent === 'Pelko ${versionB} is installed')`);
	await page(`${hint} === 'Pelko ${versionB} is installed — restart to update'`);
	const again = await call('plugin:updater|download_and_install', { version: versionB });
	step(
		'once installed, "Check for updates" stays off and the shell installs nothing more',
		(await script(`return ${checkable};`)) === false && again?.shell === 'an update is installed already and starts with the restart',
		JSON.stringify(again)
	);
	const mode = statSync(installed).mode & 0o7777;
	step('the AppImage is B now, its mode kept, nothing left beside it', sha256(installed) === sha256(imageB) && mode === 0o750 && readdirSync(folder).join() === 'Pelko.AppImage', mode.toString(8));
	await snap('installed');

	// The program may end before it answers the click.
	const restart = `[...document.querySelectorAll('.banner button')].find((b) => b.textContent.trim() === 'Restart to update').click();`;
	await script(restart).catch((e) => {
		if (!e.message.includes('closed')) throw e;
	});
	socket.close();
	await until(
		'the restarted program',
		async () => {
			await attach();
			try {
				return (await script(`return window.__PELKO_DESKTOP__?.version ?? null;`)) === versionB;
			} catch {
				socket.close();
				return false;
			}
		},
		startLimitMs
	);
	const version = await call('plugin:app|version', {});
	step('the restart runs the new AppImage, which is B', version?.ok === versionB, JSON.stringify(version));
	await snap('restarted');
} catch (error) {
	step('the update ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	socket?.close();
	await end(loose);
	// The AppImage's runtime, the program it started and the one the
	// restart put in its place: the group the test made.
	await end(desktop);
	try {
		s3?.close();
	} finally {
		if (existsSync(scratch)) rmSync(scratch, { recursive: true, force: true });
	}
}
process.exit(finish());
