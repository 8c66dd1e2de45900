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

function ipv4Loopback(host: string): boolean | null {
	const parts = host.split('.');
	if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
	return Number(parts[0]) === 127;
}

// ::1 however it is written, and an IPv4-mapped loopback address.
function ipv6Loopback(host: string): boolean | null {
	if (!host.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(host)) return null;
	const lower = host.toLowerCase();
	const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(lower);
	if (mapped) return ipv4Loopback(mapped[1]!);
	const halves = lower.split('::');
	if (halves.length > 2) return null;
	const groups = (s: string) => (s === '' ? [] : s.split(':'));
	const head = groups(halves[0]!);
	const tail = halves.length === 2 ? groups(halves[1]!) : [];
	const fill = halves.length === 2 ? 8 - head.length - tail.length : 0;
	if (fill < 0 || (halves.length === 1 && head.length !== 8)) return null;
	const all = [...head, ...Array(fill).fill('0'), ...tail];
	if (all.length !== 8 || !all.every((g) => /^[0-9a-f]{1,4}$/.test(g))) return null;
	return all.slice(0, 7).every((g) => parseInt(g, 16) === 0) && parseInt(all[7], 16) === 1;
}

export function isLoopbackHost(host: string): boolean {
	const lower = host.toLowerCase();
	if (lower === 'localhost' || lower.endsWith('.localhost')) return true;
	return ipv4Loopback(host) ?? ipv6Loopback(host) ?? false;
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
		for (const node of nodes) {
			if (!(node instanceof Map)) return null;
			const host = [node.get('h'), node.get('4'), node.get('6')].find((h): h is string => typeof h === 'string' && h !== '');
			if (host === undefined) continue;
			const given = node.get('d');
			const port = typeof given === 'number' && given > 0 && given <= 65535 ? given : defaultRelayPort;
			relays.push({ at: `${host.includes(':') ? `[${host}]` : host}:${port}`, loopback: isLoopbackHost(host) });
		}
	}
	return relays;
}

// Whether the invite works on the hub's own computer alone.
export const servesThisComputerOnly = (relays: InviteRelay[] | null): relays is InviteRelay[] =>
	relays !== null && relays.length > 0 && relays.every((r) => r.loopback);
