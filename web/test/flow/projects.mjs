// The Projects area in a real browser against the built hub: the
// extension's gate on /projects and /projects/[slug], the navigation's link
// offered only once the hub serves the list, the list and the project page
// over a catalogue written straight into the database, then over 55
// repositories synced from the GitHub stand-in on a test host, read live
// on the Code and History tabs. Each block waits while the documents it
// reads are pending.
//
//   node test/flow/projects.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, and root (the test host).
import { deadlineMs, openBrowser, overflowing, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';
import { githubHost, rsaKey } from './github-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: projects.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const waitingOn = (names) => names.filter((name) => pending.has(name));
const served = waitingOn(['Projects', 'Project']).length === 0;

const listDocuments = ['Projects', 'Project', 'LeaveOutRepository', 'RestoreRepository', 'ConfirmProjectResource'];
const sourcesDocuments = ['ConnectGithubApp', 'SetSourceAccountPaused', 'Sources'];
const codeDocuments = ['ProjectAccess', 'ForgeCodeDirectory', 'ForgeCodeFile'];
const historyDocuments = ['ProjectAccess', 'ForgeCommits', 'ForgeBranches', 'ForgeReleases'];

const setProjects = (page, on) => pageGraphql(page, 'mutation SetExtension($key: String!, $on: Boolean!) { setExtension(key: $key, on: $on) { key on } }', { key: 'projects', on });

let github;
let hub;
let browser;
let where = async () => '';
try {
	github = await githubHost(hubBinary);
	hub = await startHub(github.hub, webRoot, github.env);
	const opened = await openBrowser(hub, shots, { args: github.browserArgs });
	browser = opened.browser;
	const { context, page, problems, snap } = opened;
	where = async () => ` at ${page.url()}: ${(await page.locator('main').innerText().catch(() => '')).slice(0, 600)}; ${problems.join('; ')}`;
	await signIn(page, hub);
	const main = page.getByRole('navigation', { name: 'Main' });

	// Off: both addresses hand over to the devices, and nothing is drawn.
	await setProjects(page, false);
	for (const address of ['/projects', '/projects/nope?tab=code']) {
		await page.goto(`${hub.origin}${address}`);
		await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
		step(`with Projects off, ${address} lands on /devices`, (await main.getByRole('link', { name: 'Projects' }).count()) === 0);
	}

	await setProjects(page, true);
	if (!served) {
		await page.goto(`${hub.origin}/projects`);
		await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
		step(
			'with Projects on but its list not served, /projects lands on /devices and the navigation offers no Projects',
			(await main.getByRole('link', { name: 'Projects' }).count()) === 0
		);
	} else {
		await page.goto(`${hub.origin}/devices`);
		await main.getByRole('link', { name: 'Projects' }).click();
		await page.waitForURL(`${hub.origin}/projects`, { timeout: deadlineMs });
		await page.getByRole('heading', { name: 'Projects', level: 1 }).waitFor({ timeout: deadlineMs });
		await page.getByText('No projects yet').waitFor({ timeout: deadlineMs });
		step('with Projects on and no account, the list says "No projects yet" and links to Integrations', (await page.getByRole('link', { name: 'Settings > Integrations' }).count()) === 1);
		await page.getByRole('radio', { name: 'Left out' }).click();
		await page.getByText('Nothing left out').waitFor({ timeout: deadlineMs });
		step('the left-out list of an empty catalogue says "Nothing left out"', true);
		// Three projects written straight into the catalogue, as a sync would
		// leave them: one with a Dockerfile found, one running on Cloudflare,
		// one nowhere; no account, so the live tabs would say "Not connected".
		hub.sql(`
			insert into projects.projects (id, slug, name, created_at) values
			  ('00000000-0000-4000-8000-000000000001', 'alpha', 'alpha', now()),
			  ('00000000-0000-4000-8000-000000000002', 'beta', 'beta', now()),
			  ('00000000-0000-4000-8000-000000000003', 'gamma', 'gamma', now());
			insert into projects.repositories (id, project_id, forge, external_id, full_name, html_url, default_branch, private, archived, fork,
			                                   description, original, first_seen_at, updated_at, primary_language, stars, size_kib) values
			  ('00000000-0000-4000-8000-000000000011', '00000000-0000-4000-8000-000000000001', 'github', '1001', 'o/alpha', 'https://github.com/o/alpha', 'main', false, false, false, null, '{}', now(), now(), 'Rust', 5, 100),
			  ('00000000-0000-4000-8000-000000000012', '00000000-0000-4000-8000-000000000002', 'github', '1002', 'o/beta', 'https://github.com/o/beta', 'main', false, false, false, null, '{}', now(), now(), 'Go', 50, 5000),
			  ('00000000-0000-4000-8000-000000000013', '00000000-0000-4000-8000-000000000003', 'github', '1003', 'o/gamma', 'https://github.com/o/gamma', 'main', true, false, true, 'A quiet one.', '{}', now(), now(), 'Go', 1, 200000);
			insert into projects.signs (repository_id, origin, sign, path) values
			  ('00000000-0000-4000-8000-000000000011', 'tree', 'dockerfile', 'deploy/Dockerfile'),
			  ('00000000-0000-4000-8000-000000000012', 'tree', 'wrangler_config', 'wrangler.toml');
			insert into projects.resources (id, project_id, kind, state, found_at, confirmed_at, confirmed_by) values
			  ('00000000-0000-4000-8000-000000000021', '00000000-0000-4000-8000-000000000001', 'server', 'found', now(), null, null),
			  ('00000000-0000-4000-8000-000000000022', '00000000-0000-4000-8000-000000000002', 'cloudflare', 'confirmed', now(), now(), 'operator');
		`);
		await page.goto(`${hub.origin}/projects`);
		const group = (title) => page.getByRole('region', { name: title, exact: true });
		await group('Needs a look').waitFor({ timeout: deadlineMs });
		const headings = (await page.locator('.group h2').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
		step('the list groups its projects: "Needs a look", "Deployed", "Not deployed" with their counts', JSON.stringify(headings) === JSON.stringify(['Needs a look 1', 'Deployed 1', 'Not deployed 1']), headings.join(', '));
		step(
			'a found Dockerfile says why the project needs a look',
			(await group('Needs a look').getByText('Server found in the repository (deploy/Dockerfile), not confirmed.').count()) === 1
		);
		// Each tile names its repository once, and every "Leave out" sits at
		// the tile's right edge, below the rest.
		const drawn = await page.locator('article.tile').evaluateAll((tiles) =>
			tiles.map((tile) => {
				const box = tile.getBoundingClientRect();
				const button = [...tile.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Leave out')?.getBoundingClientRect();
				const name = tile.querySelector('h3')?.textContent?.trim() ?? '';
				return { names: tile.textContent?.split(`o/${name}`).length - 1, right: button ? Math.round(box.right - button.right) : null, below: button ? Math.round(box.bottom - button.bottom) : null };
			})
		);
		step(
			'the tiles name each repository once and line up "Leave out" at the right and the bottom',
			drawn.length === 3 && drawn.every((t) => t.names === 1 && t.right !== null && t.right === drawn[0].right && t.below === drawn[0].below),
			JSON.stringify(drawn)
		);
		await snap('projects');
		await page.getByRole('button', { name: 'Leave out o/gamma' }).click();
		await until('gamma to leave the list', async () => (await group('Not deployed').count()) === 0);
		await page.getByRole('radio', { name: 'Left out' }).click();
		await page.getByRole('button', { name: 'Restore o/gamma' }).waitFor({ timeout: deadlineMs });
		step('"Leave out" moves a repository to "Left out"', (await page.getByRole('link', { name: 'gamma', exact: true }).count()) === 1);
		await page.getByRole('button', { name: 'Restore o/gamma' }).click();
		await page.getByText('Nothing left out').waitFor({ timeout: deadlineMs });
		await page.getByRole('radio', { name: 'Projects' }).click();
		await group('Not deployed').waitFor({ timeout: deadlineMs });
		step('"Restore" brings it back', (await group('Not deployed').getByRole('link', { name: 'gamma', exact: true }).count()) === 1);
		await page.getByRole('combobox', { name: 'Language', exact: true }).selectOption('Go');
		await until('the Go projects alone', async () => (await page.getByRole('link', { name: 'alpha', exact: true }).count()) === 0);
		await page.getByRole('combobox', { name: 'Size', exact: true }).selectOption({ label: '100 MiB or more' });
		await until('the large Go project alone', async () => (await page.getByRole('link', { name: 'beta', exact: true }).count()) === 0);
		step('Language and Size reload the list', (await page.getByRole('link', { name: 'gamma', exact: true }).count()) === 1);
		await page.getByRole('combobox', { name: 'Size', exact: true }).selectOption({ label: 'Any size' });
		await page.getByRole('combobox', { name: 'Language', exact: true }).selectOption('');
		await page.getByRole('link', { name: 'alpha', exact: true }).waitFor({ timeout: deadlineMs });

		await page.getByRole('link', { name: 'gamma', exact: true }).click();
		await page.waitForURL(`${hub.origin}/projects/gamma`, { timeout: deadlineMs });
		const about = page.getByRole('complementary', { name: 'About this project' });
		await about.waitFor({ timeout: deadlineMs });
		step(
			'a project page shows "Where it runs" and "About this project"',
			(await page.getByRole('region', { name: 'Where it runs' }).getByText('Not running anywhere.', { exact: false }).count()) === 1 &&
				(await about.getByText('Private').count()) === 1 &&
				(await about.getByText('A quiet one.').count()) === 1
		);
		await page.goto(`${hub.origin}/projects/alpha?tab=bogus`);
		const places = page.getByRole('region', { name: 'Where it runs' });
		await places.getByRole('button', { name: 'Confirm Server' }).click();
		await until('the server to be confirmed', async () => (await places.getByText('Confirmed', { exact: true }).count()) === 1);
		await page.goto(`${hub.origin}/projects`);
		await group('Deployed').waitFor({ timeout: deadlineMs });
		step('"Confirm" moves a project to "Deployed"', (await group('Deployed').getByRole('link', { name: 'alpha', exact: true }).count()) === 1 && (await group('Needs a look').count()) === 0);
		await page.setViewportSize({ width: 390, height: 800 });
		// The navigation narrows to its icons with a transition: measure once it has ended.
		await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: deadlineMs });
		const wide = await overflowing(page);
		step('at 390 px nothing is drawn past the window', wide.length === 0, wide.join(', '));
		await page.setViewportSize({ width: 1280, height: 860 });

		await page.goto(`${hub.origin}/projects/nope`);
		await page.getByText('Project not found').waitFor({ timeout: deadlineMs });
		step('/projects/nope says "Project not found"', (await page.getByText('No project has this address.').count()) === 1);
		await snap('project-not-found');
		await setProjects(page, false);
		await page.reload();
		await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
		await until('Projects to leave the navigation', async () => (await main.getByRole('link', { name: 'Projects' }).count()) === 0);
		step('Projects turned off: a reload of a project page lands on /devices', true);
		// Off in Settings, then Back to the list: the area hands over again.
		await setProjects(page, true);
		await page.goto(`${hub.origin}/projects`);
		await page.getByRole('heading', { name: 'Projects', level: 1 }).waitFor({ timeout: deadlineMs });
		await main.getByRole('link', { name: 'Settings' }).click();
		const projectsSwitch = page.locator('[data-section="settings-extensions"]').getByRole('switch', { name: 'Projects' });
		await projectsSwitch.click();
		await until('Projects switched off', async () => (await projectsSwitch.getAttribute('aria-checked')) === 'false');
		await page.goBack();
		await page.waitForURL(`${hub.origin}/devices`, { timeout: deadlineMs });
		step('Projects off in Settings, then Back lands on /devices', (await main.getByRole('link', { name: 'Projects' }).count()) === 0);
	}

	// The blocks over a connected GitHub account with synced repositories.
	const notServed = waitingOn([...listDocuments, ...sourcesDocuments]);
	if (notServed.length > 0) {
		for (const name of ['the list of 55 synced repositories', 'a paused account on Code and History', 'History', 'Code']) skip(name, `${notServed.join(', ')} not served yet`);
	} else {
		await synced({ page, context, main, snap });
	}

	step('no console errors or off-origin requests', problems.length === 0, problems.join('; '));
} catch (error) {
	step('the projects flow ran to its end', false, String(error?.stack ?? error) + (await where()));
} finally {
	await browser?.close();
	await hub?.stop();
	github?.close();
}
process.exit(finish());

// The stand-in's files of o/r1: a folder, a text file, a binary one, one
// over the hub's 1,000,000 bytes, a folder of 1,000 files and another branch.
function codeOfR1() {
	const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d]).toString('base64');
	return {
		'o/r1': {
			default_branch: 'main',
			refs: {
				main: {
					'README.md': { text: '# r1\n\nThe first repository.\n' },
					'docs/guide.md': { text: 'Read me first.\n' },
					'logo.png': { base64: png },
					'big.txt': { size: 1_000_001, fill: 'a' },
					many: { files: 1000 }
				},
				'feature/x': { 'FEATURE.md': { text: 'Only on feature/x.\n' } }
			}
		}
	};
}

