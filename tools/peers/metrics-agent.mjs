// A metrics agent as the contract describes one, for the hub's tests: it
// enrols with a one-time code, pushes this host's /proc readings on the
// 10-second grid, renews its token and checks that the old token is refused
// once the new one has been used. Input on stdin: {"hub", "code", "device"};
// output: what each step was answered.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(0, 'utf8'));
const answers = {};

async function post(path, body, token) {
	const headers = { 'content-type': 'application/json' };
	if (token) headers.authorization = `Bearer ${token}`;
	const r = await fetch(input.hub + path, { method: 'POST', headers, body: JSON.stringify(body) });
	const text = await r.text();
	return { status: r.status, body: text ? JSON.parse(text) : null, type: r.headers.get('content-type'), cache: r.headers.get('cache-control') };
}

function readings() {
	const mem = Object.fromEntries(
		readFileSync('/proc/meminfo', 'utf8')
			.split('\n')
			.filter((l) => l.includes(':'))
			.map((l) => [l.split(':')[0], Number(l.split(':')[1].trim().split(' ')[0])])
	);
	const load = Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
	const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
	const used = (100 * (mem.MemTotal - mem.MemAvailable)) / mem.MemTotal;
	return [used, load, uptime];
}

// Whole seconds in the contract's one time form.
const wire = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');

function batch(offset) {
	const grid = Math.floor(Date.now() / 10000) * 10 - offset * 10;
	return {
		device: input.device,
		series: [{ kind: 'memory_percent' }, { kind: 'load_1' }, { kind: 'uptime_seconds' }],
		points: [{ at: wire(grid), mean: readings() }],
		inventory: { architecture: 'x86_64', os: 'linux', osVersion: '6.1', tools: [{ name: 'git', version: '2.39' }], buildTargets: [] }
	};
}

const enrolled = await post('/agent/v1/enrol', { code: input.code });
answers.enrol = { status: enrolled.status, type: enrolled.type, cache: enrolled.cache, keys: Object.keys(enrolled.body ?? {}) };
const first = enrolled.body.token;
answers.device = enrolled.body.device;
answers.pushes = [(await post('/agent/v1/push', batch(3), first)).status];
const renewed = await post('/agent/v1/renew', {}, first);
answers.renew = { status: renewed.status, keys: Object.keys(renewed.body ?? {}) };
const second = renewed.body.token;
answers.pushes.push((await post('/agent/v1/push', batch(2), first)).status);
answers.pushes.push((await post('/agent/v1/push', batch(1), second)).status);
const old = await post('/agent/v1/push', batch(0), first);
answers.old = { status: old.status, body: old.body };
console.log(JSON.stringify(answers));
