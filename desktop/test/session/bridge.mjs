// The desktop test program's bridge socket from node: one request a line,
// one answer a line back, in order; a closed socket answers every request
// still waiting with {closed: true}.
import { connect } from 'node:net';
import { join } from 'node:path';
import { until } from '../../../web/test/flow/harness.mjs';

export function bridge(path) {
	return new Promise((resolve, reject) => {
		const s = connect(path);
		s.once('error', reject);
		s.once('connect', () => {
			let buffer = '';
			const waiting = [];
			s.on('data', (chunk) => {
				buffer += chunk;
				for (let at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n')) {
					const line = buffer.slice(0, at);
					buffer = buffer.slice(at + 1);
					waiting.shift()?.(JSON.parse(line));
				}
			});
			s.on('close', () => waiting.splice(0).forEach((w) => w({ closed: true })));
			resolve({
				request(r) {
					return new Promise((answer) => {
						waiting.push(answer);
						s.write(`${JSON.stringify(r)}\n`);
					});
				},
				close: () => s.destroy()
			});
		});
	});
}

// Closes the bridge and ends the program if it still runs. A program that
// ended by a signal has no exit code, and waiting for its exit then would
// never end.
export async function closeDesktop(socket, desktop) {
	socket?.close();
	if (desktop && desktop.exitCode === null && desktop.signalCode === null) {
		desktop.kill('SIGTERM');
		await new Promise((resolve) => desktop.once('exit', resolve));
	}
}

// The bridge once the program listens on `path`, within `limitMs`; fails at
// once when `ended()` says the program has ended.
export async function attached(path, ended, limitMs) {
	let socket;
	await until(
		'the test bridge',
		async () => {
			if (ended()) throw new Error('the desktop program ended');
			try {
				socket = await bridge(path);
				return true;
			} catch {
				return false;
			}
		},
		limitMs
	);
	return socket;
}

// The bridge's answer to a script whose page a navigation unloaded.
const wentAway = 'the page went away before the script finished';

// Whether `condition` holds in the page `script` reads; a page unloaded
// while it is read is one that does not hold yet.
export async function holds(script, condition) {
	try {
		return (await script(`return Boolean(${condition});`)) === true;
	} catch (error) {
		if (error instanceof Error && error.message.endsWith(wentAway)) return false;
		throw error;
	}
}

// What a session test does through the bridge: `script` runs a function body
// in the main view and gives its value (throwing on the page's error),
// `page` waits for a condition in it (within `limitMs` unless given), and
// `snap` takes a screenshot into `shots`, numbered in order.
export function driver(socket, shots, limitMs) {
	const script = async (body) => {
		const a = await socket.request({ op: 'script', body });
		if ('error' in a) throw new Error(`script: ${a.error}`);
		return a.ok;
	};
	const page = (condition, limit = limitMs) => until(condition, () => holds(script, condition), limit);
	let shot = 0;
	const snap = (name) => socket.request({ op: 'screenshot', path: join(shots, `${String(++shot).padStart(2, '0')}-${name}.png`) });
	return { script, page, snap };
}
