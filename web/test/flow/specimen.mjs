// The component gallery in a real browser: the hub's own build answers
// "/specimen" with "Not found"; the specimen build, served from a plain
// static server, shows every section, its dialogs return the focus to the
// button that opened them, a help tip at the window's right edge stays
// inside at 390 pixels, and the page asks nothing of any hub.
//
//   node test/flow/specimen.mjs HUB_BINARY WEB_ROOT SPECIMEN_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { deadlineMs, openBrowser, overflowing, signIn, startHub, steps } from './harness.mjs';
import { chromiumArgs } from './offline-browser.mjs';

const [hubBinary, webRoot, specimenRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !specimenRoot || !shots) {
	console.error('usage: specimen.mjs HUB_BINARY WEB_ROOT SPECIMEN_ROOT SCREENSHOT_DIR');
	process.exit(2);
}
const { step, finish } = steps();

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json' };

// The specimen build as a static site: a file where there is one, else the
// fallback page, as the hub serves its own build.
async function staticSite(root) {
	const asked = [];
	const server = createServer((request, response) => {
		const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
		asked.push(path);
		const file = normalize(join(root, path));
		const found = file.startsWith(root) && existsSync(file) && statSync(file).isFile() ? file : join(root, 'index.html');
		response.writeHead(found.endsWith('index.html') && path.startsWith('/graphql') ? 404 : 200, { 'content-type': types[extname(found)] ?? 'application/octet-stream' });
		response.end(readFileSync(found));
	});
	server.on('upgrade', (request, socket) => {
		asked.push(`upgrade ${request.url}`);
		socket.destroy();
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	return { origin: `http://127.0.0.1:${server.address().port}`, asked, close: () => server.close() };
}

const sections = ['Type', 'Colour', 'Icons · Carbon and Simple Icons', 'Controls', 'Corners · 2, 4, 4 px', 'Motion · resolve', 'Components'];

let hub;
let browser;
let site;
try {
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, snap } = opened;
	await signIn(page, hub);
	await page.goto(`${hub.origin}/specimen`);
	await page.getByRole('heading', { name: '404', level: 1 }).waitFor({ timeout: deadlineMs });
	step('the hub\'s own build answers /specimen with "Not found"', (await page.getByText('Not found', { exact: true }).isVisible()) && (await page.getByRole('heading', { name: 'Specimen' }).count()) === 0);
	const carried = readdirSync(webRoot, { recursive: true }).filter((f) => f.endsWith('.js') && readFileSync(join(webRoot, f), 'utf8').includes('For the people who build Pelko'));
	step('the shipped build carries none of the gallery', carried.length === 0 && problems.length === 0, [...carried, ...problems].join('; '));
	await snap('not-found');
	await browser.close();

	site = await staticSite(normalize(specimenRoot));
	browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs() });
	const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, timezoneId: 'UTC' });
	const gallery = await context.newPage();
	const errors = [];
	gallery.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
	gallery.on('pageerror', (e) => errors.push(e.message));
	await gallery.goto(`${site.origin}/specimen`);
	await gallery.getByRole('heading', { name: 'Specimen', level: 1 }).waitFor({ timeout: deadlineMs });
	const shown = [];
	for (const name of sections) if (await gallery.getByRole('heading', { name, level: 2, exact: true }).isVisible()) shown.push(name);
	step('the specimen build shows every section', shown.length === sections.length, shown.join(', '));
	step(
		'the gallery shows the kit in its states',
		(await gallery.getByRole('alert').filter({ hasText: 'The devices did not load.' }).isVisible()) &&
			(await gallery.getByRole('status', { name: 'Loading the devices' }).isVisible()) &&
			(await gallery.getByText('No devices yet').isVisible()) &&
			(await gallery.getByRole('button', { name: 'Busy' }).getAttribute('aria-busy')) === 'true'
	);
	await gallery.screenshot({ path: join(shots, 'specimen.png'), fullPage: true });

	// Each dialog by keyboard: focus inside, Escape, focus back on its button.
	let returned = 0;
	for (const [button, title] of [
		['Small confirmation', 'Delete nas-basement?'],
		['Medium form', 'Add a check'],
		['Large wide', 'Session history']
	]) {
		const opener = gallery.getByRole('button', { name: button });
		await opener.focus();
		await gallery.keyboard.press('Enter');
		const dialog = gallery.getByRole('dialog', { name: title });
		await dialog.waitFor({ timeout: deadlineMs });
		const inside = await dialog.evaluate((d) => d.contains(document.activeElement));
		await gallery.keyboard.press('Tab');
		await gallery.keyboard.press('Tab');
		await gallery.keyboard.press('Tab');
		const stillInside = await dialog.evaluate((d) => d.contains(document.activeElement));
		await gallery.keyboard.press('Escape');
		await dialog.waitFor({ state: 'hidden', timeout: deadlineMs });
		const back = await opener.evaluate((b) => document.activeElement === b);
		if (inside && stillInside && back) returned++;
	}
	step('the three dialogs keep the focus inside and return it to their buttons', returned === 3, `${returned} of 3`);

	// Save feedback keeps its width through its three states.
	const save = gallery.getByRole('button', { name: 'Save settings' });
	const widthBefore = (await save.boundingBox()).width;
	await save.click();
	await gallery.getByText('Saving', { exact: true }).waitFor({ timeout: deadlineMs });
	const widthPending = (await save.boundingBox()).width;
	step('a button with save feedback keeps one width', Math.abs(widthBefore - widthPending) < 0.5, `${widthBefore} ${widthPending}`);

	await gallery.setViewportSize({ width: 390, height: 800 });
	const tip = gallery.getByRole('button', { name: 'About Near the edge' });
	await tip.scrollIntoViewIfNeeded();
	await tip.focus();
	const popover = gallery.getByRole('tooltip');
	await popover.waitFor({ timeout: deadlineMs });
	await gallery.waitForFunction(() => {
		const box = document.querySelector('[role="tooltip"]')?.getBoundingClientRect();
		return box && box.right <= document.documentElement.clientWidth && box.left >= 0;
	}, null, { timeout: deadlineMs }).catch(() => {});
	const box = await popover.boundingBox();
	step('a help tip at the right edge stays inside the window at 390 px', box !== null && box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
	await gallery.screenshot({ path: join(shots, 'specimen-390.png'), fullPage: true });
	await gallery.keyboard.press('Escape');
	const wide = await overflowing(gallery);
	step('the gallery fits 390 px', wide.length === 0, wide.join(', '));
	step('the gallery asks no hub anything', !site.asked.some((p) => p.startsWith('/graphql') || p.startsWith('upgrade')) && errors.length === 0, [...site.asked.filter((p) => p.includes('graphql')), ...errors].join('; '));
} catch (failure) {
	step('the specimen flow ran to its end', false, failure?.stack ?? String(failure));
} finally {
	await browser?.close();
	site?.close();
	await hub?.stop();
}
process.exit(finish());
