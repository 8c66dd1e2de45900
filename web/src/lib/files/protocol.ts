// The file relay's messages: requests built and checked here before they
// go out, and the hub's messages read strictly.

export interface Entry {
	name: string;
	kind: 'file' | 'dir' | 'link';
	size: number | null;
	modifiedAt: string | null;
}

export type Request =
	| { type: 'list'; path: string }
	| { type: 'download'; path: string }
	| { type: 'upload'; path: string; size: number }
	| { type: 'cancel' }
	| { type: 'ping' };

export const maxPathBytes = 4096;
export const maxMessageBytes = 4096;
export const maxEntries = 10_000;

const utf8 = new TextEncoder();

function unpairedSurrogate(text: string): boolean {
	for (let i = 0; i < text.length; i++) {
		const c = text.charCodeAt(i);
		if (c >= 0xd800 && c <= 0xdbff) {
			const next = text.charCodeAt(i + 1);
			if (next >= 0xdc00 && next <= 0xdfff) i++;
			else return true;
		} else if (c >= 0xdc00 && c <= 0xdfff) return true;
	}
	return false;
}

export const usablePath = (path: string) =>
	path !== '' && !path.includes('\0') && !unpairedSurrogate(path) && utf8.encode(path).length <= maxPathBytes;

// The request's text with its keys in order, or null when it may not go out.
export function requestText(request: Request): string | null {
	let text: string;
	switch (request.type) {
		case 'list':
		case 'download':
			if (!usablePath(request.path)) return null;
			text = JSON.stringify({ type: request.type, path: request.path });
			break;
		case 'upload':
			if (!usablePath(request.path) || !Number.isSafeInteger(request.size) || request.size < 0) return null;
			text = JSON.stringify({ type: 'upload', path: request.path, size: request.size });
			break;
		default:
			text = JSON.stringify({ type: request.type });
	}
	return utf8.encode(text).length <= maxMessageBytes ? text : null;
}

export const refusals = ['DOWNLOAD_OFF', 'UPLOAD_OFF', 'NOT_FOUND', 'DENIED', 'EXISTS'] as const;
export type Refusal = (typeof refusals)[number];

export type HubMessage =
	| { type: 'ping' }
	| { type: 'done' }
	| { type: 'download'; size: number }
	| { type: 'refused'; reason: Refusal }
	| { type: 'entries'; path: string; entries: Entry[] };

const exactly = (o: object, keys: string[]) => {
	const own = Object.keys(o);
	return own.length === keys.length && keys.every((k) => own.includes(k));
};
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const sizeOk = (v: unknown) => v === null || (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0);

// RFC 3339 date and time with seconds, a fraction of 1 to 9 digits and Z
// or an offset.
const stamp = /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d{1,9})?(Z|[+-]([01]\d|2[0-3]):[0-5]\d)$/;

function entry(v: unknown): Entry | null {
	if (!isObject(v) || !exactly(v, ['name', 'kind', 'size', 'modifiedAt'])) return null;
	if (typeof v.name !== 'string') return null;
	if (v.kind !== 'file' && v.kind !== 'dir' && v.kind !== 'link') return null;
	if (!sizeOk(v.size)) return null;
	if (v.modifiedAt !== null && (typeof v.modifiedAt !== 'string' || !stamp.test(v.modifiedAt))) return null;
	return { name: v.name, kind: v.kind, size: v.size as number | null, modifiedAt: v.modifiedAt as string | null };
}

// A hub message, or null for anything this client does not understand.
export function readHubMessage(text: string): HubMessage | null {
	let v: unknown;
	try {
		v = JSON.parse(text);
	} catch {
		return null;
	}
	if (!isObject(v)) return null;
	switch (v.type) {
		case 'ping':
		case 'done':
			return exactly(v, ['type']) ? { type: v.type } : null;
		case 'download':
			return exactly(v, ['type', 'size']) && typeof v.size === 'number' && Number.isSafeInteger(v.size) && v.size >= 0
				? { type: 'download', size: v.size }
				: null;
		case 'refused':
			return exactly(v, ['type', 'reason']) && (refusals as readonly unknown[]).includes(v.reason)
				? { type: 'refused', reason: v.reason as Refusal }
				: null;
		case 'entries': {
			if (!exactly(v, ['type', 'path', 'entries']) || typeof v.path !== 'string' || v.path === '' || !Array.isArray(v.entries)) return null;
			if (v.entries.length > maxEntries) return null;
			const entries: Entry[] = [];
			for (const item of v.entries) {
				const e = entry(item);
				if (!e) return null;
				entries.push(e);
			}
			return { type: 'entries', path: v.path, entries };
		}
		default:
			return null;
	}
}
