// The Projects area in a real browser against the built hub: the
// extension's gate on /projects and /projects/[slug], the navigation's link
// offered only once the hub serves the list, and the blocks of the list and
// the project page, each waiting while the documents it reads are pending.
//
//   node test/flow/projects.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db.
import { deadlineMs, openBrowser, pageGraphql, pending, signIn, startHub, steps, until } from './harness.mjs';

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
		['the list: groups, "Show more", Sort, Language and Size, "Leave out" and "Restore", "Confirm"', ['Projects', 'Project', 'LeaveOutRepository', 'RestoreRepository', 'ConfirmProjectResource']],
		['the project page: "Where it runs", "About this project", a paused account on Code and History', ['Project', 'ProjectAccess', 'LeaveOutRepository', 'RestoreRepository']],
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
