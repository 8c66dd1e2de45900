// A crowd of wrong-password sign-ins on the hub's real line, for the flows
// that see what a browser is told beside one: kept loopback connections,
// each from an address of 127/8 (all of it this machine's own) in a /24 no
// sign-in failed from yet, sending again the moment it is answered.
import { connect } from 'node:net';

// The hub's refusal of a sign-in whose turn did not come.
export const crowdedSentence = 'Too many sign-ins at once; try again in a moment.';

// The next /24 of 127.1.0.0 - 127.254.255.0 for a crowd connection, over
// every crowd of the process: the hub remembers a network's failures for
// ten minutes, longer than a flow runs, and a crowd from networks that
// failed before would rank behind the browsers it is meant to keep out.
let networksUsed = 0;
const freshAddress = () => {
	const k = networksUsed++;
	if (k >= 254 * 256) throw new Error('the crowd ran out of loopback networks');
	return `127.${1 + (k >> 8)}.${k & 255}.1`;
};

const request = (host, username, password) => {
	const body = JSON.stringify({
		query: 'mutation($u: String!, $p: String!) { login(input: {username: $u, password: $p}) { token } }',
		variables: { u: username, p: password }
	});
	return Buffer.from(`POST /graphql HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
};

// Calls `answered(status, body)` for each answer on a kept connection, and
// `closed()` once; `send()` sends the request again.
function keptConnection(port, from, message, answered, closed) {
	const socket = connect({ host: '127.0.0.1', port, localAddress: from });
	let held = Buffer.alloc(0);
	socket.on('connect', () => socket.write(message));
	socket.on('data', (chunk) => {
		held = Buffer.concat([held, chunk]);
		for (;;) {
			const end = held.indexOf('\r\n\r\n');
			if (end < 0) return;
			const head = held.subarray(0, end).toString('latin1');
			const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
			if (held.length < end + 4 + length) return;
			const body = held.subarray(end + 4, end + 4 + length).toString('utf8');
			held = held.subarray(end + 4 + length);
			const status = Number(head.split(' ')[1]);
			if (/\r\nconnection:\s*close/i.test(head)) socket.end();
			answered(status, body);
		}
	});
	socket.on('error', () => {});
	socket.on('close', closed);
	return { send: () => !socket.destroyed && socket.write(message), end: () => socket.destroy() };
}

// One wrong-password sign-in of `username` from `from`, as a person who
// mistyped there: its client and its /24 then count as failed lately. The
// hub's answer's status.
export function failOnce(hub, username, from) {
	return new Promise((resolve, reject) => {
		let status = 0;
		const one = keptConnection(
			hub.port,
			from,
			request(`127.0.0.1:${hub.port}`, username, 'not the password'),
			(answer) => {
				status = answer;
				one.end();
			},
			() => (status ? resolve(status) : reject(new Error(`no answer to the sign-in from ${from}`)))
		);
	});
}

// Starts `connections` connections signing in as `username` with a wrong
// password. A connection the hub refused sends again from its address (a
// refusal is nobody's failure); one whose password was checked goes on from
// a new address in a new /24, so that every sign-in of the crowd comes as
// a stranger's that never failed. `refused()` counts the refusals so far;
// `stop()` closes every connection and resolves once all are closed. The
// hub refuses none until its line's places and the room of those waiting
// for a place are full (64 and 64): the crowd is larger.
export function startCrowd(hub, { username = 'alice', connections = 200 } = {}) {
	const message = request(`127.0.0.1:${hub.port}`, username, 'not the password');
	let refusals = 0;
	let checked = 0;
	let stopping = false;
	let open = 0;
	const live = new Set();
	let allClosed = () => {};
	const closedAll = new Promise((resolve) => {
		allClosed = resolve;
	});
	const start = () => {
		open++;
		const one = keptConnection(
			hub.port,
			freshAddress(),
			message,
			(status, body) => {
				if (status === 503 && body.includes(crowdedSentence)) {
					refusals++;
					one.send();
				} else {
					checked++;
					one.end();
				}
			},
			() => {
				live.delete(one);
				open--;
				if (!stopping) start();
				else if (open === 0) allClosed();
			}
		);
		live.add(one);
	};
	for (let i = 0; i < connections; i++) start();
	return {
		refused: () => refusals,
		checked: () => checked,
		async stop() {
			stopping = true;
			for (const one of live) one.end();
			if (open > 0) await closedAll;
		}
	};
}
