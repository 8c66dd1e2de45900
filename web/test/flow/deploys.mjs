// A new front end put in while the hub serves, in each way a person deploys
// one, plain and over TLS: chromium reloading "/" all the while draws every
// load, each of the version the hub read at start (its page and its
// modules together); once the hub starts again every load is the new
// version. The ways: `cp -r` over the root, `tar x` over it, a copy through
// temporary files and renames that deletes the old files (as rsync
// --delete does), a link to the root swapped to another folder (the old
// one deleted), and `git checkout` of another version.
//
//   node test/flow/deploys.mjs HUB_BINARY WEB_ROOT OTHER_ROOT SCREENSHOT_DIR
//
// WEB_ROOT and OTHER_ROOT are two builds of the front end (web/build and
// web/build-specimen), whose entry modules differ. Needs the environment of
// scripts/test-db.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { deadlineMs, openBrowser, startHub, steps } from './harness.mjs';

const [hubBinary, oldBuild, newBuild, shots] = process.argv.slice(2);
if (!hubBinary || !oldBuild || !newBuild || !shots) {
	console.error('usage: deploys.mjs HUB_BINARY WEB_ROOT OTHER_ROOT SCREENSHOT_DIR');
	process.exit(2);
}
const { step, finish } = steps();
// The hub's own certificate for the TLS runs; its health is asked without
// checking it.
process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';

