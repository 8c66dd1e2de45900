// The long-lived clients of the soak, run from tools/peers (for `ws`): one
// GraphQL subscription over graphql-transport-ws and one terminal session,
// both held open until SECONDS have passed, with a ping on each every 5 s so
// that neither goes quiet. Prints one JSON line at the end: what each saw
// (messages, terminal bytes, how it closed).
//
//   node hold.mjs PORT TOKEN DEVICE_ID SECONDS
import { createRequire } from 'node:module';

const require = createRequire(`${process.cwd()}/`);
const WebSocket = require('ws');
const [port, token, device, seconds] = process.argv.slice(2);
const seen = { subscription: { messages: 0 }, terminal: { bytes: 0 } };
const timers = [];

function closed(name) {
	return (code, reason) => {
		seen[name].code = code;
		seen[name].reason = reason.toString();
	};
}

const subscription = new WebSocket(`ws://127.0.0.1:${port}/graphql`, ['graphql-transport-ws']);
subscription.on('open', () =>
	subscription.send(JSON.stringify({ type: 'connection_init', payload: { authorization: `Bearer ${token}` } }))
);
subscription.on('message', (data) => {
	seen.subscription.messages++;
	if (JSON.parse(data.toString()).type === 'connection_ack') {
		subscription.send(
			JSON.stringify({ id: '1', type: 'subscribe', payload: { query: 'subscription { eventAdded { id message } }' } })
		);
	}
});
subscription.on('close', closed('subscription'));
subscription.on('error', (e) => (seen.subscription.error = String(e.message)));
timers.push(setInterval(() => subscription.readyState === 1 && subscription.send('{"type":"ping"}'), 5000));

const answer = await fetch(`http://127.0.0.1:${port}/graphql`, {
	method: 'POST',
	headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
	body: JSON.stringify({
		query: 'mutation($d: ID!) { startSession(input: {deviceId: $d, protocol: SSH, display: {widthPx: 800, heightPx: 600}}) { token } }',
		variables: { d: device }
	})
}).then((r) => r.json());
if (answer.errors) {
	seen.terminal.error = JSON.stringify(answer.errors);
} else {
	const terminal = new WebSocket(`ws://127.0.0.1:${port}/terminal?token=${answer.data.startSession.token}`, ['pelko-terminal']);
	terminal.on('open', () => terminal.send(JSON.stringify({ type: 'resize', cols: 80, rows: 24 })));
	terminal.on('message', (data, binary) => {
		if (binary) seen.terminal.bytes += data.length;
	});
	terminal.on('close', closed('terminal'));
	terminal.on('error', (e) => (seen.terminal.error = String(e.message)));
	timers.push(setInterval(() => terminal.readyState === 1 && terminal.send('{"type":"ping"}'), 5000));
	// Something for the shell to answer now and then.
	timers.push(setInterval(() => terminal.readyState === 1 && terminal.send(Buffer.from('date\n'), { binary: true }), 60000));
}

setTimeout(() => {
	timers.forEach(clearInterval);
	console.log(JSON.stringify(seen));
	process.exit(0);
}, Number(seconds) * 1000);
