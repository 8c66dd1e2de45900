// The Projects area in a real browser against the built hub: the
// extension's gate on /projects and /projects/[slug], the navigation's link
// offered only once the hub serves the list, and the blocks of the list and
// the project page, each waiting while the documents it reads are pending.
//
//   node test/flow/projects.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { deadlineMs, openBrowser, overflowing, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: projects.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const waitingOn = (names) => names.filter((name) => pending.has(name));
const served = waitingOn(['Projects', 'Project']).length === 0;

const setProjects = (page, on) => pageGraphql(page, 'mutation SetExtension($key: String!, $on: Boolean!) { setExtension(key: $key, on: $on) { key on } }', { key: 'projects', on });

let hub;
let browser;
try {
	hub = await startHub(hubBinary, webRoot);
	const opened = await openBrowser(hub, shots);
	browser = opened.browser;
	const { page, problems, snap } = opened;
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
	}

	// The blocks that need a connected GitHub account with synced
	// repositories from the GitHub stand-in on a network-namespace host.
	const blocks = [
		['the list of 55 synced repositories: "Show more" adds 5, Sort by stars', ['Projects', 'Project', 'LeaveOutRepository', 'RestoreRepository', 'ConfirmProjectResource']],
		['a paused account on Code and History while the Overview still lists the repository', ['Project', 'ProjectAccess', 'ForgeCommits', 'ForgeCodeDirectory']],
		['History: commits by day, "Load more", checks, releases and branches, a stale reading', ['ProjectAccess', 'ForgeCommits', 'ForgeBranches', 'ForgeReleases']],
		['Code: path bar, 1,000 entries, a text file, a binary file, a file too large, another branch', ['ProjectAccess', 'ForgeBranches', 'ForgeCodeDirectory', 'ForgeCodeFile']]
	];
	for (const [name, documents] of blocks) {
		const waiting = waitingOn(documents);
		skip(name, waiting.length > 0 ? `${waiting.join(', ')} not served yet` : 'its GitHub stand-in set-up is not written yet');
	}

	step('no console errors or off-origin requests', problems.length === 0, problems.join('; '));
} catch (error) {
	step('the projects flow ran to its end', false, String(error?.stack ?? error));
} finally {
	await browser?.close();
	await hub?.stop();
}
process.exit(finish());
