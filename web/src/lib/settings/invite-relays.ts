// Where an invite works: the relays its hub address names. The address is
// "tc" and the unpadded URL-safe Base64 of a CBOR map whose "r" holds the
// relay regions, each with its nodes "N" (host "h", IPv4 "4", IPv6 "6",
// relay port "d"). A device reaches the hub through one of them, so an
// invite whose relays are all on loopback serves only the hub's computer.

export interface InviteRelay {
	at: string; // host:port, an IPv6 address in brackets
	loopback: boolean;
}

const invitePrefix = 'pelko-invite.1.';
const addressStart = 'tc';
const defaultRelayPort = 443;
// Deeper than any address nests; a text that goes further is not one.
const deepest = 8;

type Item = number | boolean | string | Uint8Array | Item[] | Map<string, Item>;

function base64url(text: string): Uint8Array | null {
	if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
	const standard = text.replace(/-/g, '+').replace(/_/g, '/');
	const padded = standard + '='.repeat((4 - (standard.length % 4)) % 4);
	try {
		return Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
	} catch {
		return null;
	}
}

// The subset of CBOR that addresses use: unsigned numbers, byte and text
// strings, arrays, maps with text keys, true and false, of definite length.
function decode(bytes: Uint8Array): Item | null {
	let at = 0;
	const length = (info: number): number | null => {
		if (info < 24) return info;
		const size = info === 24 ? 1 : info === 25 ? 2 : info === 26 ? 4 : info === 27 ? 8 : 0;
		if (size === 0 || at + size > bytes.length) return null;
		let n = 0;
		for (let i = 0; i < size; i++) n = n * 256 + bytes[at + i]!;
		at += size;
		return Number.isSafeInteger(n) ? n : null;
	};
	const item = (depth: number): Item | null => {
		if (depth > deepest || at >= bytes.length) return null;
		const head = bytes[at++]!;
		const major = head >> 5;
		const info = head & 31;
		if (major === 7) return info === 21 ? true : info === 20 ? false : null;
		const n = length(info);
		if (n === null) return null;
		switch (major) {
			case 0:
				return n;
			case 2:
			case 3: {
				if (at + n > bytes.length) return null;
				const body = bytes.subarray(at, at + n);
				at += n;
				if (major === 2) return body;
				try {
					return new TextDecoder('utf-8', { fatal: true }).decode(body);
				} catch {
					return null;
				}
			}
			case 4: {
				const out: Item[] = [];
				for (let i = 0; i < n; i++) {
					const next = item(depth + 1);
					if (next === null) return null;
					out.push(next);
				}
				return out;
			}
			case 5: {
				const out = new Map<string, Item>();
				for (let i = 0; i < n; i++) {
					const key = item(depth + 1);
					if (typeof key !== 'string') return null;
					const value = item(depth + 1);
					if (value === null) return null;
					out.set(key, value);
				}
				return out;
			}
			default:
				return null;
		}
	};
	const root = item(0);
	return root !== null && at === bytes.length ? root : null;
}

// 127.x in dotted decimal, also as an IPv4-mapped IPv6 address; ::1 however
// it is written, which the URL parser tells by writing it the short way.
export function isLoopbackRelayHost(host: string): boolean {
	const lower = host.toLowerCase();
	if (lower === 'localhost' || lower.endsWith('.localhost')) return true;
	const ipv4 = lower.startsWith('::ffff:') ? lower.slice('::ffff:'.length) : lower;
	if (/^\d{1,3}(\.\d{1,3}){3}$/.test(ipv4)) return ipv4.split('.').every((p) => Number(p) <= 255) && ipv4.startsWith('127.');
	if (!/^[0-9a-f:]+$/.test(lower)) return false;
	try {
		return new URL(`http://[${lower}]`).hostname === '[::1]';
	} catch {
		return false;
	}
}

// The relays an invite's hub address names, in its order; null when the
// text is not an invite.
export function inviteRelays(invite: string): InviteRelay[] | null {
	const text = invite.trim();
	if (!text.startsWith(invitePrefix)) return null;
	const rest = text.slice(invitePrefix.length);
	const dot = rest.indexOf('.');
	if (dot < 0) return null;
	const code = base64url(rest.slice(0, dot));
	const address = rest.slice(dot + 1);
	if (code === null || code.length !== 16 || !address.startsWith(addressStart)) return null;
	const bytes = base64url(address.slice(addressStart.length));
	const root = bytes && decode(bytes);
	if (!(root instanceof Map)) return null;
	const regions = root.get('r') ?? [];
	if (!Array.isArray(regions)) return null;
	const relays: InviteRelay[] = [];
	for (const region of regions) {
		if (!(region instanceof Map)) return null;
		const nodes = region.get('N') ?? [];
		if (!Array.isArray(nodes)) return null;
		// A device tries the region's first node with an address, as it
		// reads the region, and no other.
		let tried: InviteRelay | null = null;
		for (const node of nodes) {
			if (!(node instanceof Map)) return null;
			const host = [node.get('h'), node.get('4'), node.get('6')].find((h): h is string => typeof h === 'string' && h !== '');
			if (host === undefined || tried !== null) continue;
			const given = node.get('d');
			const port = typeof given === 'number' && given > 0 && given <= 65535 ? given : defaultRelayPort;
			tried = { at: `${host.includes(':') ? `[${host}]` : host}:${port}`, loopback: isLoopbackRelayHost(host) };
		}
		if (tried !== null) relays.push(tried);
	}
	return relays;
}

// Whether the invite works on the hub's own computer alone.
export const servesThisComputerOnly = (relays: InviteRelay[] | null): relays is InviteRelay[] =>
	relays !== null && relays.length > 0 && relays.every((r) => r.loopback);
