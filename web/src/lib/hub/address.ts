// Which hub the front end talks to: the typed hub address, and the page's
// own origin when the hub serves the front end to a browser.

export interface HubAddress {
	readonly origin: string;
	readonly http: string; // the origin and "/graphql"
	readonly socket: string; // ws:// or wss://, the host and "/graphql"
}

export type AddressProblem = 'not-a-url' | 'not-https' | 'has-credentials' | 'has-path' | 'bad-port' | 'no-port' | 'listen-address';
export type AddressParse = { ok: true; address: HubAddress } | { ok: false; problem: AddressProblem; message: string };

export const addressMessages: Record<'not-a-url' | 'not-https' | 'has-credentials' | 'has-path', string> = {
	'not-a-url': 'Type a host name, for example hub.example.com.',
	'not-https': 'The hub address must use https. Only this computer may use http.',
	'has-credentials': 'Remove the user name and password from the hub address.',
	'has-path': 'Type only the host name and port, no path.'
};

const problem = (p: keyof typeof addressMessages): AddressParse => ({ ok: false, problem: p, message: addressMessages[p] });
// The port a hub on this computer is shown with when the typed text has
// none, unless the desktop knows the port of the user's own hub.
const defaultExamplePort = '8443';

// The hub of this computer is reached at its own address only, which the
// listener check can tell apart; that check knows a listener by its port.
const useOwnAddress = (port: string): string => `Use the hub's own address http://127.0.0.1:${port}.`;

// Another name of this computer over http (localhost, [::1], 127.x): the
// refusal names the hub's own address instead of asking for https.
function ownAddressProblem(port: string): AddressParse {
	return { ok: false, problem: 'not-https', message: useOwnAddress(port) };
}

function noPortProblem(examplePort: string): AddressParse {
	return { ok: false, problem: 'no-port', message: `Add the hub's port, for example http://127.0.0.1:${examplePort}.` };
}

// The address every interface listens on is no address to reach a hub at.
// Where the desktop knows the user's own hub, that hub is the one to name:
// the port typed beside 0.0.0.0 is where some hub listens, often none here.
function listenAddressProblem(url: URL, typedScheme: boolean, ownPort: string | undefined): AddressParse {
	const port = ownPort ?? (url.port || defaultExamplePort);
	const reach = url.protocol === 'http:' || !typedScheme ? useOwnAddress(port) : addressMessages['not-a-url'];
	return { ok: false, problem: 'listen-address', message: `${url.hostname} is where a hub listens, not an address to reach it at. ${reach}` };
}

// A port the URL parser refuses (above 65535) or that none may use (0):
// the text is an address all the same, with the wrong number.
function badPortProblem(text: string, examplePort: string): AddressParse | null {
	const match = /^([a-z][a-z0-9+.-]*:\/\/)?([^/?#@]*@)?(\[[^\]]*\]|[^/?#:@[\]]+):(\d+)(?=[/?#]|$)/i.exec(text);
	if (!match || (Number(match[4]) >= 1 && Number(match[4]) <= 65535)) return null;
	let scheme = match[1] ?? '';
	let host = match[3]!.toLowerCase();
	// The user's own hub is an example for this computer only. Without a
	// scheme an address is read as https, and a hub on this computer
	// answers plain HTTP at its own address: the example says so.
	const loopback = isLoopbackHost(host);
	const port = loopback ? examplePort : defaultExamplePort;
	if (loopback && scheme === '') {
		scheme = 'http://';
		host = '127.0.0.1';
	}
	return { ok: false, problem: 'bad-port', message: `Use a port from 1 to 65535, for example ${scheme}${host}:${port}.` };
}

function fromUrl(url: URL): HubAddress {
	const plain = url.protocol === 'http:';
	return {
		origin: url.origin,
		http: `${url.origin}/graphql`,
		socket: `${plain ? 'ws' : 'wss'}://${url.host}/graphql`
	};
}

// `ownPort` is the port of the user's own hub where the desktop knows it,
// which the refusals' examples name; else they name 8443.
export function parseHubAddress(input: string, ownPort?: string): AddressParse {
	const examplePort = ownPort ?? defaultExamplePort;
	const trimmed = input.trim();
	if (trimmed === '') return problem('not-a-url');
	const typedScheme = trimmed.includes('://');
	const text = typedScheme ? trimmed : `https://${trimmed}`;
	const portProblem = badPortProblem(trimmed, examplePort);
	if (portProblem) return portProblem;
	let url: URL;
	try {
		url = new URL(text);
	} catch {
		return problem('not-a-url');
	}
	if (url.host === '') return problem('not-a-url');
	if (url.hostname === '0.0.0.0' || url.hostname === '[::]') return listenAddressProblem(url, typedScheme, ownPort);
	const http = url.protocol === 'http:';
	const loopback = isLoopbackHost(url.hostname);
	// A hub of this computer over http, or typed without scheme, serves plain
	// http on a port of its own: without the port the address reaches nothing
	// (the https read of it least of all), so a port is always named.
	if (url.port === '' && loopback && (http || !typedScheme)) return noPortProblem(examplePort);
	if (url.protocol !== 'https:' && !(http && url.hostname === '127.0.0.1')) return http && loopback ? ownAddressProblem(url.port) : problem('not-https');
	if (url.username !== '' || url.password !== '') return problem('has-credentials');
	// An empty "?" or "#" leaves no trace in the parsed URL, so the text is read too.
	const afterAuthority = text.slice(text.indexOf('://') + 3);
	if (url.pathname !== '/' || url.search !== '' || url.hash !== '' || /[?#]/.test(afterAuthority)) {
		return problem('has-path');
	}
	return { ok: true, address: fromUrl(url) };
}

const loopbackNames = new Set(['localhost', '127.0.0.1', '[::1]']);

// A hub on this computer's own loopback: when it does not answer, it is not
// running, and no VPN is in the way.
export function isLoopbackHost(hostname: string): boolean {
	return hostname === 'localhost' || hostname === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

export function isLoopbackOrigin(origin: string): boolean {
	try {
		return isLoopbackHost(new URL(origin).hostname);
	} catch {
		return false;
	}
}

// The origin a browser loaded the front end from, when the hub serves it.
export function parsePageOrigin(origin: string): HubAddress | null {
	let url: URL;
	try {
		url = new URL(origin);
	} catch {
		return null;
	}
	if (url.protocol === 'https:') {
		const parsed = parseHubAddress(url.origin);
		return parsed.ok ? parsed.address : null;
	}
	if (url.protocol === 'http:' && loopbackNames.has(url.hostname)) return fromUrl(url);
	return null;
}

export const defaultHubAddress: HubAddress = fromUrl(new URL('https://hub.pelko.app'));
