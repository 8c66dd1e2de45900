// The release builder on this computer, end to end in a real browser: the
// page stands in for the desktop's main view, whose builder commands go to
// pelko-desktop-commands (the shell's own bodies, built with the flows'
// updater test key) and whose key store this script keeps. Against the
// built hub with the S3 stand-in as its release bucket, the Updates row
// enrols this computer, the front end's worker claims the queued Linux job
// and drives the real builder through checkout, gates and bundle of a
// fixture repository (a bare repository with the product's bundler, runtime
// and database tree, fake make first on the search path), uploads the
// AppImage and SHA256SUMS to their presigned addresses and reports the
// feed; the hub's publishing loop then signs and publishes it, and
// `minisign -V` verifies the published AppImage with the signature of the
// published feed. Then the builder is revoked from the row's list, and
// enrolled and turned off again with its switch.
//
//   node test/flow/release-builder.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR DRIVER_BINARY
//
// Needs the environment of scripts/test-db, and root (the test host).
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { deadlineMs, openBrowser, overflowing, pending, startHub, steps, until } from './harness.mjs';
import { desktopMarker, ok, unknown } from './desktop-marker.mjs';
import { desktopToken } from './desktop-origin.mjs';
import { s3Host } from './s3-host.mjs';

const [hubBinary, webRoot, shots, driverBinary] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots || !driverBinary) {
	console.error('usage: release-builder.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR DRIVER_BINARY');
	process.exit(2);
}
const { step, skip, finish } = steps();
const documents = ['Builders', 'EnrolBuilder', 'RevokeBuilder', 'ReleasePublishing', 'ClaimBuildJob', 'ReportBuildJob', 'BuildUploadUrls', 'ReportBuildUploaded'];
const source = new URL('../../../', import.meta.url).pathname;
// The key the driver was built with, under its password.
const updaterKey = {
	public: join(source, 'desktop/test/support/updater-test.pub'),
	secret: join(source, 'desktop/test/support/updater-test.key'),
	password: 'release builder flow'
};
const version = '0.2.0';
const appImage = `Pelko_${version}_amd64.AppImage`;
// The front end's public download base for its feeds (a build setting).
const releaseHost = 'releases.pelko.app';

const root = mkdtempSync(join(tmpdir(), 'pelko-release-builder-'));
chmodSync(root, 0o700);
const home = join(root, 'home');
const bin = join(root, 'bin');
mkdirSync(home, { recursive: true });
mkdirSync(bin, { recursive: true });

// A product repository with what the release builder proves and runs: main
// with the gates, the database tree, the bundler and the AppImage runtime,
// served as a bare repository.
function fixtureRepository() {
	const work = join(root, 'work');
	const bare = join(root, 'pelko.git');
	const git = (...args) =>
		execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', '-C', work, ...args], {
			env: { PATH: '/usr/bin:/bin', HOME: root, GIT_CONFIG_NOSYSTEM: '1' }
		})
			.toString()
			.trim();
	for (const file of ['package.json', 'desktop/package.json', 'desktop/bundler.json', 'desktop/bundler/bundler.mjs', 'desktop/database-tree/build.sh', 'desktop/database-tree/postgresql.pin', 'tools/appimage/runtime.c', 'web/static/logo.png']) {
		mkdirSync(dirname(join(work, file)), { recursive: true });
		copyFileSync(join(source, file), join(work, file));
	}
	chmodSync(join(work, 'desktop/database-tree/build.sh'), 0o755);
	writeFileSync(join(work, '.gitignore'), '/target/\n/desktop/binaries/\n/desktop/database/\n');
	git('init', '-q', '-b', 'main');
	git('add', '-A');
	git('commit', '-q', '-m', 'one');
	const commit = git('rev-parse', 'main');
	execFileSync('git', ['clone', '-q', '--bare', work, bare], { env: { PATH: '/usr/bin:/bin', HOME: root } });
	// make as the product's Makefile would answer the builder, quickly: the
	// gates pass, and a release is ELF copies of /bin/true for the carried
	// programs, the desktop a script.
	writeFileSync(
		join(bin, 'make'),
		[
			'#!/bin/sh',
			'echo "make $*"',
			'case $1 in',
			'gates) echo "gates at $BASE_REF"; exit 0;;',
			'release)',
			'  mkdir -p "$PELKO_TARGET_DIR/release"',
			'  for item in ${2#RELEASE_PROGRAMS=}; do cp /bin/true "$PELKO_TARGET_DIR/release/${item#*:}"; done',
			`  printf '#!/bin/sh\\necho pelko ${version}\\n' > "$PELKO_TARGET_DIR/release/pelko-desktop"`,
			'  exit 0;;',
			'esac',
			'exit 2',
			''
		].join('\n'),
		{ mode: 0o755 }
	);
	symlinkSync('/usr/bin/git', join(bin, 'git'));
	return { bare, commit };
}