// The version a build is: the name of its start module.
const startOf = (root) => /\/_app\/immutable\/entry\/(start\.[^"]+\.js)/.exec(readFileSync(join(root, 'index.html'), 'utf8'))?.[1];
const oldStart = startOf(oldBuild);
const newStart = startOf(newBuild);

const filesOf = (root) => readdirSync(root, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => relative(root, join(e.parentPath ?? e.path, e.name)));

const run = (program, args, cwd) => execFileSync(program, args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });

// Each way: `prepare(dir)` makes the deployed old build and gives the web
// root to serve; `deploy(dir, root)` puts the new build in.
const ways = [
	{
		name: 'cp -r over the root',
		prepare(dir) {
			cpSync(oldBuild, join(dir, 'web'), { recursive: true });
			return join(dir, 'web');
		},
		deploy(dir, root) {
			run('cp', ['-r', `${newBuild}/.`, root]);
		}
	},
	{
		name: 'tar x over the root',
		prepare(dir) {
			cpSync(oldBuild, join(dir, 'web'), { recursive: true });
			run('tar', ['-cf', join(dir, 'new.tar'), '-C', newBuild, '.']);
			return join(dir, 'web');
		},
		deploy(dir, root) {
			run('tar', ['-xf', join(dir, 'new.tar'), '-C', root]);
		}
	},
	{
		name: 'a copy through temporary files and renames, the old files deleted',
		prepare(dir) {
			cpSync(oldBuild, join(dir, 'web'), { recursive: true });
			return join(dir, 'web');
		},
		deploy(dir, root) {
			const wanted = new Set(filesOf(newBuild));
			for (const file of wanted) {
				const target = join(root, file);
				mkdirSync(dirname(target), { recursive: true });
				const temporary = join(dirname(target), `.${file.split('/').pop()}.tmp`);
				writeFileSync(temporary, readFileSync(join(newBuild, file)));
				renameSync(temporary, target);
			}
			for (const file of filesOf(root)) if (!wanted.has(file)) unlinkSync(join(root, file));
		}
	},
	{
		name: 'a link to the root swapped to another folder, the old one deleted',
		prepare(dir) {
			cpSync(oldBuild, join(dir, 'old'), { recursive: true });
			cpSync(newBuild, join(dir, 'new'), { recursive: true });
			symlinkSync(join(dir, 'old'), join(dir, 'web'));
			return join(dir, 'web');
		},
		deploy(dir) {
			symlinkSync(join(dir, 'new'), join(dir, 'web.next'));
			renameSync(join(dir, 'web.next'), join(dir, 'web'));
			rmSync(join(dir, 'old'), { recursive: true, force: true });
		}
	},
	{
		name: 'git checkout of another version',
		prepare(dir) {
			const root = join(dir, 'web');
			mkdirSync(root);
			const git = (...args) => run('git', ['-c', 'user.name=flow', '-c', 'user.email=flow@example.invalid', ...args], root);
			git('init', '-q', '-b', 'old');
			cpSync(oldBuild, root, { recursive: true });
			git('add', '-A');
			git('commit', '-q', '-m', 'old');
			git('checkout', '-q', '-b', 'new');
			git('rm', '-q', '-r', '.');
			cpSync(newBuild, root, { recursive: true });
			git('add', '-A');
			git('commit', '-q', '-m', 'new');
			git('checkout', '-q', 'old');
			return root;
		},
		deploy(dir, root) {
			run('git', ['checkout', '-q', 'new'], root);
		}
	}
];

// Loads "/" again and again for `ms`, each time as a browser that has not
// been there (its cache off, so every module is asked of the hub), running
// `during` after `at` ms: how many loads drew the sign-in screen, with which
// start module, and the failures' reasons.
async function reloads(page, origin, shot, ms, at = null, during = null) {
	const seen = { drawn: 0, failed: 0, starts: new Set(), reasons: new Set() };
	const errors = [];
	const onError = (e) => errors.push(e.message);
	const onConsole = (m) => m.type() === 'error' && errors.push(m.text());
	const onResponse = async (r) => {
		if (r.status() < 400) return;
		const body = r.status() >= 500 ? await r.text().catch(() => '') : '';
		errors.push(`${r.status()} ${r.url()}${body ? `: ${body.slice(0, 120)}` : ''}`);
	};
	page.on('pageerror', onError);
	page.on('console', onConsole);
	page.on('response', onResponse);
	const began = Date.now();
	let done = during === null;
	while (Date.now() - began < ms) {
		if (!done && Date.now() - began >= at) {
			during();
			done = true;
		}
		errors.length = 0;
		try {
			await page.goto(`${origin}/`, { timeout: deadlineMs });
			await page.getByLabel('User name').waitFor({ timeout: deadlineMs });
			seen.drawn++;
			const start = await page.evaluate(() => [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.getAttribute('href')).find((h) => h.includes('/entry/start.')));
			seen.starts.add(start?.split('/').pop() ?? 'none');
		} catch (failure) {
			seen.failed++;
			seen.reasons.add(String(failure.message).split('\n')[0]);
		}
		for (const e of errors) seen.reasons.add(e);
	}
	await page.screenshot({ path: shot }).catch(() => {});
	page.off('pageerror', onError);
	page.off('console', onConsole);
	page.off('response', onResponse);
	return seen;
}

const shown = (seen) => `${seen.drawn} drawn, ${seen.failed} not; start modules ${[...seen.starts].join(', ')}${seen.reasons.size ? `; ${[...seen.reasons].slice(0, 3).join('; ')}` : ''}`;

const scratch = mkdtempSync(join(tmpdir(), 'pelko-flow-deploys-'));
try {
	step('the two builds are two versions', oldStart && newStart && oldStart !== newStart, `${oldStart} ${newStart}`);
	execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(scratch, 'tls.key'), '-out', join(scratch, 'tls.crt')], { stdio: 'ignore' });
	mkdirSync(shots, { recursive: true });
	// Every deployed old build is made first: by the time its hub starts,
	// its root has stood still long enough that the start need not wait.
	const prepared = [false, true].flatMap((tls) =>
		ways.map((way) => {
			const dir = mkdtempSync(join(scratch, 'way-'));
			return { tls, way, dir, root: way.prepare(dir) };
		})
	);
	for (const { tls, way, dir, root } of prepared) {
		const name = `${way.name}${tls ? ', over TLS' : ''}`;
		const hub = await startHub(hubBinary, root, {}, { tls: tls ? { cert: join(scratch, 'tls.crt'), key: join(scratch, 'tls.key') } : null });
		const shot = (when) => join(shots, `${ways.indexOf(way)}${tls ? '-tls' : ''}-${when}.png`);
		let browser;
		try {
			// On a network of its own, out of reach of the machine's
			// interface changes; each load in a context of its own.
			({ browser } = await openBrowser(hub, shots, { hubOnly: true }));
			const context = await browser.newContext({ ignoreHTTPSErrors: true });
			const page = await context.newPage();
			const devtools = await context.newCDPSession(page);
			await devtools.send('Network.enable');
			await devtools.send('Network.setCacheDisabled', { cacheDisabled: true });
			const during = await reloads(page, hub.origin, shot('during'), 6000, 2000, () => way.deploy(dir, root));
			step(`${name}: every load while the new build goes in draws the old version`, during.failed === 0 && during.drawn > 0 && during.starts.size === 1 && during.starts.has(oldStart), shown(during));
			await hub.restart();
			const after = await reloads(page, hub.origin, shot('after'), 1500);
			step(`${name}: after a restart every load draws the new version`, after.failed === 0 && after.drawn > 0 && after.starts.size === 1 && after.starts.has(newStart), shown(after));
		} finally {
			await browser?.close();
			await hub.stop();
		}
	}
} catch (failure) {
	step('the deploys flow ran to its end', false, failure?.stack ?? String(failure));
} finally {
	rmSync(scratch, { recursive: true, force: true });
}
process.exit(finish());
