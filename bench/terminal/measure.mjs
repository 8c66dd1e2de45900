// The two sides of the terminal bench, each run from tools/peers (for `ws`):
//
//   node measure.mjs hub PORT BEARER DEVICE_ID OPENS KEYS
//   node measure.mjs ssh HOST OPENS KEYS SSH_OPTION...
//
// (the ssh side's options are the bench's `ssh_opts`: its key and the hub
// client's key exchange and ciphers)
//
// Prints one JSON line: `open`, the milliseconds of each session opening
// (the hub: startSession to the first terminal bytes; ssh: `ssh -tt host
// true` to its exit), and `echo`, the milliseconds from each keystroke sent
// to its echo coming back, one session, KEYS keystrokes one after another.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(`${process.cwd()}/`);
const WebSocket = require('ws');
const [mode, ...args] = process.argv.slice(2);
const ms = () => Number(process.hrtime.bigint()) / 1e6;

// Sends one keystroke at a time and waits for it to come back.
async function echoes(send, output, keys) {
	const times = [];
	for (let i = 0; i < keys; i++) {
		const seen = output.count;
		const t0 = ms();
		send('x');
		await output.until(() => output.count > seen);
		times.push(ms() - t0);
	}
	return times;
}

// Counts the x bytes a stream delivers and wakes whoever waits on a count.
function counter() {
	const waiting = [];
	const c = {
		count: 0,
		take(bytes) {
			for (const b of bytes) if (b === 0x78) c.count++;
			for (const w of waiting.splice(0)) w();
		},
		until(done) {
			return new Promise((resolve, reject) => {
				const limit = setTimeout(() => reject(new Error('no echo within 10 s')), 10_000);
				const check = () => (done() ? (clearTimeout(limit), resolve()) : waiting.push(check));
				check();
			});
		}
	};
	return c;
}

async function hub(port, bearer, device, opens, keys) {
	const origin = `http://127.0.0.1:${port}`;
	const start = async () => {
		const answer = await fetch(`${origin}/graphql`, {
			method: 'POST',
			headers: { 'content-type': 'application/json', authorization: bearer },
			body: JSON.stringify({
				query: 'mutation($d: ID!) { startSession(input: {deviceId: $d, protocol: SSH, display: {widthPx: 800, heightPx: 600}}) { sessionId token } }',
				variables: { d: device }
			})
		}).then((r) => r.json());
		if (answer.errors) throw new Error(JSON.stringify(answer.errors));
		return answer.data.startSession.token;
	};
	const connect = (ticket, output) =>
		new Promise((resolve, reject) => {
			const ws = new WebSocket(`ws://127.0.0.1:${port}/terminal?token=${ticket}`, ['pelko-terminal']);
			ws.on('open', () => ws.send(JSON.stringify({ type: 'resize', cols: 80, rows: 24 })));
			ws.on('message', (data, binary) => {
				if (!binary) return;
				if (output.first === undefined) {
					output.first = ms();
					resolve(ws);
				}
				output.take(data);
			});
			ws.on('error', reject);
		});
	const open = [];
	for (let i = 0; i < opens; i++) {
		const t0 = ms();
		const output = counter();
		const ws = await connect(await start(), output);
		open.push(output.first - t0);
		ws.close(1000);
		await new Promise((resolve) => ws.once('close', resolve));
	}
	const output = counter();
	const ws = await connect(await start(), output);
	const echo = await echoes((k) => ws.send(Buffer.from(k), { binary: true }), output, keys);
	ws.close(1000);
	return { open, echo };
}

async function ssh(host, opens, keys, opts) {
	const open = [];
	for (let i = 0; i < opens; i++) {
		const t0 = ms();
		await new Promise((resolve, reject) => {
			const child = spawn('ssh', ['-tt', ...opts, `bench@${host}`, 'true'], { stdio: 'ignore' });
			child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ssh ended ${code}`))));
		});
		open.push(ms() - t0);
	}
	const output = counter();
	const child = spawn('ssh', ['-tt', ...opts, `bench@${host}`], { stdio: ['pipe', 'pipe', 'ignore'] });
	let prompted;
	const prompt = new Promise((resolve) => (prompted = resolve));
	child.stdout.on('data', (data) => {
		prompted();
		output.take(data);
	});
	await prompt;
	const echo = await echoes((k) => child.stdin.write(k), output, keys);
	child.kill();
	return { open, echo };
}

const numbers = (list) => list.map(Number);
const result = mode === 'hub' ? await hub(args[0], args[1], args[2], ...numbers(args.slice(3, 5))) : await ssh(args[0], ...numbers(args.slice(1, 3)), args.slice(3));
console.log(JSON.stringify(result));
process.exit(0);