// The shell's command bodies: one call a line in, replies and events out.
function startDriver(env, onEvent) {
	const child = spawn(driverBinary, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
	const waiting = new Map();
	let next = 1;
	createInterface({ input: child.stdout }).on('line', (line) => {
		const reply = JSON.parse(line);
		if ('event' in reply) onEvent(reply.event, reply.payload);
		else {
			waiting.get(reply.id)?.(reply);
			waiting.delete(reply.id);
		}
	});
	return {
		call(name, args) {
			const id = next++;
			return new Promise((resolve) => {
				waiting.set(id, resolve);
				child.stdin.write(`${JSON.stringify({ id, name, view: 'main', args })}\n`);
			});
		},
		stop() {
			child.stdin.end();
			child.kill();
		}
	};
}

let s3;
let hub;
let browser;
let driver;
let where = async () => '';
// The desktop's stand-in, once the page has it.
let desk = null;
try {
	if (documents.some((d) => pending.has(d))) {
		skip('the release builder', `${documents.filter((d) => pending.has(d)).join(', ')} not served yet`);
		process.exit(finish());
	}
	const fixture = fixtureRepository();
	s3 = await s3Host({ updaterKey, publicName: releaseHost });
	hub = await startHub(s3.hub(hubBinary), webRoot, s3.env);
	const token = await desktopToken(hub);
	const graphql = async (query, variables = {}) => {
		const answer = await fetch(`${hub.origin}/graphql`, {
			method: 'POST',
			headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
			body: JSON.stringify({ query, variables })
		}).then((r) => r.json());
		if (answer.errors?.length) throw new Error(`${query.slice(0, 40)}: ${answer.errors[0].message}`);
		return answer.data;
	};

	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, snap } = opened;
	const keyStore = new Map();
	where = async () => {
		await snap('given-up').catch(() => {});
		const jobs = hub.sql("select state || ' ' || coalesce(failure_reason, '') from builds.jobs");
		return `at ${page.url()}: ${(await page.locator('main').innerText().catch(() => '')).slice(0, 800)}; jobs ${jobs}; calls ${(desk?.calls ?? []).map((c) => c.name).join(', ')}; ${problems.join('; ')}`;
	};

	// The builder's lines reach the page as the shell's events do.
	const events = [];
	let delivering = null;
	const deliver = async () => {
		while (events.length > 0) {
			const batch = events.splice(0);
			await page.evaluate((b) => b.forEach(([event, payload]) => window.__PELKO_DESKTOP__.deliver(event, payload)), batch).catch(() => {});
		}
		delivering = null;
	};
	driver = startDriver(
		{ HOME: home, PATH: `${bin}:/usr/bin:/bin`, PELKO_BUILDER_REMOTE: `file://${fixture.bare}`, SSL_CERT_FILE: s3.authority },
		(event, payload) => {
			events.push([event, payload]);
			delivering ??= deliver();
		}
	);
	desk = await desktopMarker(
		page,
		['builds'],
		async (name, args) => {
			if (name.startsWith('builder_') && !name.startsWith('builder_token_')) {
				const { id: _id, ...reply } = await driver.call(name, args);
				return reply;
			}
			switch (name) {
				case 'access_token_read':
					return ok(token);
				case 'builder_token_read':
					return ok(keyStore.get(args.origin) ?? null);
				case 'builder_token_write':
					keyStore.set(args.origin, args.token);
					return ok(null);
				case 'builder_token_clear':
					keyStore.delete(args.origin);
					return ok(null);
				case 'hub_listener_check':
					return ok('own');
				case 'link_status':
					return ok({ joined: false, state: 'stopped' });
				default:
					return unknown(name);
			}
		},
		{ hubAddress: hub.origin }
	);

	// The release waits in the queue before this computer builds.
	await graphql('mutation($v: String!, $c: String!) { createRelease(version: $v, commit: $c, targets: [LINUX_X86_64]) { id } }', { v: version, c: fixture.commit });

	// A load in flight fails when another test changes the machine's
	// interfaces (ERR_NETWORK_CHANGED): such a start is tried again.
	for (let attempt = 1; ; attempt++) {
		await page.goto(`${hub.origin}/settings`);
		try {
			await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: deadlineMs / 2 });
			break;
		} catch (failure) {
			if (attempt === 3) throw failure;
			problems.length = 0;
		}
	}
	const updates = page.locator('[data-section="settings-updates"]');
	const toggle = updates.getByRole('switch', { name: 'Build releases on this computer' });
	const statusLine = updates.locator('[data-builder-status]');
	const builders = updates.getByRole('region', { name: 'Builders' });
	await updates.getByText('Linux, x86-64', { exact: true }).waitFor({ timeout: deadlineMs });
	await builders.getByText('No builders.').waitFor({ timeout: deadlineMs });
	step(
		'the Updates section ends with "Build releases on this computer": its platform, "Off." and no builders',
		(await statusLine.innerText()) === 'Off.' && (await toggle.getAttribute('aria-checked')) === 'false' && (await updates.getByText('Missing:').count()) === 0
	);
	await snap('builder-off');

	// On: enrolled, and the worker claims the queued job at once.
	await toggle.click();
	await until('the builder enrolled', async () => keyStore.size === 1);
	await builders.getByText('Pelko builder').waitFor({ timeout: deadlineMs });
	step(
		'turning it on enrols this computer as "Pelko builder" and keeps its token in the key store',
		(await toggle.getAttribute('aria-checked')) === 'true' && (await builders.getByRole('button', { name: 'Revoke Pelko builder' }).count()) === 1 && keyStore.get(hub.origin)?.length > 0
	);
	await until('the job built', async () => /^Building 0\.2\.0: /.test(await statusLine.innerText()), 60_000);
	step('the worker claims the 0.2.0 job and says which step runs', true, await statusLine.innerText());
	await snap('builder-building');

	// Checkout, gates, bundle and upload, then the feed reported.
	await until('the upload reported', async () => hub.sql('select count(*) from builds.feeds') === '1', 240_000);
	const job = hub.sql('select id from builds.jobs');
	const log = hub.sql(`select text from builds.log_lines where job_id = '${job}' order by sequence`);
	const files = hub.sql(`select name || ' ' || size_bytes from builds.job_files where job_id = '${job}' order by name`).split('\n');
	step(
		'the job log holds every step, without the builder token',
		log.includes(`gates at ${fixture.commit}`) && log.includes('make release RELEASE_PROGRAMS=') && !log.includes(keyStore.get(hub.origin)),
		`${log.split('\n').length} lines`
	);
	step('the builder uploads the AppImage and a 93-byte SHA256SUMS', files.length === 2 && files[0].startsWith(`${appImage} `) && files[1] === 'SHA256SUMS 93', files.join(', '));
	await until('the worker back to waiting', async () => (await statusLine.innerText()) === 'Waiting for a release.', 30_000);
	step('after the job the row says "Waiting for a release."', true);

	// The hub publishes once every upload address has lapsed.
	hub.sql(`update builds.jobs set upload_urls_expire_at = now() - interval '1 hour' where id = '${job}'`);
	await until('the job published', async () => hub.sql(`select state from builds.jobs where id = '${job}'`) !== 'uploading', 90_000);
	const state = hub.sql(`select state || ' ' || coalesce(failure_reason, '') from builds.jobs where id = '${job}'`);
	step('the hub publishes the job', state.trim() === 'published', state);

	// The published AppImage verifies with the signature its feed carries.
	const key = `linux-x86_64/${version}/${appImage}`;
	const image = s3.read(key);
	const signature = s3.read(`${key}.sig`);
	const feed = s3.read('linux-x86_64/latest.json');
	const built = readFileSync(join(home, '.local/share/pelko/builds/pelko/target/release/bundle/appimage', appImage));
	let entry = null;
	try {
		entry = JSON.parse(feed.bytes.toString()).platforms?.['linux-x86_64'] ?? null;
	} catch {
		// not a feed
	}
	step('the published AppImage is the one built here', image.status === 200 && image.bytes.equals(built), `${image.status}, ${image.bytes.length} bytes`);
	step(
		'the published feed names it under the release host, with the signature published beside it',
		feed.status === 200 && entry?.url === `https://${releaseHost}/${key}` && typeof entry?.signature === 'string' && entry.signature === signature.bytes.toString(),
		feed.bytes.toString().slice(0, 300)
	);
	const scratch = join(root, 'published');
	mkdirSync(scratch);
	writeFileSync(join(scratch, appImage), image.bytes);
	// A feed's signature is the signature file's text in base64, as the
	// updater reads it.
	writeFileSync(join(scratch, `${appImage}.minisig`), Buffer.from(entry?.signature ?? '', 'base64'));
	let verified = '';
	try {
		verified = execFileSync('minisign', ['-V', '-p', updaterKey.public, '-m', join(scratch, appImage), '-x', join(scratch, `${appImage}.minisig`)]).toString();
	} catch (failure) {
		verified = `refused: ${failure.stderr ?? failure}`;
	}
	step(
		"minisign -V verifies it with the feed's signature and the key the desktop was built with",
		verified.includes('Signature and comment signature verified') && verified.includes(`file:${appImage}\tversion:${version}`),
		verified.trim()
	);
	await snap('builder-published');

	// Revoked from the list: the switch turns off and the token goes.
	await builders.getByRole('button', { name: 'Revoke Pelko builder' }).click();
	await builders.getByText('No builders.').waitFor({ timeout: deadlineMs });
	await until('the switch off', async () => (await toggle.getAttribute('aria-checked')) === 'false');
	step('revoking this computer\'s builder in the list turns the switch off and clears its token', (await statusLine.innerText()) === 'Off.' && keyStore.size === 0);

	// On again, then off: the builder revoked and its token gone.
	await toggle.click();
	await builders.getByText('Pelko builder').waitFor({ timeout: deadlineMs });
	await until('the worker waiting', async () => (await statusLine.innerText()) === 'Waiting for a release.', 30_000);
	await toggle.click();
	await builders.getByText('No builders.').waitFor({ timeout: deadlineMs });
	step('turned on again it waits for a release; turned off it revokes the builder and clears its token', (await statusLine.innerText()) === 'Off.' && keyStore.size === 0);

	await page.setViewportSize({ width: 390, height: 800 });
	await updates.scrollIntoViewIfNeeded();
	const narrow = await overflowing(page, '[data-section="settings-updates"]');
	step('the row fits 390 px', narrow.length === 0, narrow.join(', '));
	await snap('builder-390');
	step('the page logged no errors', problems.length === 0, problems.join('; '));
} catch (failure) {
	step('the release builder flow ran to its end', false, `${failure?.stack ?? failure} ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
	driver?.stop();
	s3?.close();
	rmSync(root, { recursive: true, force: true });
}
process.exit(finish());
