// Installing the device agent from the desktop itself: pelko-desktop-test
// copied beside a stand-in pelko-agent (a node script that records each run
// and enrols with the code it reads, at the hub address its HOME names) on a
// tmpfs of the test's own at /mnt, HOME there too, against the built hub on
// loopback. The install places the agent, hands it the code on its standard
// input alone and a bare environment, and the hub then takes the device's
// metrics from the agent; failures of each run give their codes; a second
// install meanwhile is refused; closing the window during a hanging
// enrolment ends the agent's whole process group.
//
//   node desktop/test/session/agent.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT
//
// Needs the environment of scripts/test-db, a display, and /mnt a tmpfs
// owned by root with mode 0755 (the test's CMake entry makes one in a mount
// namespace).
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHub, steps, until } from '../../../web/test/flow/harness.mjs';
import { attached, bridge, closeDesktop } from './bridge.mjs';
import { desktopToken, graphqlWith } from '../../../web/test/flow/desktop-origin.mjs';

const [desktopBinary, hubBinary, webRoot] = process.argv.slice(2);
if (!desktopBinary || !hubBinary || !webRoot) {
	console.error('usage: agent.mjs DESKTOP_TEST_BINARY HUB_BINARY WEB_ROOT');
	process.exit(2);
}

const limitMs = 60_000;
const exitLimitMs = 20_000;
const { step, finish } = steps();
const root = '/mnt';
const app = join(root, 'app');
const home = join(root, 'home');
const runs = join(home, 'agent-runs.jsonl');
const behaviour = join(home, 'agent-behaviour.json');
const log = join(home, '.local/share/pelko/logs/Pelko.log');
const placed = join(home, '.local/bin/pelko-agent');
const carried = join(app, 'pelko-agent');
let hub;
let desktop;
let socket;

// The stand-in: every run appends what it got to agent-runs.jsonl; "enrol"
// posts the code to the hub, "hang" in the behaviour file keeps the run (and
// a child of its) alive, "skip" succeeds without the hub, a number is the
// exit status.
const standIn = `#!/usr/bin/node
const fs = require('fs');
const { spawn } = require('child_process');
const home = process.env.HOME;
const step = process.argv[2];
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', async () => {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  const entry = { argv: process.argv.slice(2), stdin: input, env: process.env, cwd: process.cwd(), pid: process.pid, group };
  const want = JSON.parse(fs.readFileSync(home + '/agent-behaviour.json', 'utf8'))[step] ?? 0;
  if (want === 'hang') {
    const child = spawn('/bin/sleep', ['1000'], { stdio: 'ignore' });
    entry.child = child.pid;
    fs.appendFileSync(home + '/agent-runs.jsonl', JSON.stringify(entry) + '\\n');
    setInterval(() => {}, 1000);
    return;
  }
  fs.appendFileSync(home + '/agent-runs.jsonl', JSON.stringify(entry) + '\\n');
  if (want === 'skip') process.exit(0);
  if (step === 'enrol' && want === 0) {
    const hub = fs.readFileSync(home + '/hub-address', 'utf8').trim();
    const answer = await fetch(hub + '/agent/v1/enrol', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: input.trim() }) });
    process.exit(answer.ok ? 0 : 3);
  }
  process.exit(want);
});
`;

const read = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');
const runsSoFar = () =>
	read(runs)
		.split('\n')
		.filter((l) => l !== '')
		.map((l) => JSON.parse(l));
const alive = (pid) => {
	const stat = read(`/proc/${pid}/stat`);
	if (stat === '') return false;
	const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
	return state !== 'Z' && state !== 'X';
};
const groupAlive = (group) => {
	try {
		process.kill(-group, 0);
	} catch {
		return false;
	}
	// Zombies of the group still answer: look for a live member.
	return read(`/proc/${group}/stat`) !== '' && alive(group);
};

