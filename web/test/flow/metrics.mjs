// A device's metric charts and storage in a real browser against the built
// hub: series and their minute and hour rows written with psql, the charts'
// titles, series and tick labels, the range switch, and a device without
// points. An enrolled agent's pushes then move the device's charts and
// meters and a list card's meters live. A screenshot per chart. Then a
// device's access warning opened from its badge, and the Tags filter.
//
//   node test/flow/metrics.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { join } from 'node:path';
import { deadlineMs, openBrowser, overflowing, pageGraphql, sent, signIn, startHub, steps, until } from './harness.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: metrics.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const series = [
	['cpu_percent', '', 'least(100, 20 + 30 * random())'],
	['memory_percent', '', '40 + 5 * random()'],
	['disk_percent', '/', '61'],
	['network_in_bps', 'eth0', '200000 * random()'],
	['network_out_bps', 'eth0', '50000 * random()'],
	['load_1', '', '0.5 + random()'],
	['load_5', '', '0.7'],
	['load_15', '', '0.6']
];
let hub;
let browser;
try {
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;
	await page.emulateMedia({ reducedMotion: 'reduce' });
	await signIn(page, hub);

	const { createSite } = await pageGraphql(page, 'mutation Site($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', {
		name: 'Test network',
		subnet: '198.51.100.0/24'
	});
	const device = async (name, host) =>
		(
			await pageGraphql(page, 'mutation Device($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
				input: { siteId: createSite.id, name, host, addDefaultCheck: false, metricsSource: 'SSH', ssh: { enabled: true, username: 'ann', auth: 'PASSWORD' } }
			})
		).createDevice.id;
	const measured = await device('measured', '198.51.100.250');
	const quiet = await device('quiet', '198.51.100.251');
	// A minute row for each of the last 59 minutes and an hour row for each
	// of the last week's hours, with a gap of 20 minutes in the load.
	for (const [kind, label, value] of series) {
		const id = hub.sql(`insert into metrics.series (id, device_id, kind, label, created_at) values (gen_random_uuid(), '${measured}', '${kind}', '${label}', now()) returning id`);
		const skip = kind === 'load_1' ? "where m not between 20 and 40" : '';
		hub.sql(
			`insert into metrics.minute (series_id, bucket, avg, min, max) select '${id}', date_trunc('minute', now()) - m * interval '1 minute', v, v, v ` +
				`from (select m, ${value} as v from generate_series(0, 58) as m) as g ${skip}`
		);
		hub.sql(`insert into metrics.hour (series_id, bucket, avg, min, max) select '${id}', date_trunc('hour', now()) - h * interval '1 hour', v, v, v from (select h, ${value} as v from generate_series(0, 166) as h) as g`);
	}

	await page.goto(`${hub.origin}/devices/${measured}`);
	const titles = ['CPU', 'Memory', 'Disk /', 'Network eth0', 'Load'];
	const figure = (title) => page.locator('figure', { has: page.locator('figcaption', { hasText: new RegExp(`^${title}$`) }) });
	await figure('CPU').locator('canvas').first().waitFor({ timeout: deadlineMs });
	const hidden = async (title) => {
		const cells = await figure(title).locator('table td').allTextContents();
		return { series: cells[0] ?? '', times: cells[1] ?? '', values: cells[2] ?? '' };
	};
	const shown = await page.locator('figcaption').allTextContents();
	const network = await hidden('Network eth0');
	const load = await hidden('Load');
	const cpu = await hidden('CPU');
	step('the charts are "CPU", "Memory", "Disk /", "Network eth0" and "Load", in that order', JSON.stringify(shown.filter((t) => titles.includes(t))) === JSON.stringify(titles) && shown.length === titles.length, shown.join(', '));
	step('"Network eth0" has "In" and "Out", "Load" has "1 min", "5 min" and "15 min"', network.series === 'In, Out' && load.series === '1 min, 15 min, 5 min', `${network.series}; ${load.series}`);
	step(
		'the hidden tick labels give times as HH:MM and CPU in quarters to 100 %',
		/^(\d\d:\d\d, ){4,6}\d\d:\d\d$/.test(cpu.times) && cpu.values === '0 %, 25 %, 50 %, 75 %, 100 %',
		`${cpu.times}; ${cpu.values}`
	);
	step('the storage card waits for drives', await page.getByText('No drives yet').isVisible());
	for (const title of titles) await figure(title).screenshot({ path: join(shots, `chart-${title.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}.png`) });
	await snap('hour');

	// "24 hours" writes the range into the address and asks for the day.
	await page.getByRole('radiogroup', { name: 'Metrics range' }).getByRole('radio', { name: '24 hours' }).click();
	await page.waitForURL(/\?range=day$/, { timeout: deadlineMs });
	await until('the day', async () => sent(requests, 'DeviceMetrics').some((r) => JSON.parse(r.body).variables.range === 'DAY'));
	await until('the day ticks', async () => /^(\d\d:\d\d, )+\d\d:\d\d$/.test((await hidden('CPU')).times) && (await hidden('CPU')).times !== cpu.times);
	step('"24 hours" writes ?range=day and asks for the day', true);
	await page.getByRole('radiogroup', { name: 'Metrics range' }).getByRole('radio', { name: '7 days' }).click();
	await page.waitForURL(/\?range=week$/, { timeout: deadlineMs });
	await until('the week ticks', async () => /^([A-Z][a-z]{2} \d{1,2}, )+[A-Z][a-z]{2} \d{1,2}$/.test((await hidden('CPU')).times));
	step('"7 days" labels the days with their weekday and date', true, (await hidden('CPU')).times);
	await snap('week');

	await page.setViewportSize({ width: 390, height: 844 });
	// Nothing inside the cards runs past their sides (the rest of the device
	// screen at this width is not this flow's).
	const outside = () =>
		page.evaluate(() =>
		[...document.querySelectorAll('.metrics-card')].flatMap((card) => {
			const edge = card.getBoundingClientRect();
			return [...card.querySelectorAll('*')]
				.filter((e) => e.closest('.visually-hidden') === null)
				.filter((e) => {
					const box = e.getBoundingClientRect();
					return box.width > 0 && (box.right > edge.right + 0.5 || box.left < edge.left - 0.5);
				})
				.map((e) => `${e.tagName.toLowerCase()}.${e.className}`);
		}).slice(0, 5)
		);
	// The charts take the new width once the browser has laid the cards out,
	// and the cards theirs only once the charts have.
	await until('the charts and the screen to fit', async () => (await outside()).length === 0 && (await overflowing(page)).length === 0, 5_000).catch(() => {});
	const narrow = await outside();
	await snap('narrow');
	step('at 390 px the charts stay inside the window', narrow.length === 0, narrow.join(', '));
	// Nor does anything else on the device screen widen the page beyond it.
	const whole = await overflowing(page);
	step('at 390 px the device screen with metrics is no wider than the window', whole.length === 0, whole.join(', '));
	await page.setViewportSize({ width: 1280, height: 860 });

	await page.goto(`${hub.origin}/devices/${quiet}`);
	await page.getByText('Waiting for metrics').waitFor({ timeout: deadlineMs });
	step('a device without points says "Waiting for metrics"', (await page.locator('figure canvas').count()) === 0);

	// A hub with the agent routes refuses an enrolment without a code with
	// the contract's refusal body.
	const probe = await fetch(`${hub.origin}/agent/v1/enrol`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
	const refusal = await probe.text();
	if (probe.status !== 401 || refusal !== '{"error":"ENROLMENT_REFUSED"}') skip('an agent push moves the charts and the meters live', `the hub does not take agent pushes yet: ${probe.status} ${refusal.slice(0, 60)}`);
	else {
		// An agent enrolled with a code from the hub, pushing from outside the
		// page as a real agent does.
		const pushed = await device('pushed', '198.51.100.252');
		const { enrolAgent } = await pageGraphql(page, 'mutation Enrol($deviceId: ID!) { enrolAgent(deviceId: $deviceId) { code } }', { deviceId: pushed });
		const enrolled = await fetch(`${hub.origin}/agent/v1/enrol`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: enrolAgent.code }) });
		const { token } = await enrolled.json();
		const wire = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
		const grid = Math.floor(Date.now() / 10_000) * 10_000;
		const push = async (at, cpu) => {
			const answer = await fetch(`${hub.origin}/agent/v1/push`, {
				method: 'POST',
				headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
				body: JSON.stringify({
					device: pushed,
					series: [{ kind: 'cpu_percent' }, { kind: 'memory_percent' }, { kind: 'disk_percent', label: '/' }],
					points: [{ at: wire(at), mean: [cpu, 55, 61] }]
				})
			});
			return answer.status;
		};
		const meter = (scope, label) => scope.locator('.bar, .meter', { has: page.getByText(label, { exact: true }) });
		const shows = async (locator, text) => (await locator.count()) === 1 && ((await locator.textContent())?.includes(text) ?? false);
		// A page's subscription may start after a push reached the hub: each
		// try pushes a newer point, until the page shows its value.
		const pushUntil = async (what, from, cpu, shown) => {
			const statuses = [];
			for (let i = 0; i < 5; i++) {
				const status = await push(from + i * 10_000, cpu + i);
				statuses.push(status);
				if (status < 200 || status >= 300) break;
				if (await until(what, () => shown(`${cpu + i} %`), 3_000).then(() => true, () => false)) return { ok: true, statuses };
			}
			return { ok: false, statuses };
		};

		await page.goto(`${hub.origin}/devices/${pushed}`);
		await page.getByText('Waiting for metrics').waitFor({ timeout: deadlineMs });
		const cpuMeter = meter(page.locator('.metrics-card'), 'CPU');
		const first = await pushUntil('the CPU meter', grid - 50_000, 42, (text) => shows(cpuMeter, text));
		step(
			'a push draws the waiting hour charts and moves the meters live',
			first.ok && (await figure('CPU').locator('canvas').count()) === 1 && (await figure('Memory').count()) === 1 && (await figure('Disk /').count()) === 1,
			`pushes ${first.statuses.join(', ')}`
		);

		await page.goto(`${hub.origin}/devices?view=grid`);
		const card = page.locator('article.card', { has: page.getByRole('link', { name: 'pushed', exact: true }) });
		const cardCpu = meter(card, 'CPU');
		await until('the card meters', () => shows(cardCpu, ' %'));
		const second = await pushUntil('the card to move', grid, 52, (text) => shows(cardCpu, text));
		step("a list card's meters move on the next push", second.ok, `pushes ${second.statuses.join(', ')}: ${await cardCpu.textContent()}`);
		await card.screenshot({ path: join(shots, 'card-live.png') });
	}

	// A device with an access warning and tags: the warning's lines open from
	// its badge, as a touch screen needs, and the list filters by a tag.
	const { createDevice: tagged } = await pageGraphql(page, 'mutation Device($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'tagged', host: '198.51.100.249', addDefaultCheck: false, metricsSource: 'SSH', ssh: { enabled: true, username: 'ann', auth: 'PASSWORD' }, tags: ['rack-a', 'rack-b'], vnc: { enabled: true, port: 5900 } }
	});
	// A 256 GiB drive whose root file system holds 95.7 GiB, 63.5 % used.
	hub.sql(`insert into metrics.drives (device_id, name, kind, size_bytes, mounts, found_at) values ('${tagged.id}', 'nvme0n1', 'nvme', ${256 * 1024 ** 3}, '{/}', now())`);
	for (const [kind, value] of [['disk_percent', 63.5], ['disk_bytes', 0.635 * 95.7 * 1024 ** 3]]) {
		const id = hub.sql(`insert into metrics.series (id, device_id, kind, label, created_at) values (gen_random_uuid(), '${tagged.id}', '${kind}', '/', now()) returning id`);
		hub.sql(`select metrics.ensure_day_partition(now())`);
		hub.sql(`insert into metrics.samples (series_id, at, value) values ('${id}', now(), ${value})`);
	}
	await page.setViewportSize({ width: 390, height: 844 });
	await page.goto(`${hub.origin}/devices/${tagged.id}`);
	const mountLine = page.locator('.metrics-card .mount').first();
	const storageShown = await mountLine.waitFor({ timeout: deadlineMs }).then(
		() => true,
		() => false
	);
	const storageText = storageShown ? ((await mountLine.textContent()) ?? '') : '';
	const narrowStorage = await overflowing(page);
	step('the storage card names what its figures are and, at 390 px, stays inside the window', storageShown && /used of/.test(storageText) && narrowStorage.length === 0, `${storageText}; ${narrowStorage.join(', ')}`);
	await snap('storage-narrow');
	await page.setViewportSize({ width: 1280, height: 860 });
	const warning = page.getByRole('button', { name: 'Warning' });
	await warning.click();
	step('pressing "Warning" shows its lines in the page', await page.locator('#device-warnings').getByText('VNC is not encrypted. Use it only over the VPN.').isVisible());
	await page.goto(`${hub.origin}/devices`);
	const tagsButton = page.getByRole('toolbar', { name: 'Filter devices' }).getByRole('button', { name: 'Tags' });
	await tagsButton.click();
	await page.getByRole('group', { name: 'Tags' }).getByRole('checkbox', { name: 'rack-b' }).check();
	await page.waitForURL(/[?&]tag=rack-b/, { timeout: deadlineMs });
	const listed = page.locator('.results').getByRole('link', { name: 'tagged', exact: true });
	await listed.waitFor({ timeout: deadlineMs });
	const filtered = await until('the list to keep the tagged device alone', async () => (await page.locator('.results').getByRole('link', { name: 'measured', exact: true }).count()) === 0).then(
		() => true,
		() => false
	);
	const buttonText = (await tagsButton.textContent())?.trim();
	step('the Tags filter lists each tag with a box, and a ticked one filters the list and counts on its button', filtered && buttonText === 'Tags (1)', buttonText);

	step('no console error, refused policy or off-origin request', problems.length === 0, problems.join('; '));
} catch (error) {
	await browser?.contexts()[0]?.pages()[0]?.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
	step('the flow ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await browser?.close();
	await hub?.stop();
}
process.exit(finish());
