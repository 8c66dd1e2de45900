// A project's Work tab in a real browser against the built hub, over one
// repository synced from the GitHub stand-in on a test host: its workflow
// runs (re-run, cancel, the refresh while one is unfinished, a workflow run
// by hand), its pull requests (one merged alone, a fork's only on its name,
// several in turn with a result each) and its issues (comments, closing and
// reopening, a new one), every dialog at 390 px and by keyboard. Each block
// waits while the documents it uses are pending.
//
//   node test/flow/project-work.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR
//
// Needs the environment of scripts/test-db, and root (the test host).
import { deadlineMs, openBrowser, overflowing, pageGraphql, pending, sent, signIn, startHub, steps, until } from './harness.mjs';
import { githubHost, rsaKey } from './github-host.mjs';

const [hubBinary, webRoot, shots] = process.argv.slice(2);
if (!hubBinary || !webRoot || !shots) {
	console.error('usage: project-work.mjs HUB_BINARY WEB_ROOT SCREENSHOT_DIR');
	process.exit(2);
}

const { step, skip, finish } = steps();
const waitingOn = (names) => names.filter((name) => pending.has(name));

const setupDocuments = ['Projects', 'Project', 'ProjectAccess', 'ConnectGithubApp', 'SyncSourceAccount', 'Sources'];
const runDocuments = ['ForgeWorkflowRuns', 'ForgeRerunWorkflowRun', 'ForgeRerunFailedWorkflowJobs', 'ForgeCancelWorkflowRun', 'ForgeWorkflows', 'ForgeDispatchWorkflow'];
const pullDocuments = ['ForgePullRequests', 'ForgeMergePullRequest', 'ForgeMergePullRequests'];
const issueDocuments = ['ForgeIssues', 'ForgeIssueComments', 'ForgeAddIssueComment', 'ForgeSetIssueOpen', 'ForgeCreateIssue'];

const full = 'octo/hello';
const sha = (digit) => digit.repeat(40);
const headOf = (n) => n.toString(16).padStart(40, '0');
const moved = 'f'.repeat(40);
const variablesOf = (request) => JSON.parse(request.body).variables ?? {};

// One repository with three runs (queued, failed, a fork's), seven pull
// requests and two issues.
function scenarioOf(key, installation) {
	const repository = {
		id: 1001,
		full_name: full,
		html_url: `https://github.test/${full}`,
		default_branch: 'main',
		private: false,
		archived: false,
		fork: false,
		description: null,
		pushed_at: '2026-03-09T12:00:00Z',
		owner: { login: 'octo' }
	};
	const run = (id, number, more) => ({
		id,
		run_number: number,
		head_sha: more.head_sha,
		display_title: more.title,
		head_commit: { id: more.head_sha, message: `${more.title}\n\nIts body.` },
		repository: { id: 1001, full_name: full },
		head_repository: { id: 1001, full_name: full },
		...more,
		title: undefined
	});
	return {
		apps: { 123: key },
		installations: [installation],
		repositories: { list: [repository] },
		actions: {
			[full]: {
				workflows: [
					{ id: 7, name: 'CI', path: '.github/workflows/ci.yml' },
					{ id: 8, name: 'Nightly', path: '.github/workflows/nightly.yml', state: 'disabled_manually' }
				],
				runs: [
					run(103, 14, { status: 'queued', conclusion: null, head_sha: sha('c'), title: 'Add a cache' }),
					run(102, 13, { status: 'completed', conclusion: 'failure', head_sha: sha('b'), title: 'Speed up the build' }),
					run(101, 12, {
						status: 'completed',
						conclusion: 'success',
						event: 'pull_request',
						head_sha: sha('a'),
						title: 'A friend’s change',
						head_branch: 'friend',
						head_repository: { id: 2002, full_name: 'octo/hello-fork' }
					})
				],
				branches: ['main']
			}
		},
		// The first cancel of run 103 is refused by GitHub.
		actions_switches: [{ method: 'POST', path: `/repos/${full}/actions/runs/103/cancel`, times: 1, answer: { status: 409, body: { message: 'Cannot cancel a workflow run that is completed.' } } }],
		pulls: {
			[full]: {
				settings: { allow_merge_commit: true, allow_squash_merge: true, allow_rebase_merge: false },
				pulls: {
					2: { title: 'An old idea', state: 'closed' },
					3: { title: 'Add a cache' },
					4: { title: 'Retry the flaky test', mergeable_state: 'unstable' },
					5: { title: 'A friend’s change', fork: 'octo/hello-fork' },
					6: { title: 'Rename the config', mergeable: false, mergeable_state: 'dirty' },
					7: { title: 'Half done', draft: true, mergeable_state: 'draft' },
					8: { title: 'Write the docs' },
					9: { title: 'Tidy the README' }
				},
				// #8's head moves on GitHub after the page read it.
				reads: { 8: [{}, { head_sha: moved }] }
			}
		},
		issues: {
			[full]: {
				count: 2,
				closed: [2],
				comments: { 1: 2 },
				items: { 1: { title: 'Backups fail at night', labels: [{ id: 1, name: 'bug', color: 'ff0000' }] }, 2: { title: 'An old question' } }
			}
		},
		switches: [
			// The comments come late, so that their loading shows; the first
			// new issue is refused by GitHub.
			{ method: 'GET', path: `/repos/${full}/issues/1/comments`, times: 1, effect: true, delay_ms: 1500 },
			{ method: 'POST', path: `/repos/${full}/issues`, times: 1, status: 409, body: { message: 'scripted' } }
		]
	};
}