try {
	mkdirSync(app, { recursive: true });
	mkdirSync(home, { recursive: true, mode: 0o755 });
	for (const folder of [root, app, home]) chmodSync(folder, 0o755);
	const desktopCopy = join(app, 'pelko-desktop-test');
	copyFileSync(desktopBinary, desktopCopy);
	chmodSync(desktopCopy, 0o755);
	writeFileSync(carried, standIn, { mode: 0o755 });
	writeFileSync(behaviour, '{}');

	hub = await startHub(hubBinary, webRoot);
	writeFileSync(join(home, 'hub-address'), hub.origin);
	const token = await desktopToken(hub);
	const graphql = graphqlWith(hub, token);
	const { createSite } = await graphql('mutation($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) { id } }', { name: 'Office', subnet: '198.51.100.0/24' });
	const { createDevice } = await graphql('mutation($input: CreateDeviceInput!) { createDevice(input: $input) { id } }', {
		input: { siteId: createSite.id, name: 'this-computer', host: '198.51.100.9', addDefaultCheck: false }
	});
	const enrolCode = async () => (await graphql('mutation($id: ID!) { enrolAgent(deviceId: $id) { code } }', { id: createDevice.id })).enrolAgent.code;
	const source = async () => (await graphql('query($id: ID!) { device(id: $id) { metricsSource } }', { id: createDevice.id })).device.metricsSource;

	const path = join(root, 'bridge.sock');
	const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(root, 'run'), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus', PELKO_NOT_FOR_THE_AGENT: 'secret-ish', PELKO_DESKTOP_TEST_SOCKET: path, WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1' };
	delete env.XDG_DATA_HOME;
	delete env.XDG_CONFIG_HOME;
	desktop = spawn(desktopCopy, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
	const exited = new Promise((resolve) => desktop.once('exit', resolve));
	socket = await attached(path, () => desktop.exitCode !== null, limitMs);
	const call = async (name, args = {}, view = 'main') => {
		const a = await socket.request({ op: 'call', view, name, args: JSON.stringify(args) });
		return a.reply;
	};
	const codeOf = (reply) => reply?.err?.code ?? (reply && 'ok' in reply ? 'ok' : JSON.stringify(reply));

	step('agent_bundled finds the agent beside the program', (await call('agent_bundled')).ok === true);
	step('a device page inside a tab may not install the agent', codeOf(await call('agent_install', { code: await enrolCode(), origin: 'https://hub.test' }, 'web-x')) === 'caller');

	// The install with a code the hub made.
	const code = await enrolCode();
	const done = await call('agent_install', { code, origin: 'https://hub.test' });
	step('agent_install answers null', done.ok === null, JSON.stringify(done));
	const [enrol, install] = runsSoFar();
	step('the agent enrols first, the hub origin on its command line and the code read from standard input', JSON.stringify(enrol?.argv) === '["enrol","--hub","https://hub.test","-"]', JSON.stringify(enrol?.argv));
	step('its standard input is the code and a line feed', enrol?.stdin === `${code}\n`);
	step('then it installs its service, with nothing on its standard input', JSON.stringify(install?.argv) === '["install"]' && install?.stdin === '');
	const keys = Object.keys(enrol?.env ?? {}).sort().join(',');
	step('its environment is HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS alone', keys === 'DBUS_SESSION_BUS_ADDRESS,HOME,XDG_RUNTIME_DIR' && enrol.env.HOME === home, keys);
	step('it runs in "/"', enrol?.cwd === '/' && install?.cwd === '/');
	step('the agent lies in ~/.local/bin with mode 0755', existsSync(placed) && (statSync(placed).mode & 0o777) === 0o755 && read(placed) === standIn);
	step("the hub's device takes its metrics from the agent", (await source()) === 'AGENT');
	const logged = read(log);
	step('the log says the agent was installed', logged.includes('pelko_desktop::agent') && logged.includes('the agent was installed on this computer'));
	step('the log holds neither the code nor the origin', !logged.includes(code) && !logged.includes('hub.test'));

	// Each run's failure has its code; a failed service step leaves the agent.
	const fake = 'pelko_enrol_ABCDEFGHIJKLMNOPQRSTUV';
	const cases = [
		{ name: 'an agent that fails to enrol gives "enrol"', behave: { enrol: 1 }, code: 'enrol' },
		{ name: 'an agent that fails its service step gives "install"', behave: { enrol: 'skip', install: 1 }, code: 'install' }
	];
	for (const c of cases) {
		rmSync(placed, { force: true });
		writeFileSync(behaviour, JSON.stringify(c.behave));
		const reply = await call('agent_install', { code: fake, origin: 'https://hub.test' });
		step(c.name, codeOf(reply) === c.code, JSON.stringify(reply));
	}
	step('the agent stays placed after its service step failed', existsSync(placed));

	// A carried agent that is a link, or larger than 256 MiB, is found but
	// not installed.
	const real = join(app, 'real-agent');
	copyFileSync(carried, real);
	for (const [what, make] of [
		['a link', () => symlinkSync(real, carried)],
		['over 256 MiB', () => {
			writeFileSync(carried, '', { mode: 0o755 });
			truncateSync(carried, 268435457);
		}]
	]) {
		rmSync(carried, { force: true });
		make();
		const bundled = await call('agent_bundled');
		const reply = await call('agent_install', { code: fake, origin: 'https://hub.test' });
		step(`a carried agent that is ${what} is bundled but not installed`, bundled.ok === true && codeOf(reply) === 'not-bundled', JSON.stringify(reply));
	}
	rmSync(carried, { force: true });
	writeFileSync(carried, standIn, { mode: 0o755 });

	// A second install while one hangs at enrolment is refused at once.
	writeFileSync(behaviour, JSON.stringify({ enrol: 'hang' }));
	const before = runsSoFar().length;
	// The bridge answers one request a connection at a time: the hanging
	// install goes on a second one.
	const other = await bridge(path);
	const hanging = other.request({ op: 'call', view: 'main', name: 'agent_install', args: JSON.stringify({ code: fake, origin: 'https://hub.test' }) });
	await until('the hanging enrolment', async () => runsSoFar().length > before, limitMs);
	const hung = runsSoFar().at(-1);
	const second = await call('agent_install', { code: fake, origin: 'https://hub.test' });
	step('a second install meanwhile gives "busy"', codeOf(second) === 'busy', JSON.stringify(second));
	step('and its refusal is logged', read(log).includes('the agent was not installed: busy'));

	// Closing the window ends the application and the agent's whole group.
	await socket.request({ op: 'close', window: 'main' });
	// Well within the enrolment's own limit of a minute: the exit stops the
	// install instead of waiting for it.
	await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, exitLimitMs))]);
	step('closing the window during the enrolment ends the program', desktop.exitCode !== null || desktop.signalCode !== null);
	await until('the agent to end', async () => !alive(hung.pid) && !alive(hung.child), 10_000).catch(() => {});
	step("the agent and its child are gone with the agent's group", !alive(hung.pid) && !alive(hung.child) && !groupAlive(hung.group));
	step('the hanging install ended without an answer to the window', (await hanging).closed === true || codeOf((await hanging).reply) === 'failed');
	other.close();
} catch (error) {
	step('the agent installation ran to its end', false, error instanceof Error ? error.message : String(error));
} finally {
	await closeDesktop(socket, desktop);
	// Whatever a failed run left behind.
	for (const r of runsSoFar()) {
		for (const pid of [r.pid, r.child]) {
			if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
		}
	}
	await hub?.stop();
}
process.exit(finish());
