// The address of a session relay: the hub's origin, the path the hub gave
// with the ticket, and the ticket as the one query parameter.

export type TunnelFailure = { code: 'bad-address' | 'not-opened'; message: string };
export type TunnelAddress = { ok: true; url: string } | { ok: false; error: TunnelFailure };

export const tunnelFailures = {
	'bad-address': 'The hub gave a tunnel address that Pelko does not accept.',
	'not-opened': 'The session tunnel could not be opened.'
} as const;

export const tunnelFailure = (code: TunnelFailure['code']): TunnelFailure => ({ code, message: tunnelFailures[code] });

const segment = /^[A-Za-z0-9._~-]+$/;

function loopback(hostname: string): boolean {
	if (hostname === 'localhost' || hostname === '[::1]') return true;
	const parts = hostname.split('.');
	return parts.length === 4 && parts[0] === '127' && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

export function validTunnelPath(path: string): boolean {
	if (!path.startsWith('/')) return false;
	const segments = path.slice(1).split('/');
	return segments.every((s) => segment.test(s) && s !== '.' && s !== '..');
}

export function tunnelAddress(origin: string, tunnelPath: string, token: string): TunnelAddress {
	const bad = { ok: false as const, error: tunnelFailure('bad-address') };
	if (!validTunnelPath(tunnelPath)) return bad;
	let url: URL;
	try {
		url = new URL(origin);
	} catch {
		return bad;
	}
	if (url.username !== '' || url.password !== '' || url.host === '') return bad;
	let scheme: string;
	if (url.protocol === 'https:') scheme = 'wss:';
	else if (url.protocol === 'http:' && loopback(url.hostname)) scheme = 'ws:';
	else return bad;
	return { ok: true, url: `${scheme}//${url.host}${tunnelPath}?token=${encodeURIComponent(token)}` };
}
