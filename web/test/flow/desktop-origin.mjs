// A hub with a link serves the desktop application only: it answers pages
// of the desktop's origin, signed in with the desktop's login token. This
// loopback proxy in front of such a hub makes the flow's page that client,
// as the desktop's web view is: every request and WebSocket opening is
// passed on with its Origin header, where it has one, set to the desktop's,
// and with the login token.
import { createServer, request } from 'node:http';
import { connect } from 'node:net';

const desktopOrigin = 'http://tauri.localhost';

// Signs in as the desktop does: a login token for the operator.
export async function desktopToken(hub) {
	const answer = await fetch(`${hub.origin}/graphql`, {
		method: 'POST',
		headers: { 'content-type': 'application/json' },
		body: JSON.stringify({
			query: 'mutation Login($input: LoginInput!) { login(input: $input) { token } }',
			variables: { input: { username: 'alice', password: hub.password, totpCode: hub.code(30) } }
		})
	}).then((r) => r.json());
	const token = answer.data?.login?.token;
	if (typeof token !== 'string') throw new Error(`login: ${JSON.stringify(answer.errors)}`);
	return token;
}

// GraphQL from a script with that token: the data, or a throw naming the
// hub's first error.
export const graphqlWith = (hub, token) => async (query, variables = {}) => {
	const answer = await fetch(`${hub.origin}/graphql`, {
		method: 'POST',
		headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
		body: JSON.stringify({ query, variables })
	}).then((r) => r.json());
	if (answer.errors?.length) throw new Error(`${query.slice(0, 50)}: ${answer.errors[0].message}`);
	return answer.data;
};

// Without a token the page's own authorization passes, as the desktop's
// bearer token does.
export async function desktopProxy(hubPort, token = null) {
	const sockets = new Set();
	const server = createServer((incoming, outgoing) => {
		const headers = token === null ? { ...incoming.headers } : { ...incoming.headers, authorization: `Bearer ${token}` };
		if (headers.origin !== undefined) headers.origin = desktopOrigin;
		const upstream = request({ host: '127.0.0.1', port: hubPort, method: incoming.method, path: incoming.url, headers }, (answer) => {
			outgoing.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
			answer.pipe(outgoing);
		});
		upstream.on('error', () => outgoing.destroy());
		incoming.pipe(upstream);
	});
	server.on('connection', (socket) => {
		sockets.add(socket);
		socket.once('close', () => sockets.delete(socket));
	});
	server.on('upgrade', (incoming, socket, head) => {
		const upstream = connect(hubPort, '127.0.0.1');
		sockets.add(upstream);
		upstream.once('close', () => sockets.delete(upstream));
		const lines = [`${incoming.method} ${incoming.url} HTTP/1.1`];
		if (token !== null) lines.push(`Authorization: Bearer ${token}`);
		for (let i = 0; i < incoming.rawHeaders.length; i += 2) {
			const name = incoming.rawHeaders[i].toLowerCase();
			if (name === 'authorization' && token !== null) continue;
			lines.push(`${incoming.rawHeaders[i]}: ${name === 'origin' ? desktopOrigin : incoming.rawHeaders[i + 1]}`);
		}
		upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
		upstream.write(head);
		socket.pipe(upstream).pipe(socket);
		upstream.on('error', () => socket.destroy());
		socket.on('error', () => upstream.destroy());
	});
	await new Promise((resolve, reject) => {
		server.once('error', reject);
		server.listen(0, '127.0.0.1', resolve);
	});
	const { port } = server.address();
	return {
		port,
		origin: `http://127.0.0.1:${port}`,
		close() {
			for (const socket of sockets) socket.destroy();
			server.close();
		}
	};
}
