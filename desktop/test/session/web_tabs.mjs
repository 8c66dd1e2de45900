// Device web pages in the desktop's own tabs, end to end: pelko-desktop-test
// under Xvfb signed in to the built hub (its token in the keyring), devices
// whose web interfaces are HTTPS sites of coloured pages on network-namespace
// hosts, under certificates nothing trusts. "Web" on the device list opens a
// tab whose native view lies over the page area: with the pinned
// certificate the page loads; with another pin it is stopped before any
// request; with none the certificate is shown, accepted and pinned at the
// hub. The Live sessions panel hides the view, a closed tab leaves none, a
// reload of the window ends every tab, and a page's new window for an http
// or https address goes to the system browser.
//
//   node desktop/test/session/web_tabs.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, root (network namespaces), a
// display, a session bus and an unlocked keyring (test/session/with-keyring),
// in a network namespace of its own (the hosts hang off it).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHub, steps, until } from '../../../web/test/flow/harness.mjs';
import { desktopToken, graphqlWith } from '../../../web/test/flow/desktop-origin.mjs';
import { httpsHost } from '../../../web/test/flow/https-host.mjs';
import { attached, closeDesktop, driver } from './bridge.mjs';

const [desktopBinary, hubBinary, webRoot, shots] = process.argv.slice(2);
if (!desktopBinary || !hubBinary || !webRoot || !shots) {
	console.error('usage: web_tabs.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const limitMs = 60_000;
const { step, finish } = steps();
const scratch = mkdtempSync(join(tmpdir(), 'pelko-desktop-web-tabs-'));
const pairs = (hex) => hex.match(/../g).join(':').toUpperCase();
const hosts = [];
let hub;
let desktop;
let socket;

try {
	mkdirSync(shots, { recursive: true });
	const [nas, nas2, nas3] = [await httpsHost({ colour: '#00c000' }), await httpsHost({ colour: '#c00000' }), await httpsHost({ colour: '#0000c0' })];
	hosts.push(nas, nas2, nas3);
	hub = await startHub(hubBinary, webRoot);
	const token = await desktopToken(hub);
	const graphql = graphqlWith(hub, token);
	const { createSite } = await graphql('mutation($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', { name: 'Lab', subnet: '198.51.100.0/24' });
	// One device a site, its interface "NAS", pinned as the case says.
	const device = async (name, host, pin) => {
		const { createDevice } = await graphql('mutation($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
			input: { siteId: createSite.id, name, host: host.address, addDefaultCheck: false }
		});
		const { createWebInterface } = await graphql('mutation($id: ID!, $input: WebInterfaceInput!) { createWebInterface(deviceId: $id, input: $input) { id } }', {
			id: createDevice.id,
			input: { label: 'NAS', url: `${host.origin}/`, openIn: 'PELKO_TAB' }
		});
		if (pin) await graphql('mutation($id: ID!, $f: String!) { acceptWebCertificate(id: $id, fingerprintSha256: $f) { id } }', { id: createWebInterface.id, f: pin });
		return createWebInterface.id;
	};
	await device('nas', nas, nas.fingerprint);
	await device('nas2', nas2, 'ab'.repeat(32));
	const unpinned = await device('nas3', nas3, null);
	const pinOf = async (id) => (await graphql('query { devices(first: 50) { edges { node { webInterfaces { id pinnedFingerprintSha256 } } } } }')).devices.edges.flatMap((e) => e.node.webInterfaces).find((w) => w.id === id)?.pinnedFingerprintSha256;

	execFileSync('secret-tool', ['store', '--label=Pelko', 'service', 'app.pelko.desktop', 'account', hub.origin], { input: token });

	// The system browser is a recorder: xdg-open asks the http handler first.
	const opened = join(scratch, 'opened');
	const recorder = join(scratch, 'browser');
	writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> ${opened}\n`);
	chmodSync(recorder, 0o755);
	const config = join(scratch, 'config');
	const data = join(scratch, 'data');
	mkdirSync(join(data, 'applications'), { recursive: true });
	mkdirSync(config, { recursive: true });
	writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=pelko-recorder.desktop\nx-scheme-handler/https=pelko-recorder.desktop\n');
	writeFileSync(join(data, 'applications', 'pelko-recorder.desktop'), `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\n`);

	const path = join(scratch, 'bridge.sock');
	desktop = spawn(desktopBinary, [], {
		env: { ...process.env, XDG_CONFIG_HOME: config, XDG_DATA_HOME: data, BROWSER: recorder, PELKO_DESKTOP_TEST_SOCKET: path, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	socket = await attached(path, () => desktop.exitCode !== null, limitMs);
	const { script, page, snap } = driver(socket, shots, limitMs);
	const text = () => script('return document.body.innerText;');
	const views = async () => (await socket.request({ op: 'views' })).ok;
	const view = async (label) => (await views()).views.find((v) => v.label === label) ?? null;
	const area = (tab) => script(`const r = document.querySelector('[data-web-area="${tab}"]').getBoundingClientRect(); return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };`);
	// The colour of the screen at the page area's middle, as "#RRGGBB" (the
	// window sits at the screen's corner; convert gives the shot as a PPM).
	const colourAt = async (tab) => {
		const r = await area(tab);
		const file = join(scratch, 'probe.png');
		await socket.request({ op: 'screenshot', path: file });
		const ppm = execFileSync('convert', [file, 'ppm:-'], { maxBuffer: 64 * 1024 * 1024 });
		const header = [];
		let at = 0;
		while (header.length < 4) {
			while (/\s/.test(String.fromCharCode(ppm[at]))) at++;
			let token = '';
			while (!/\s/.test(String.fromCharCode(ppm[at]))) token += String.fromCharCode(ppm[at++]);
			header.push(token);
		}
		const [, width] = header.map(Number);
		const pixel = at + 1 + 3 * ((r.y + Math.floor(r.height / 2)) * width + r.x + Math.floor(r.width / 2));
		return `#${[...ppm.subarray(pixel, pixel + 3)].map((c) => c.toString(16).padStart(2, '0')).join('').toUpperCase()}`;
	};
	const click = (selector, textOf) =>
		script(`const b = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.innerText.trim() === ${JSON.stringify(textOf)} || e.title === ${JSON.stringify(textOf)} || e.getAttribute('aria-label') === ${JSON.stringify(textOf)}); if (!b) return false; b.click(); return true;`);
	const openWeb = (host) => click('button', `NAS: ${host.origin}/`);
	const listed = (host) => `location.pathname === '/devices' && [...document.querySelectorAll('button')].some((b) => b.title === ${JSON.stringify(`NAS: ${host.origin}/`)} && !b.closest('[inert]'))`;
	// A change of page shows the pages again: Settings, then the list.
	const backToList = async (host) => {
		await script("document.querySelector('nav a[href=\"/settings\"]').click();");
		await page("location.pathname.startsWith('/settings')");
		await script("document.querySelector('nav a[href=\"/devices\"]').click();");
		await page(listed(host));
	};

	await page("location.pathname === '/welcome'");
	await script(`localStorage.setItem('pelko.hubAddress', ${JSON.stringify(hub.origin)}); setTimeout(() => location.assign('/devices'), 0);`);
	await page(listed(nas3));
	step('the kept token signs the window in and the list offers Web', true);
	// The shell's events as the page hears them, to tell what happened when a step fails.
	await script("window.__ev = []; await window.__PELKO_DESKTOP__.listen('web-view', (e) => window.__ev.push({ ...e.payload, at: Date.now() % 100000 }));");

	// The pinned certificate: the page loads in a view over the page area.
	step('"Web" opens the interface in a tab', await openWeb(nas));
	await page('document.querySelector(\'[aria-label="Close nas NAS"]\') !== null');
	step('the tab closes as "Close nas NAS"', true);
	await page(`document.body.innerText.includes(${JSON.stringify(`Pinned certificate, SHA-256 ${pairs(nas.fingerprint)}`)})`);
	step('the toolbar names the pinned certificate', true);
	await until('the page to load', async () => (await view('web-tab-1'))?.visible === true && nas.stats().requests > 0, limitMs);
	const first = await view('web-tab-1');
	const firstArea = await area('tab-1');
	step('the view lies visible over the page area', first?.visible === true && first.x === firstArea.x && first.y === firstArea.y && first.width === firstArea.width && first.height === firstArea.height, JSON.stringify({ first, firstArea }));
	await until('the green page on screen', async () => (await colourAt('tab-1')) === '#00C000', limitMs).catch(() => {});
	step('the site served the page, which shows in the view', nas.stats().requests > 0 && (await colourAt('tab-1')) === '#00C000');
	await snap('pinned');

	// Another pin: stopped before any request.
	await backToList(nas2);
	await openWeb(nas2);
	await page("document.body.innerText.includes('The certificate of NAS on nas2 has changed')");
	const changed = await text();
	step('another certificate than the pinned one stops the page', changed.includes(pairs('ab'.repeat(32))) && changed.includes(pairs(nas2.fingerprint)));
	const second = await view('web-tab-2');
	step('no request reached the site and no view shows', nas2.stats().requests === 0 && second?.visible !== true, JSON.stringify(second));
	await snap('changed');

	// No pin: the certificate is shown, accepted and pinned at the hub.
	await backToList(nas3);
	await openWeb(nas3);
	await page("document.body.innerText.includes('Check the certificate of NAS on nas3')");
	step('a first certificate is shown to compare', (await text()).includes(pairs(nas3.fingerprint)) && nas3.stats().requests === 0);
	await snap('first-certificate');
	await click('button', 'Accept certificate');
	await until('the pin at the hub', async () => (await pinOf(unpinned)) === nas3.fingerprint, limitMs).catch(() => {});
	step("accepting pins the site's certificate at the hub", (await pinOf(unpinned)) === nas3.fingerprint);
	await until('the accepted page to load', async () => (await view('web-tab-3'))?.visible === true && nas3.stats().requests > 0, limitMs).catch(() => {});
	step('the accepted page loads', (await view('web-tab-3'))?.visible === true && nas3.stats().requests > 0, JSON.stringify({ requests: nas3.stats(), view: await view('web-tab-3'), events: await script("return (window.__ev || []).filter((e) => e.tabId === 'tab-3');") }));
	await snap('accepted');

	// The Live sessions panel lies over the page: the view gives way.
	await script("document.getElementById('tab-1').click();");
	await until('the first tab shown', async () => (await view('web-tab-1'))?.visible === true && (await view('web-tab-3'))?.visible === false, limitMs);
	await script("document.querySelector('nav button.control').click();");
	await until('the view to hide', async () => (await view('web-tab-1'))?.visible === false, limitMs).catch(() => {});
	step('the Live sessions panel hides the view', (await view('web-tab-1'))?.visible === false);
	await snap('live-sessions');
	await script("document.querySelector('nav button.control').click();");
	await until('the view back', async () => (await view('web-tab-1'))?.visible === true, limitMs).catch(() => {});
	step('closing the panel shows it again', (await view('web-tab-1'))?.visible === true);

	// A closed tab leaves no view.
	await click('button', 'Close nas NAS');
	await until('the view to go', async () => (await view('web-tab-1')) === null, limitMs).catch(() => {});
	step('a closed tab leaves no view', (await view('web-tab-1')) === null);

	// A reload is a new document: every tab ends, and tab-1 opens again.
	await script('setTimeout(() => location.reload(), 0);');
	await page(listed(nas));
	const after = await views();
	step('a reload ends every tab', after.views.length === 0 && after.popOuts.length === 0, JSON.stringify(after));
	await openWeb(nas);
	await until('tab-1 open again', async () => (await view('web-tab-1'))?.visible === true, limitMs).catch(() => {});
	step('after the reload "tab-1" opens again', (await view('web-tab-1'))?.visible === true && !(await text()).includes('tab_open'));

	// A page's new window for an http or https address goes to the system
	// browser, as the terminal's "Open link" and a project's links do;
	// another scheme goes nowhere.
	await script(`window.open('https://github.com/pelko/pelko', '_blank', 'noopener,noreferrer');
		const a = document.createElement('a'); a.href = 'http://198.51.100.250/docs'; a.target = '_blank'; a.rel = 'noopener'; document.body.append(a); a.click(); a.remove();
		window.open('file:///etc/passwd', '_blank', 'noopener');`);
	await until('the system browser', async () => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').length > 2, 20_000).catch(() => {});
	const given = existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n').sort() : [];
	step('new windows for http and https addresses open in the system browser, and nothing else', JSON.stringify(given) === JSON.stringify(['http://198.51.100.250/docs', 'https://github.com/pelko/pelko']), JSON.stringify(given));
} catch (error) {
	const events = await socket?.request({ op: 'script', body: 'return window.__ev ?? [];' }).catch(() => null);
	step('the web tabs ran to their end', false, `${error instanceof Error ? error.message : String(error)}; events ${JSON.stringify(events?.ok ?? null)}; sites ${JSON.stringify(hosts.map((h) => h.stats().requests))}`);
} finally {
	await closeDesktop(socket, desktop);
	await hub?.stop();
	for (const h of hosts) h.close();
	rmSync(scratch, { recursive: true, force: true });
}
process.exit(finish());
