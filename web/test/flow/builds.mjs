// The Builds screen in a real browser, as the desktop app shows it: the
// page stands in for the desktop's main view (its marker with the builds
// feature, the key store answered by this script), against the built hub
// with the S3 stand-in as its release bucket and two scripted builders
// calling the builder API with their own tokens. A release made through
// the form after its refusals, a queued job waiting for a builder, a job
// cancelled, another built with its log live, redacted, followed and read
// again in pages, uploaded and published, a failed release's stages, the
// list read again after a restart, 390 px; then a hub without a bucket and
// a plain browser, neither of which offers the screen.
//
//   node test/flow/builds.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, and root (the test host).
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deadlineMs, openBrowser, overflowing, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { desktopMarker, ok, unknown } from './desktop-marker.mjs';
import { desktopToken } from './desktop-origin.mjs';
import { s3Host } from './s3-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: builds.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}
const { step, skip, finish } = steps();
const documents = ['Releases', 'NextReleaseVersion', 'CreateRelease', 'CancelBuildJob', 'BuildJobLog', 'BuildJobUpdated', 'Builders', 'ReleasePublishing', 'EnrolBuilder'];
const variablesOf = (request) => JSON.parse(request.body).variables ?? {};

let s3;
let hub;
let browser;
let where = async () => '';
// The desktop's stand-in, once the page has it.
let desk = null;
try {
	if (documents.some((d) => pending.has(d))) {
		skip('the Builds screen', `${documents.filter((d) => pending.has(d)).join(', ')} not served yet`);
		process.exit(finish());
	}
	s3 = await s3Host();
	const env = { ...s3.env };
	hub = await startHub(hubBinary, webRoot, env);
	const token = await desktopToken(hub);

	// GraphQL from this script: as the operator, or as a builder.
	const graphql = async (bearer, query, variables = {}) => {
		const answer = await fetch(`${hub.origin}/graphql`, {
			method: 'POST',
			headers: { 'content-type': 'application/json', authorization: `Bearer ${bearer}` },
			body: JSON.stringify({ query, variables })
		}).then((r) => r.json());
		if (answer.errors?.length) throw new Error(`${query.slice(0, 40)}: ${answer.errors[0].message}`);
		return answer.data;
	};
	const enrol = async (name, os, arch) =>
		(await graphql(token, 'mutation($name: String!, $platform: BuilderPlatformInput!) { enrolBuilder(name: $name, platform: $platform) { token } }', { name, platform: { os, arch } })).enrolBuilder.token;
	const builder = (bearer, os, arch) => ({
		claim: async () => (await graphql(bearer, 'mutation($p: BuilderPlatformInput!) { claimBuildJob(platform: $p) { id target version commit } }', { p: { os, arch } })).claimBuildJob,
		report: (id, state, logLines, failureReason = null) =>
			graphql(bearer, 'mutation($id: ID!, $state: BuildJobState, $lines: [String!]!, $reason: String) { reportBuildJob(id: $id, state: $state, logLines: $lines, failureReason: $reason) { id state } }', {
				id,
				state,
				lines: logLines,
				reason: failureReason
			}),
		uploadUrls: async (id, files) => (await graphql(bearer, 'mutation($id: ID!, $files: [BuildFileInput!]!) { buildUploadUrls(id: $id, files: $files) { name url headers { name value } } }', { id, files })).buildUploadUrls,
		uploaded: (id, files, feed) => graphql(bearer, 'mutation($id: ID!, $files: [BuildFileInput!]!, $feed: String!) { reportBuildUploaded(id: $id, files: $files, feed: $feed) { id state } }', { id, files, feed })
	});

	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { context, page, problems, requests, snap } = opened;
	where = async () => {
		await snap('given-up').catch(() => {});
		return `at ${page.url()}: ${(await page.locator('main').innerText().catch(() => '')).slice(0, 800)}; calls ${(desk?.calls ?? []).map((c) => c.name).join(', ')}; ${problems.join('; ')}`;
	};
	desk = await desktopMarker(
		page,
		['builds'],
		(name) => {
			switch (name) {
				case 'access_token_read':
					return ok(token);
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

	// A load in flight fails when another test changes the machine's
	// interfaces (ERR_NETWORK_CHANGED): such a start is tried again.
	const open = async (path) => {
		for (let attempt = 1; ; attempt++) {
			await page.goto(`${hub.origin}${path}`);
			try {
				await page.getByRole('heading', { name: 'Builds', level: 1 }).waitFor({ timeout: deadlineMs / 2 });
				return;
			} catch (failure) {
				if (attempt === 3) throw failure;
				problems.length = 0;
			}
		}
	};
	// Two builders; only the macOS one has called.
	const mac = builder(await enrol('mac-1', 'MACOS', 'AARCH64'), 'MACOS', 'AARCH64');
	const box = builder(await enrol('box-1', 'LINUX', 'X86_64'), 'LINUX', 'X86_64');
	const nothing = await mac.claim();
	await open('/builds');
	const main = page.getByRole('navigation', { name: 'Main' });
	await page.getByText('No releases yet.').waitFor({ timeout: deadlineMs });
	step('the desktop with a publishing hub offers "Builds", and the screen starts empty', (await main.getByRole('link', { name: 'Builds' }).getAttribute('aria-current')) === 'page');

	// The form's refusals, all at once.
	const form = page.getByRole('form', { name: 'Release form' });
	step(
		'with a Linux and a macOS builder enrolled, both targets are ticked at first',
		(await form.getByLabel('linux-x86_64').isChecked()) && (await form.getByLabel('darwin-universal').isChecked())
	);
	// The commit's example of 40 hex digits is drawn as the hints are, and
	// slanted: beside the prefilled version it must not pass for a value.
	const example = await form.getByLabel('Commit').evaluate((input) => {
		const hint = [...input.closest('form').querySelectorAll('*')].find((e) => e.children.length === 0 && e.textContent === 'Full commit on main: 40 hex digits.');
		const version = input.closest('form').querySelector('input');
		const drawn = getComputedStyle(input, '::placeholder');
		return { text: input.placeholder, color: drawn.color, style: drawn.fontStyle, opacity: drawn.opacity, hint: hint ? getComputedStyle(hint).color : null, value: getComputedStyle(version).color };
	});
	step(
		"the commit field's example is 40 hex digits drawn as a hint, not as the version's value",
		/^[0-9a-f]{40}$/.test(example.text) && example.color === example.hint && example.color !== example.value && example.style === 'italic' && example.opacity === '1',
		JSON.stringify(example)
	);
	const versionTop = async () => (await form.getByLabel('Version').boundingBox())?.y;
	const topBefore = await versionTop();
	await form.getByLabel('Version').fill('1.02.3');
	await form.getByLabel('Commit').fill('not a commit');
	await form.getByLabel('linux-x86_64').uncheck();
	await form.getByLabel('darwin-universal').uncheck();
	await form.getByRole('button', { name: 'Release 1.02.3' }).click();
	await form.getByText('A version is three numbers with dots between, such as 0.1.12.').waitFor({ timeout: deadlineMs });
	step(
		'"1.02.3", a bad commit and no target are refused and nothing is sent',
		(await form.getByText('A commit is 40 hex digits.').isVisible()) && (await form.getByText('Select at least one target.').isVisible()) && sent(requests, 'CreateRelease').length === 0
	);
	step('the Version field stays in its place when its problem shows', (await versionTop()) === topBefore, `${await versionTop()} after ${topBefore}`);
	await snap('form-refused');
	step('a macOS builder with nothing queued claims nothing', nothing === null);


	const commit = '0123456789ABCDEF0123456789ABCDEF01234567';
	await form.getByLabel('Version').fill('0.1.12');
	await form.getByLabel('Commit').fill(commit);
	step(
		'a field put right loses its problem before the next submit',
		(await form.getByText('A commit is 40 hex digits.').count()) === 0 && (await form.getByText('A version is three numbers with dots between, such as 0.1.12.').count()) === 0
	);
	await form.getByLabel('linux-x86_64').check();
	await form.getByLabel('darwin-universal').check();
	await form.getByRole('button', { name: 'Release 0.1.12' }).click();
	const card = page.getByRole('article', { name: /^0\.1\.12$/ });
	await card.waitFor({ timeout: deadlineMs });
	const created = sent(requests, 'CreateRelease');
	step(
		'"Release 0.1.12" sends the commit in lower case and both targets in order',
		created.length === 1 && variablesOf(created[0]).commit === commit.toLowerCase() && JSON.stringify(variablesOf(created[0]).targets) === '["LINUX_X86_64","DARWIN_UNIVERSAL"]' && (await form.getByLabel('Commit').inputValue()) === ''
	);
	await until('the next proposed version', async () => /^\d+\.\d+\.\d+$/.test(await form.getByLabel('Version').inputValue()) && (await form.getByLabel('Version').inputValue()) !== '0.1.12');
	step('after a release the Version field holds the next proposal', true, await form.getByLabel('Version').inputValue());
	await card.getByText('Waiting for a linux-x86_64 builder').waitFor({ timeout: deadlineMs });
	step('a queued Linux job with only a macOS builder online waits for a linux-x86_64 builder', (await card.getByText('Waiting for a darwin-universal builder').count()) === 0);
	await snap('release-queued');

	await card.getByRole('button', { name: 'Cancel darwin-universal job of 0.1.12' }).click();
	await until('the cancelled job', async () => (await card.getByRole('button', { name: 'Cancel darwin-universal job of 0.1.12' }).count()) === 0);
	step('"Cancel darwin-universal job of 0.1.12" cancels it', (await card.getByRole('button', { name: 'Show log of darwin-universal job of 0.1.12' }).innerText()).includes('Cancelled'));

	// The Linux job built with its log live.
	const linuxRow = card.getByRole('button', { name: 'Show log of linux-x86_64 job of 0.1.12' });
	await linuxRow.click();
	const panel = page.getByRole('region', { name: 'Job log' });
	await panel.getByText('No log lines yet.').waitFor({ timeout: deadlineMs });
	const job = await box.claim();
	step('the Linux builder claims the 0.1.12 job', job?.version === '0.1.12' && job?.target === 'LINUX_X86_64', JSON.stringify(job));
	const signedUrl = 'https://bucket.example/linux-x86_64/0.1.12/Pelko.AppImage?X-Amz-Credential=AKIA&X-Amz-Signature=0123abcd';
	await box.report(job.id, 'BUILDING', ['checking out 0123456', `PUT ${signedUrl}`, 'error: the first gate is slow']);
	const log = panel.getByRole('log', { name: 'Build log' });
	await log.getByText('checking out 0123456').waitFor({ timeout: deadlineMs });
	const shownText = await log.innerText();
	step('lines arrive live and a signed address is shown redacted', shownText.includes('PUT [redacted]') && !shownText.includes('X-Amz-Signature'), shownText.slice(0, 200));
	step('a failure line is marked', (await log.locator('.failure').filter({ hasText: 'error: the first gate is slow' }).count()) === 1);
	for (let from = 4; from <= 1200; from += 600) {
		const lines = [];
		for (let n = from; n < from + 600 && n <= 1200; n++) lines.push(`step line ${n}`);
		await box.report(job.id, null, lines);
	}
	await log.getByText('step line 1200').waitFor({ timeout: deadlineMs });
	await panel.getByText('1200 lines').waitFor({ timeout: deadlineMs });
	// The view scrolls on the next animation frame after the lines are in.
	const atNewest = async () =>
		page.waitForFunction((l) => l.scrollHeight - l.scrollTop - l.clientHeight <= 24, await log.elementHandle(), { timeout: deadlineMs }).then(
			() => true,
			() => false
		);
	step('1,200 lines arrive live and the view follows the newest', await atNewest());
	await log.evaluate((l) => (l.scrollTop = 0));
	const jump = panel.getByRole('button', { name: 'Jump to newest' });
	await jump.waitFor({ timeout: deadlineMs });
	await jump.click();
	await jump.waitFor({ state: 'hidden', timeout: deadlineMs });
	step('scrolled up, "Jump to newest" returns to the newest line', await atNewest());

	const before = requests.length;
	await open('/builds');
	await page.getByRole('button', { name: 'Show log of linux-x86_64 job of 0.1.12' }).click();
	await log.getByText('step line 1200').waitFor({ timeout: deadlineMs });
	const pages = sent(requests.slice(before), 'BuildJobLog').map((r) => variablesOf(r).after ?? null);
	step('a log of 1,200 lines is read in pages of 500, 500 and 200', JSON.stringify(pages) === '[null,500,1000]' && (await panel.getByText('1200 lines').isVisible()), JSON.stringify(pages));
	await snap('log');

	// Upload and hand-over; the hub publishes once the upload addresses lapse.
	const appImage = Buffer.from('#!/bin/sh\necho pelko 0.1.12\n');
	const sha = (b) => createHash('sha256').update(b).digest('hex');
	const files = [{ name: 'Pelko_0.1.12_amd64.AppImage', content: appImage }];
	files.push({ name: 'SHA256SUMS', content: Buffer.from(`${sha(appImage)}  Pelko_0.1.12_amd64.AppImage\n`) });
	const inputs = files.map((f) => ({ name: f.name, sha256: sha(f.content), size: f.content.length }));
	await box.report(job.id, 'UPLOADING', ['uploading']);
	const urls = await box.uploadUrls(job.id, inputs);
	const scratch = mkdtempSync('/tmp/pelko-web-put-');
	let puts = 0;
	for (const f of files) {
		const granted = urls.find((u) => u.name === f.name);
		writeFileSync(join(scratch, 'body'), f.content);
		const args = ['-s', '--cacert', s3.authority, '-o', '/dev/null', '-w', '%{http_code}', '-X', 'PUT', '--data-binary', `@${join(scratch, 'body')}`];
		for (const h of granted.headers) args.push('-H', `${h.name}: ${h.value}`);
		args.push(granted.url);
		if (execFileSync('curl', args).toString() === '200') puts++;
	}
	rmSync(scratch, { recursive: true, force: true });
	step('the builder puts its files into the bucket', puts === files.length);
	const feed = JSON.stringify({
		version: '0.1.12',
		notes: 'Pelko 0.1.12',
		pub_date: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
		platforms: { 'linux-x86_64': { url: `${s3.publicBase}/linux-x86_64/0.1.12/Pelko_0.1.12_amd64.AppImage` } }
	});
	await box.uploaded(job.id, inputs, feed);
	hub.sql(`update builds.jobs set upload_urls_expire_at = now() - interval '1 hour' where id = '${job.id}'`);
	const published = await card
		.getByText('Partly published')
		.waitFor({ timeout: 60_000 })
		.then(() => true)
		.catch(() => false);
	step(
		'"1 of 2 published" and "Partly published" once the hub publishes',
		published && (await card.getByText('1 of 2 published').isVisible()),
		published ? '' : `the job stayed at ${(await linuxRow.innerText()).split('\n').join(' ')}`
	);

	// A release whose gates fail.
	await form.getByLabel('Version').fill('0.1.13');
	await form.getByLabel('Commit').fill('a'.repeat(40));
	await form.getByLabel('darwin-universal').uncheck();
	await form.getByRole('button', { name: 'Release 0.1.13' }).click();
	const failedCard = page.getByRole('article', { name: /^0\.1\.13$/ });
	await failedCard.waitFor({ timeout: deadlineMs });
	const second = await box.claim();
	await box.report(second.id, 'BUILDING', ['running the gates']);
	await box.report(second.id, 'FAILED', ['gate 3 failed'], 'The gates failed. See the job log.');
	await failedCard.getByText('The gates failed. See the job log.').waitFor({ timeout: deadlineMs });
	const track = (await failedCard.getByRole('list', { name: 'Stages of linux-x86_64' }).innerText()).replace(/\s+/g, ' ');
	step(
		'a failed-gates job shows claim done, build failed (the gates), upload and publish not run',
		/Claim\s*: done/.test(track) && /Build\s*: failed\s*\(the gates failed\)/.test(track) && /Upload\s*: not run/.test(track) && /Publish\s*: not run/.test(track),
		track
	);
	await snap('failed-gates');

	// A restart: nothing missed is pushed, so the screen reads again.
	await hub.restart(async () => hub.sql(`update builds.jobs set failure_reason = 'The gates failed twice. See the job log.' where id = '${second.id}'`));
	await failedCard.getByText('The gates failed twice. See the job log.').waitFor({ timeout: 30_000 });
	step('after a restart the screen reads the releases again', true);

	// 390 px, by keyboard.
	await page.setViewportSize({ width: 390, height: 800 });
	const wide = await overflowing(page);
	const row = failedCard.getByRole('button', { name: 'Show log of linux-x86_64 job of 0.1.13' });
	await row.focus();
	await page.keyboard.press('Enter');
	await panel.getByText('gate 3 failed').waitFor({ timeout: deadlineMs });
	step('at 390 px the screen fits and a job opens its log by keyboard', wide.length === 0 && (await row.getAttribute('aria-pressed')) === 'true', wide.join(', '));
	await snap('builds-390');
	await page.setViewportSize({ width: 1280, height: 860 });
	step('no console errors on the way', problems.length === 0, problems.join('; '));

	// Without a bucket: no link, and /builds hands over to /devices.
	for (const name of Object.keys(s3.env)) delete env[name];
	await hub.restart();
	await page.goto(`${hub.origin}/builds`);
	await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
	step('a hub without a bucket offers no "Builds" and /builds lands on /devices', (await main.getByRole('link', { name: 'Builds' }).count()) === 0);

	// A plain browser never offers the screen.
	const plain = await context.browser().newContext({ viewport: { width: 1280, height: 860 } });
	const browserPage = await plain.newPage();
	for (const name of Object.keys(s3.env)) env[name] = s3.env[name];
	await hub.restart();
	await signIn(browserPage, hub);
	await browserPage.goto(`${hub.origin}/builds`);
	await browserPage.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
	step('a plain browser gets no "Builds" link and /builds lands on /devices', (await browserPage.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Builds' }).count()) === 0);
	await plain.close();
} catch (failure) {
	step('the Builds flow ran to its end', false, `${failure?.stack ?? failure} ${await where()}`);
} finally {
	await browser?.close();
	await hub?.stop();
	s3?.close();
}
process.exit(finish());