// The stand-in's name for a generated commit or branch of o/r1 (as
// github_forge/history.mjs makes them).
function hex40(text) {
	let out = '';
	for (let round = 0; out.length < 40; round++) {
		let h = 0x811c9dc5 ^ round;
		for (const c of text) {
			h ^= c.charCodeAt(0);
			h = Math.imul(h, 0x01000193) >>> 0;
		}
		out += h.toString(16).padStart(8, '0');
	}
	return out.slice(0, 40);
}

// o/r1's history: 35 commits on main (the newest passing its checks, the
// next failing two), 3 on feature/x, a draft, a pre-release and a release,
// and two branches, main protected.
function historyOfR1() {
	const commit = (i) => hex40(`o/r1::${i}`);
	const branch = (name, protect) => ({ name, commit: { sha: hex40(`o/r1:${name}`), url: 'https://api.github.test/repos/o/r1/commits/x' }, protected: protect });
	const release = (i, tag, marks) => ({
		id: 4294967296 + i,
		tag_name: tag,
		name: `Release ${tag}`,
		draft: false,
		prerelease: false,
		created_at: '2026-02-20T10:00:00Z',
		published_at: marks.draft ? null : '2026-02-21T10:00:00Z',
		author: { login: 'ada', id: 1 },
		html_url: `https://github.test/o/r1/releases/tag/${tag}`,
		body: 'Notes',
		...marks
	});
	return {
		'o/r1': {
			commits: 35,
			refs: { 'feature/x': 3 },
			branches: [branch('main', true), branch('feature/x', false)],
			releases: [release(3, 'v1.2', { draft: true }), release(2, 'v1.1', { prerelease: true }), release(1, 'v1.0', {})],
			checks: {
				[commit(1)]: { check_runs: [{ name: 'build', conclusion: 'success' }] },
				[commit(2)]: {
					check_runs: [
						{ name: 'build', conclusion: 'failure' },
						{ name: 'lint', conclusion: 'failure' },
						{ name: 'test', conclusion: 'success' }
					]
				}
			}
		}
	};
}