// Whether a control shows an outline of its own against the page.
const bordered = (locator) =>
	locator.evaluate((element) => {
		const style = getComputedStyle(element);
		const clear = (colour) => colour === 'transparent' || /rgba\(.*,\s*0\)$/.test(colour);
		return parseFloat(style.borderTopWidth) > 0 && !clear(style.borderTopColor);
	});

let github;
let hub;
let browser;
let where = async () => '';
try {
	const waiting = waitingOn([...setupDocuments, ...runDocuments, ...pullDocuments, ...issueDocuments]);
	const setupWaiting = waitingOn(setupDocuments);
	if (setupWaiting.length > 0) {
		for (const name of ['workflow runs', 'pull requests', 'issues', 'dialogs at 390 px and by keyboard']) skip(name, `${setupWaiting.join(', ')} not served yet`);
		process.exit(finish());
	}
	github = await githubHost(hubBinary);
	hub = await startHub(github.hub, webRoot, github.env);
	const opened = await openBrowser(hub, shots, { args: github.browserArgs });
	browser = opened.browser;
	const { page, problems, requests, snap } = opened;
	// Time runs as usual until a step moves it on.
	await page.clock.install();
	where = async () => ` at ${page.url()}: ${(await page.locator('main').innerText().catch(() => '')).slice(0, 800)}; ${problems.join('; ')}`;
	await signIn(page, hub);

	const key = rsaKey();
	const installation = 456;
	github.scenario(scenarioOf(key, installation));
	await pageGraphql(page, 'mutation SetExtension($key: String!, $on: Boolean!) { setExtension(key: $key, on: $on) { key on } }', { key: 'projects', on: true });
	const connected = await pageGraphql(page, 'mutation ConnectGithubApp($input: GithubAppInput!) { connectGithubApp(input: $input) { id } }', {
		input: { label: 'Work', appId: '123', installationId: String(installation), privateKey: key }
	});
	const account = connected.connectGithubApp.id;
	const ours = async () =>
		(await pageGraphql(page, '{ sources { accounts { id syncing runs(first: 5) { endedAt } } } }')).sources.flatMap((s) => s.accounts).find((a) => a.id === account);
	const first = await ours();
	if (!first.syncing && first.runs.length === 0) await pageGraphql(page, 'mutation SyncSourceAccount($id: ID!) { syncSourceAccount(id: $id) { id } }', { id: account });
	await until('the first sync to end', async () => (await ours()).runs.some((r) => r.endedAt !== null), 60_000);
	await until('the project in the catalogue', async () => hub.sql('select count(*) from projects.projects') === '1', 30_000);
	const slug = hub.sql('select slug from projects.projects');

	await page.goto(`${hub.origin}/projects/${slug}?tab=work`);
	await page.getByRole('tab', { name: 'Work' }).waitFor({ timeout: deadlineMs });
	const dialog = page.getByRole('dialog');
	const alertIn = (d) => d.getByRole('alert');
	const confirmIn = (d, name) => d.locator('footer').getByRole('button', { name, exact: true });
	const disabled = async (locator) => (await locator.getAttribute('aria-disabled')) === 'true';

	// Workflow runs.
	if (waitingOn(runDocuments).length > 0) {
		skip('workflow runs', `${waitingOn(runDocuments).join(', ')} not served yet`);
	} else {
		const runs = page.getByRole('region', { name: 'Workflow runs' });
		const runRow = (number) => runs.locator('li.row').filter({ has: page.getByRole('link', { name: `CI #${number}`, exact: true }) });
		await runRow(14).waitFor({ timeout: deadlineMs });
		step(
			'the runs read "Queued", "Failed" and a fork\'s "Succeeded" with its link to GitHub instead of buttons',
			(await runRow(14).getByText('Queued').count()) === 1 &&
				(await runRow(13).getByText('Failed', { exact: true }).count()) === 1 &&
				(await runRow(12).getByRole('link', { name: 'From a fork: re-run it on GitHub' }).getAttribute('href')) === `https://github.test/${full}/actions/runs/101` &&
				(await runRow(12).getByRole('button').count()) === 0
		);

		// 30 s on, the queued run's list is read again with fresh.
		const freshReads = () => sent(requests, 'ForgeWorkflowRuns').filter((r) => variablesOf(r).fresh === true).length;
		const before = freshReads();
		await page.clock.fastForward(30_000);
		await until('a fresh read of the runs', async () => freshReads() > before);
		step('30 s later the runs are read again once, with fresh', freshReads() === before + 1, String(freshReads() - before));

		// Re-run failed, confirmed from the keyboard.
		await runs.getByRole('button', { name: 'Re-run failed jobs of CI #13' }).click();
		const rerun = page.getByRole('dialog', { name: 'Re-run failed jobs' });
		await rerun.waitFor({ timeout: deadlineMs });
		const rerunText = await rerun.innerText();
		step(
			'"Re-run failed" asks with the run, its commit and its branch',
			rerunText.includes('Re-runs the failed jobs with the repository’s secrets.') &&
				rerunText.includes('CI #13') &&
				rerunText.includes(`Commit ${sha('b')}`) &&
				rerunText.includes('Branch main'),
			rerunText
		);
		await page.keyboard.press('Tab');
		step('Tab moves from "Cancel" to the confirm button', await confirmIn(rerun, 'Re-run failed jobs').evaluate((b) => b === document.activeElement));
		await page.keyboard.press('Enter');
		await rerun.waitFor({ state: 'hidden', timeout: deadlineMs });
		const rerunSent = sent(requests, 'ForgeRerunFailedWorkflowJobs').map(variablesOf);
		await runRow(13).getByText('Attempt 2').waitFor({ timeout: deadlineMs });
		step(
			'the re-run carries the run\'s head commit and the row shows the new attempt, queued',
			rerunSent.length === 1 && rerunSent[0].expectedHeadSha === sha('b') && rerunSent[0].runId === '102' && (await runRow(13).getByText('Queued').count()) === 1,
			JSON.stringify(rerunSent)
		);
		step('GitHub got the re-run of the failed jobs', github.requests().some((r) => r.method === 'POST' && r.path === `/repos/${full}/actions/runs/102/rerun-failed-jobs`));

		// Cancel: refused by GitHub once, the dialog keeps the hub's sentence.
		step('a queued run\'s "Cancel" is drawn as a button, with a border', await bordered(runs.getByRole('button', { name: 'Cancel CI #14' })));
		await runs.getByRole('button', { name: 'Cancel CI #14' }).click();
		const cancel = page.getByRole('dialog', { name: 'Cancel run' });
		await cancel.waitFor({ timeout: deadlineMs });
		step('"Cancel run" is in the danger tone', (await confirmIn(cancel, 'Cancel run').getAttribute('class')).includes('danger'));
		await confirmIn(cancel, 'Cancel run').click();
		await alertIn(cancel).waitFor({ timeout: deadlineMs });
		const refusal = (await alertIn(cancel).innerText()).trim();
		step('a cancel GitHub refuses keeps the dialog with the hub\'s sentence', refusal.length > 0 && (await cancel.isVisible()), refusal);
		await confirmIn(cancel, 'Cancel run').click();
		await cancel.waitFor({ state: 'hidden', timeout: deadlineMs });
		await runRow(14).getByText('Cancelled').waitFor({ timeout: deadlineMs });
		await runs.getByRole('button', { name: 'Cancel CI #13' }).click();
		await confirmIn(page.getByRole('dialog', { name: 'Cancel run' }), 'Cancel run').press('Enter');
		await runRow(13).getByText('Cancelled').waitFor({ timeout: deadlineMs });
		step('both runs read "Cancelled"', true);
		await snap('runs');

		// Nothing unfinished: no more reads however long it waits.
		const settled = sent(requests, 'ForgeWorkflowRuns').length;
		await page.clock.fastForward(90_000);
		// A read of the issues made after the jump: any timer's read would
		// have been sent before it.
		const marker = sent(requests, 'ForgeIssues').length;
		await page.getByRole('region', { name: 'Issues' }).getByRole('button', { name: 'Refresh' }).click();
		await until('the issues read again', async () => sent(requests, 'ForgeIssues').length > marker);
		step('once every run has completed the runs are not read again', sent(requests, 'ForgeWorkflowRuns').length === settled, String(sent(requests, 'ForgeWorkflowRuns').length - settled));

		// Run workflow, opened and confirmed by keyboard.
		const runButton = runs.getByRole('button', { name: 'Run workflow' });
		await runButton.focus();
		await page.keyboard.press('Enter');
		const start = page.getByRole('dialog', { name: 'Run workflow' });
		await start.waitFor({ timeout: deadlineMs });
		await start.getByLabel('Workflow').waitFor({ timeout: deadlineMs });
		const offered = await start.getByLabel('Workflow').locator('option').allTextContents();
		step(
			'"Run workflow" offers the active workflows only, the branch set to the default',
			JSON.stringify(offered) === JSON.stringify(['CI (.github/workflows/ci.yml)']) && (await start.getByLabel('Branch').inputValue()) === 'main',
			offered.join(', ')
		);
		await confirmIn(start, 'Run workflow').press('Enter');
		await start.waitFor({ state: 'hidden', timeout: deadlineMs });
		const dispatched = github.requests().filter((r) => r.method === 'POST' && r.path === `/repos/${full}/actions/workflows/7/dispatches`);
		const body = dispatched.length === 1 ? JSON.parse(dispatched[0].body) : null;
		step(
			'GitHub gets the dispatch on "main" with no inputs',
			body !== null && body.ref === 'main' && (body.inputs === undefined || Object.keys(body.inputs).length === 0),
			JSON.stringify(dispatched.map((r) => r.body))
		);
		await runs.locator('li.row').filter({ hasText: 'Queued' }).first().waitFor({ timeout: deadlineMs });
		step('the dispatched run shows queued', true);
	}

	// Pull requests.
	if (waitingOn(pullDocuments).length > 0) {
		skip('pull requests', `${waitingOn(pullDocuments).join(', ')} not served yet`);
	} else {
		const pulls = page.getByRole('region', { name: 'Pull requests' });
		const box = (n) => pulls.getByRole('checkbox', { name: `Select #${n} to merge` });
		const pullRow = (n) => pulls.locator('li.row').filter({ has: page.getByRole('checkbox', { name: `Select #${n} to merge` }) });
		await box(3).waitFor({ timeout: deadlineMs });
		step(
			'a fork\'s pull request cannot join a batch: "From a fork: merge it alone"; a conflicting one "Not ready to merge"',
			(await box(5).isDisabled()) &&
				(await box(5).getAttribute('title')) === 'From a fork: merge it alone' &&
				(await box(6).isDisabled()) &&
				(await box(6).getAttribute('title')) === 'Not ready to merge' &&
				(await pullRow(6).getByText('Has conflicts').count()) === 1 &&
				(await pullRow(7).getByText('Draft', { exact: true }).count()) === 1 &&
				(await pullRow(5).getByText('from octo/hello-fork', { exact: false }).count()) === 1
		);

		// #8 and #3 in turn, in the list's order; #8's head moved meanwhile.
		await box(3).click();
		await box(8).click();
		await pulls.getByText('2 selected').waitFor({ timeout: deadlineMs });
		await pulls.getByRole('button', { name: 'Merge 2', exact: true }).click();
		const batch = page.getByRole('dialog', { name: 'Merge 2 pull requests' });
		await batch.waitFor({ timeout: deadlineMs });
		const batchText = await batch.innerText();
		step(
			'"Merge 2" lists both at their commits, with the method to choose',
			batchText.includes('Merged in turn at the commit shown. One that cannot merge is skipped.') &&
				batchText.includes(`#8 Write the docs · topic-8 at ${headOf(8).slice(0, 7)}\n#3 Add a cache · topic-3 at ${headOf(3).slice(0, 7)}`) &&
				(await batch.getByLabel('Method').inputValue()) === 'MERGE',
			batchText
		);
		await confirmIn(batch, 'Merge 2').press('Enter');
		await batch.waitFor({ state: 'hidden', timeout: 60_000 });
		const results = page.getByRole('region', { name: 'Merge results' });
		await results.waitFor({ timeout: deadlineMs });
		const items = results.getByRole('listitem');
		const marks = await items.evaluateAll((list) => list.map((li) => [li.innerText.trim().split(/\s+/)[0], li.classList.contains('marked')]));
		step('"Merge results" lists both, the moved one marked', JSON.stringify(marks) === JSON.stringify([['#8', true], ['#3', false]]), JSON.stringify(marks) + ' ' + (await results.innerText()));
		await until('the list read again', async () => (await box(3).count()) === 0);
		step('after the reload only what can still merge stays selected', (await pulls.getByText('1 selected').count()) === 1 && (await box(8).isChecked()));

		// The fork alone, only on its exact name, confirmed by keyboard.
		step('"Merge #5" is drawn as a button, with a border', await bordered(pulls.getByRole('button', { name: 'Merge #5' })));
		await pulls.getByRole('button', { name: 'Merge #5' }).click();
		const fork = page.getByRole('dialog', { name: 'Merge #5' });
		await fork.waitFor({ timeout: deadlineMs });
		const name = fork.getByLabel('Type octo/hello-fork to merge');
		await name.pressSequentially('octo/hello-for');
		const notYet = await disabled(confirmIn(fork, 'Merge'));
		await name.pressSequentially('K');
		const wrongCase = await disabled(confirmIn(fork, 'Merge'));
		await name.press('Backspace');
		await name.pressSequentially('k');
		step(
			'a fork merges only once its name is typed exactly, in the danger tone',
			notYet && wrongCase && !(await disabled(confirmIn(fork, 'Merge'))) && (await confirmIn(fork, 'Merge').getAttribute('class')).includes('danger')
		);
		await confirmIn(fork, 'Merge').press('Enter');
		await fork.waitFor({ state: 'hidden', timeout: 60_000 });
		const forkPut = github.requests().filter((r) => r.method === 'PUT' && r.path === `/repos/${full}/pulls/5/merge`);
		const forkSent = sent(requests, 'ForgeMergePullRequest').map((r) => variablesOf(r).input);
		step(
			'GitHub\'s merge of #5 carries its head commit; the hub was told the fork\'s name',
			forkPut.length === 1 && JSON.parse(forkPut[0].body).sha === headOf(5) && forkSent[0]?.forkConfirmed === 'octo/hello-fork',
			JSON.stringify(forkPut.map((r) => r.body))
		);

		// An optional check failed: said so, and merged with squash.
		await pulls.getByRole('button', { name: 'Merge #4' }).click();
		const shaky = page.getByRole('dialog', { name: 'Merge #4' });
		await shaky.waitFor({ timeout: deadlineMs });
		step(
			'"Merge #4" says an optional check failed',
			(await shaky.getByText('An optional check failed. Merges at the commit shown; GitHub refuses if the branch moved.').count()) === 1 &&
				(await confirmIn(shaky, 'Merge').getAttribute('class')).includes('danger')
		);
		const methods = await shaky.getByLabel('Method').locator('option').allTextContents();
		await shaky.getByLabel('Method').focus();
		await page.keyboard.press('ArrowDown');
		await confirmIn(shaky, 'Merge').press('Enter');
		await shaky.waitFor({ state: 'hidden', timeout: 60_000 });
		const squashPut = github.requests().filter((r) => r.method === 'PUT' && r.path === `/repos/${full}/pulls/4/merge`);
		const shakySent = sent(requests, 'ForgeMergePullRequest').map((r) => variablesOf(r).input).find((i) => i.number === 4);
		step(
			'with two methods "Method" offers "Squash and merge", and the merge says squash with failing checks allowed',
			JSON.stringify(methods) === JSON.stringify(['Merge commit', 'Squash and merge']) &&
				squashPut.length === 1 &&
				JSON.parse(squashPut[0].body).merge_method === 'squash' &&
				shakySent?.allowFailingChecks === true,
			JSON.stringify(squashPut.map((r) => r.body))
		);

		await pulls.getByRole('radio', { name: 'Closed' }).click();
		await pullRow(3).waitFor({ timeout: deadlineMs });
		const closedWords = await Promise.all([3, 4, 5, 2].map(async (n) => (await pullRow(n).locator('.words').innerText()).trim()));
		step('"Closed" shows the merged ones as "Merged" and a closed one as "Closed"', JSON.stringify(closedWords) === JSON.stringify(['Merged', 'Merged', 'Merged', 'Closed']), closedWords.join(', '));
		await snap('pulls-closed');
		await pulls.getByRole('radio', { name: 'Open' }).click();
		await box(9).waitFor({ timeout: deadlineMs });
	}

	// Issues.
	if (waitingOn(issueDocuments).length > 0) {
		skip('issues', `${waitingOn(issueDocuments).join(', ')} not served yet`);
	} else {
		const issues = page.getByRole('region', { name: 'Issues' });
		const row = (n) => issues.getByRole('button', { name: new RegExp(`^(Open|Closed) #${n} `) });
		await row(1).waitFor({ timeout: deadlineMs });
		step('an issue row tells its labels and "2 comments", folded', (await row(1).getAttribute('aria-expanded')) === 'false' && (await row(1).innerText()).includes('bug') && (await row(1).innerText()).includes('2 comments'));
		await row(1).click();
		const comments = issues.getByRole('region', { name: 'Comments' });
		await comments.getByRole('status', { name: 'Loading comments' }).waitFor({ timeout: deadlineMs });
		await comments.getByText('comment 2').waitFor({ timeout: deadlineMs });
		step('#1 opens (aria-expanded), "Loading comments", then its two comments', (await row(1).getAttribute('aria-expanded')) === 'true' && (await comments.locator('li').count()) === 2);
		const say = issues.getByLabel('Your comment');
		const commentButton = issues.getByRole('button', { name: 'Comment', exact: true });
		const blank = await disabled(commentButton);
		await say.fill('   ');
		const spaces = await disabled(commentButton);
		// A typed comment outlives closing its row.
		await say.fill('Seen on the NAS too.');
		await row(1).click();
		await say.waitFor({ state: 'detached', timeout: deadlineMs });
		await row(1).click();
		step('a comment typed before the row closed is still in the box when it opens again', (await say.inputValue()) === 'Seen on the NAS too.', await say.inputValue());
		await commentButton.click();
		await comments.getByText('Seen on the NAS too.').waitFor({ timeout: deadlineMs });
		const order = await comments.locator('li p').allTextContents();
		step(
			'"Comment" is disabled while blank; a comment is appended and the box cleared',
			blank && spaces && order[order.length - 1] === 'Seen on the NAS too.' && (await say.inputValue()) === '' && (await row(1).innerText()).includes('3 comments'),
			order.join(' | ')
		);
		await issues.getByRole('button', { name: 'Close as done' }).click();
		await issues.getByRole('button', { name: 'Reopen' }).waitFor({ timeout: deadlineMs });
		const closing = sent(requests, 'ForgeSetIssueOpen').map(variablesOf);
		await issues.getByRole('button', { name: 'Reopen' }).click();
		await issues.getByRole('button', { name: 'Close as done' }).waitFor({ timeout: deadlineMs });
		const reopening = sent(requests, 'ForgeSetIssueOpen').map(variablesOf);
		step(
			'"Close as done" sends the reason COMPLETED, "Reopen" opens it again',
			closing.length === 1 && closing[0].open === false && closing[0].reason === 'COMPLETED' && reopening.length === 2 && reopening[1].open === true && reopening[1].reason === undefined,
			JSON.stringify(reopening)
		);
		const patches = github.requests().filter((r) => r.method === 'PATCH' && r.path === `/repos/${full}/issues/1`);
		step('GitHub closed it as completed', patches.length === 2 && JSON.parse(patches[0].body).state_reason === 'completed', JSON.stringify(patches.map((r) => r.body)));

		// A new issue: refused by GitHub once (the dialog stays), then made.
		await issues.getByRole('button', { name: 'New issue' }).click();
		const made = page.getByRole('dialog', { name: 'New issue' });
		await made.waitFor({ timeout: deadlineMs });
		const title = made.getByLabel('Title');
		step('"New issue" says how it is made and waits for a title', (await made.getByText('Created on GitHub through your GitHub App.').count()) === 1 && (await disabled(confirmIn(made, 'Create issue'))));
		await title.pressSequentially('Disk fills up');
		await confirmIn(made, 'Create issue').press('Enter');
		await alertIn(made).waitFor({ timeout: deadlineMs });
		step('a new issue GitHub refuses keeps the dialog with the hub\'s sentence', (await alertIn(made).innerText()).trim().length > 0 && (await title.inputValue()) === 'Disk fills up');
		await confirmIn(made, 'Create issue').press('Enter');
		await made.waitFor({ state: 'hidden', timeout: deadlineMs });
		const created = sent(requests, 'ForgeCreateIssue').map((r) => variablesOf(r).input);
		const posted = github.requests().filter((r) => r.method === 'POST' && r.path === `/repos/${full}/issues`);
		step(
			'"Disk fills up" without a description is sent with body null; GitHub gets {"title":"Disk fills up"}',
			created.length === 2 && created[1].body === null && created[1].title === 'Disk fills up' && posted.length === 2 && posted[1].body === '{"title":"Disk fills up"}',
			JSON.stringify(posted.map((r) => r.body))
		);
		const firstRow = (await issues.locator('li > button.row').first().innerText()).replace(/\s+/g, ' ');
		step('the new issue is first in the list', firstRow.includes('#3') && firstRow.includes('Disk fills up'), firstRow);
		await snap('issues');
	}

	// Each dialog at 390 px, opened and closed by keyboard.
	await page.setViewportSize({ width: 390, height: 800 });
	await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: deadlineMs });
	const dialogs = [
		[runDocuments, 'Re-run CI #13', 'Re-run every job'],
		[runDocuments, 'Run workflow', 'Run workflow'],
		[pullDocuments, 'Merge #9', 'Merge #9'],
		[pullDocuments, 'Merge 1', 'Merge 1 pull requests', () => page.getByRole('checkbox', { name: 'Select #9 to merge' }).click()],
		[issueDocuments, 'New issue', 'New issue']
	];
	for (const [documents, button, title, before] of dialogs) {
		if (waitingOn(documents).length > 0) {
			skip(`"${title}" at 390 px`, `${waitingOn(documents).join(', ')} not served yet`);
			continue;
		}
		await before?.();
		const opener = page.getByRole('button', { name: button, exact: true });
		await opener.focus();
		await page.keyboard.press('Enter');
		const shown = page.getByRole('dialog', { name: title });
		await shown.waitFor({ timeout: deadlineMs });
		const wide = await overflowing(page);
		await page.keyboard.press('Escape');
		await shown.waitFor({ state: 'hidden', timeout: deadlineMs });
		const back = await opener.evaluate((b) => b === document.activeElement);
		step(`"${title}" at 390 px: nothing past the window; Escape closes it and the focus is back on "${button}"`, wide.length === 0 && back, wide.join(', ') || `focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
	}
	await page.setViewportSize({ width: 1280, height: 860 });
	if (waiting.length > 0) console.log(`pending: ${waiting.join(', ')}`);
	step('no console errors or off-origin requests', problems.length === 0, problems.join('; '));
} catch (error) {
	step('the work flow ran to its end', false, String(error?.stack ?? error) + (await where()));
} finally {
	await browser?.close();
	await hub?.stop();
	github?.close();
}
process.exit(finish());