async function synced({ page, context, main, snap }) {
	const key = rsaKey();
	const installation = 456;
	const scenario = {
		apps: { 123: key },
		installations: [installation],
		// o/r1 .. o/r55 with languages, stars and sizes; r1's page at the
		// stand-in's github.com, where the browser finds it.
		repositories: { count: 55, facts: true, changed: { 'o/r1': { html_url: 'https://github.com/o/r1' } } },
		code: codeOfR1(),
		history: historyOfR1()
	};
	github.scenario(scenario);
	// The catalogue of the earlier blocks goes: the sync makes its own.
	hub.sql('delete from projects.projects');
	await setProjects(page, true);
	const connected = await pageGraphql(
		page,
		'mutation ConnectGithubApp($input: GithubAppInput!) { connectGithubApp(input: $input) { id } }',
		{ input: { label: 'Work', appId: '123', installationId: String(installation), privateKey: key } }
	);
	const account = connected.connectGithubApp.id;
	const sources = async () => (await pageGraphql(page, '{ sources { accounts { id syncing runs(first: 5) { endedAt outcome } } } }')).sources.flatMap((s) => s.accounts);
	const ours = async () => (await sources()).find((a) => a.id === account);
	if (!(await ours()).syncing && (await ours()).runs.length === 0) {
		await pageGraphql(page, 'mutation SyncSourceAccount($id: ID!) { syncSourceAccount(id: $id) { id } }', { id: account });
	}
	await until('the first sync to end', async () => (await ours()).runs.some((r) => r.endedAt !== null), 60_000);
	await until('55 projects in the catalogue', async () => hub.sql('select count(*) from projects.projects') === '55', 30_000);

	// The list: 50 a page, "Show more" adds the last 5; Stars sorts by
	// GitHub's stars, most first.
	await page.goto(`${hub.origin}/projects`);
	const tiles = page.locator('article.tile');
	await page.getByRole('region', { name: 'Not deployed', exact: true }).waitFor({ timeout: deadlineMs });
	const firstPage = await tiles.count();
	await page.getByRole('button', { name: 'Show more' }).click();
	await until('five more projects', async () => (await tiles.count()) === firstPage + 5);
	step(
		'55 synced repositories: 50 listed, "Show more" adds 5',
		firstPage === 50 && (await page.getByRole('button', { name: 'Show more' }).count()) === 0,
		`first page ${firstPage}`
	);
	await page.getByRole('combobox', { name: 'Sort', exact: true }).selectOption({ label: 'Stars' });
	await until('the list sorted by stars', async () => (await tiles.first().locator('h3').innerText()).trim() === 'r55');
	const order = (await tiles.locator('h3').allTextContents()).slice(0, 3).map((t) => t.trim());
	step('Sort by "Stars" lists the most starred first, ungrouped', JSON.stringify(order) === JSON.stringify(['r55', 'r54', 'r53']) && (await page.locator('.group h2').count()) === 0, order.join(', '));
	await page.getByRole('combobox', { name: 'Sort', exact: true }).selectOption({ label: 'Grouped by status' });

	// Code of o/r1.
	const project = page.url().replace(/\/projects$/, '/projects/r1');
	const tab = (name) => page.getByRole('tablist', { name: 'Project' }).getByRole('tab', { name, exact: true });
	const codeWaiting = waitingOn(codeDocuments);
	if (codeWaiting.length > 0) {
		skip('Code: path bar, 1,000 entries, a text file, a binary file, a file too large', `${codeWaiting.join(', ')} not served yet`);
	} else {
		await page.goto(project);
		await tab('Overview').waitFor({ timeout: deadlineMs });
		// The tab bar by keyboard: the arrow moves to the next tab and chooses
		// it (Work, when its lists are served, then Code).
		await tab('Overview').focus();
		await page.keyboard.press('ArrowRight');
		if (['ForgeWorkflowRuns', 'ForgePullRequests', 'ForgeIssues'].some((name) => !pending.has(name))) {
			await page.waitForURL(`${project}?tab=work`, { timeout: deadlineMs });
			await page.keyboard.press('ArrowRight');
		}
		await page.waitForURL(`${project}?tab=code`, { timeout: deadlineMs });
		const entries = page.locator('ul.entries > li');
		const path = page.getByRole('navigation', { name: 'Path' });
		await entries.first().waitFor({ timeout: deadlineMs });
		const names = (await entries.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
		step(
			'Code lists the root folders first, each file with its size, and the reading stamp',
			JSON.stringify(names) === JSON.stringify(['docs', 'many', 'big.txt 976.6 KB', 'logo.png 12 B', 'README.md 28 B']) &&
				(await page.getByText(/^Read (just now|\d+ minutes? ago)$/).count()) === 1 &&
				(await tab('Code').getAttribute('aria-selected')) === 'true',
			names.join(' | ')
		);
		await page.getByRole('button', { name: 'README.md', exact: true }).click();
		const text = page.getByRole('list', { name: 'Text of README.md' });
		await text.waitFor({ timeout: deadlineMs });
		const lines = await text.locator('li').allTextContents();
		step(
			'a text file is shown numbered, line by line, with its line count and size',
			JSON.stringify(lines) === JSON.stringify(['# r1', '', 'The first repository.']) && (await page.getByText('3 lines · 28 B').count()) === 1,
			JSON.stringify(lines)
		);
		await page.setViewportSize({ width: 390, height: 800 });
		await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: deadlineMs });
		const wide = await overflowing(page);
		step('at 390 px a file and its path bar fit the window', wide.length === 0, wide.join(', '));
		await page.setViewportSize({ width: 1280, height: 860 });
		await path.getByRole('button', { name: 'Root' }).click();
		await page.getByRole('button', { name: 'docs', exact: true }).click();
		await page.getByRole('button', { name: 'guide.md', exact: true }).click();
		await page.getByRole('list', { name: 'Text of guide.md' }).waitFor({ timeout: deadlineMs });
		const bar = (await path.getByRole('button').allTextContents()).map((t) => t.trim());
		await path.getByRole('button', { name: 'docs', exact: true }).click();
		await page.getByRole('button', { name: 'guide.md', exact: true }).waitFor({ timeout: deadlineMs });
		step(
			'the path bar shows "Root" and one button per part, the last marked; a part opens its folder',
			JSON.stringify(bar) === JSON.stringify(['Root', 'docs', 'guide.md']) && (await path.locator('[aria-current="location"]').innerText()).trim() === 'docs',
			bar.join(' / ')
		);
		// The place is the address's: a reload opens the same file, Back the
		// folder it was opened from.
		await page.getByRole('button', { name: 'guide.md', exact: true }).click();
		await page.waitForURL(`${project}?tab=code&path=docs%2Fguide.md`, { timeout: deadlineMs });
		await page.reload();
		await page.getByRole('list', { name: 'Text of guide.md' }).waitFor({ timeout: deadlineMs });
		await page.goBack();
		await page.getByRole('button', { name: 'guide.md', exact: true }).waitFor({ timeout: deadlineMs });
		step(
			'the open file is kept in the address: a reload shows it again, Back returns to its folder',
			page.url() === `${project}?tab=code&path=docs%2F` && (await path.locator('[aria-current="location"]').innerText()).trim() === 'docs',
			page.url()
		);
		await path.getByRole('button', { name: 'Root' }).click();
		await page.getByRole('button', { name: 'logo.png', exact: true }).click();
		await page.getByText('Not a text file').waitFor({ timeout: deadlineMs });
		step('a binary file says "Not a text file" with its size', (await page.getByText('Open it in GitHub.').count()) === 1 && (await page.getByText('12 B', { exact: true }).count()) === 1);
		await path.getByRole('button', { name: 'Root' }).click();
		await page.getByRole('button', { name: 'big.txt', exact: true }).click();
		await page.getByText('Too large to show').waitFor({ timeout: deadlineMs });
		step('a file of 1,000,001 bytes is "Too large to show"', (await page.getByText('Over 1 MB. Open it in GitHub.').count()) === 1);
		await path.getByRole('button', { name: 'Root' }).click();
		await page.getByRole('button', { name: 'many', exact: true }).click();
		await page.getByText('GitHub lists only the first 1,000 entries.').waitFor({ timeout: deadlineMs });
		step('a folder of 1,000 files lists them all and says GitHub lists no more', (await entries.count()) === 1000);
		await snap('code-many');
		if (pending.has('ForgeBranches')) {
			skip('Code: another branch reloads the folder', 'ForgeBranches not served yet');
		} else {
			await path.getByRole('button', { name: 'Root' }).click();
			await page.getByRole('combobox', { name: 'Branch' }).selectOption('feature/x');
			await page.getByRole('button', { name: 'FEATURE.md', exact: true }).waitFor({ timeout: deadlineMs });
			step(
				'choosing the branch "feature/x" reloads the folder at it and keeps it in the address',
				(await page.getByRole('button', { name: 'README.md', exact: true }).count()) === 0 && page.url() === `${project}?tab=code&ref=feature%2Fx`,
				page.url()
			);
		}
	}

	// History of o/r1.
	const historyWaiting = waitingOn(historyDocuments);
	if (historyWaiting.length > 0) {
		skip('History: commits by day, "Load more", checks, releases and branches, a stale reading', `${historyWaiting.join(', ')} not served yet`);
	} else {
		await page.goto(`${project}?tab=history`);
		const commits = page.getByRole('region', { name: 'Commits', exact: true });
		const rows = commits.locator('li.row');
		await until('the first page of commits', async () => (await rows.count()) === 30);
		step('History lists 30 commits under day headings', (await commits.locator('h3.day').count()) >= 1 && (await tab('History').getAttribute('aria-selected')) === 'true');
		await commits.getByRole('button', { name: 'Load more' }).click();
		await until('five more commits', async () => (await rows.count()) === 35);
		step('"Load more" adds the last 5 commits', (await commits.getByRole('button', { name: 'Load more' }).count()) === 0);
		const commitRow = (title) => rows.filter({ has: page.getByRole('link', { name: title, exact: true }) });
		const checks = await Promise.all(['Commit 1', 'Commit 2', 'Commit 3'].map(async (title) => (await commitRow(title).locator('.checks').innerText()).trim()));
		step('each commit shows its checks: "Checks passed", "2 failed", "No checks"', JSON.stringify(checks) === JSON.stringify(['Checks passed', '2 failed', 'No checks']), checks.join(', '));
		const releases = page.getByRole('region', { name: 'Releases', exact: true });
		const release = (tag) => releases.locator('li.row').filter({ has: page.getByRole('link', { name: tag, exact: true }) });
		await release('v1.2').waitFor({ timeout: deadlineMs });
		step(
			'releases mark "Draft" and "Pre-release"',
			(await release('v1.2').getByText('Draft', { exact: true }).count()) === 1 &&
				(await release('v1.1').getByText('Pre-release', { exact: true }).count()) === 1 &&
				(await release('v1.0').locator('.mark').count()) === 0
		);
		const branches = page.getByRole('region', { name: 'Branches', exact: true });
		const branchRow = (name) => branches.locator('li.row').filter({ has: page.getByText(name, { exact: true }) });
		await branchRow('main').waitFor({ timeout: deadlineMs });
		step(
			'branches mark "Default" and "Protected"',
			(await branchRow('main').getByText('Default').count()) === 1 &&
				(await branchRow('main').getByText('Protected').count()) === 1 &&
				(await branchRow('feature/x').locator('.mark').count()) === 0
		);
		await snap('history');
		await commits.getByRole('combobox', { name: 'Branch' }).selectOption('feature/x');
		await until('the commits of feature/x', async () => (await rows.count()) === 3);
		step('choosing "feature/x" lists its commits', (await commits.getByRole('button', { name: 'Load more' }).count()) === 0);
		// GitHub limits the hub: a refresh shows the kept page as stale, and why.
		github.scenario({ ...scenario, history: { 'o/r1': { ...scenario.history['o/r1'], answer: { commits: 'rate_limit' } } } });
		// The hub answers a refresh from a page read under 5 s ago without
		// asking GitHub: refresh until it asks.
		let pressed = 0;
		await until('a refresh that reaches GitHub', async () => {
			if ((await commits.getByText('GitHub did not answer').count()) > 0) return true;
			if (Date.now() - pressed > 1000) {
				pressed = Date.now();
				await commits.getByRole('button', { name: 'Refresh' }).click();
			}
			return false;
		});
		step(
			'a refresh GitHub refuses for its rate limit keeps the rows, "Stale, read …" and "GitHub limits requests until HH:MM."',
			(await rows.count()) === 3 &&
				(await commits.getByText(/^Stale, read /).count()) === 1 &&
				(await commits.getByText(/^GitHub limits requests until \d\d:\d\d\.$/).count()) === 1
		);
		github.scenario(scenario);
	}

	// "Open in GitHub" opens the repository on the stand-in in a tab of its own.
	await page.goto(project);
	const opening = context.waitForEvent('page', { timeout: deadlineMs });
	await page.getByRole('link', { name: 'Open in GitHub' }).click();
	const opened = await opening;
	await opened.waitForLoadState('domcontentloaded');
	step('"Open in GitHub" opens the repository on GitHub in a new tab', (await opened.title()) === '/o/r1', await opened.title());
	await opened.close();

	// The account paused: the live tabs say so, the overview still lists
	// the repository.
	await pageGraphql(page, 'mutation SetSourceAccountPaused($id: ID!, $paused: Boolean!) { setSourceAccountPaused(id: $id, paused: $paused) { id } }', { id: account, paused: true });
	const liveTabs = [
		['Work', 'work', ['ProjectAccess', 'ForgeWorkflowRuns', 'ForgePullRequests', 'ForgeIssues']],
		['Code', 'code', codeDocuments],
		['History', 'history', historyDocuments]
	].filter(([, , documents]) => waitingOn(documents).length === 0);
	const paused = [];
	for (const [, id] of liveTabs) {
		await page.goto(`${project}?tab=${id}`);
		await page.getByText('Account paused').waitFor({ timeout: deadlineMs });
		paused.push((await page.getByText('Resume its account in Settings, Integrations.').count()) === 1);
	}
	await page.goto(project);
	await page.getByRole('region', { name: 'Repositories' }).waitFor({ timeout: deadlineMs });
	step(
		`a paused account: ${liveTabs.map(([name]) => name).join(', ')} say "Account paused", the overview still lists the repository`,
		liveTabs.length > 0 && paused.every(Boolean) && (await page.getByRole('region', { name: 'Repositories' }).getByText('o/r1', { exact: true }).count()) === 1
	);
	await pageGraphql(page, 'mutation SetSourceAccountPaused($id: ID!, $paused: Boolean!) { setSourceAccountPaused(id: $id, paused: $paused) { id } }', { id: account, paused: false });
	if (liveTabs.length < 3) skip('every live tab with a paused account', 'some of their documents are not served yet');

}
