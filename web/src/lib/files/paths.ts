// Paths on the device and names on this computer.

export function parentPath(path: string): string {
	const trimmed = path.replace(/\/+$/, '');
	if (trimmed === '') return path.startsWith('/') ? '/' : '.';
	const last = trimmed.lastIndexOf('/');
	if (last < 0) return '.';
	if (last === 0) return '/';
	return trimmed.slice(0, last);
}

export const badName = 'The device cannot use that file name.';

const namedLeftOut = 3;

// The files of one drop beyond the first, which are not uploaded: a
// transfer takes one file. A long drop names its first few.
export function leftOutText(names: readonly string[]): string | null {
	if (names.length === 0) return null;
	const shown = names.slice(0, namedLeftOut);
	const more = names.length - shown.length;
	const parts = more > 0 ? [...shown, `${more} more`] : shown;
	const list = parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} and ${parts.at(-1)}`;
	return `One file at a time: ${list} ${names.length === 1 ? 'was' : 'were'} not uploaded.`;
}

export function childPath(path: string, name: string): string | null {
	if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\0')) return null;
	return path.endsWith('/') ? `${path}${name}` : `${path}/${name}`;
}

const utf8 = new TextEncoder();
const bytes = (s: string) => utf8.encode(s).length;

// The name a download is saved under.
export function saveName(entryName: string): string {
	const last = entryName.split(/[/\\]/).pop() ?? '';
	let name = last.replace(/[\p{Cc}\p{Cf}]/gu, '').replace(/^[. ]+|[. ]+$/g, '');
	if (name === '') return 'download';
	if (bytes(name) <= 255) return name;
	const ext = /\.[^.]{1,16}$/.exec(name)?.[0] ?? '';
	const points = [...name.slice(0, name.length - ext.length)];
	let stem = '';
	let used = bytes(ext);
	for (const p of points) {
		const b = bytes(p);
		if (used + b > 255) break;
		stem += p;
		used += b;
	}
	stem = stem.replace(/[. ]+$/, '');
	return stem === '' ? (ext.replace(/^\./, '') || 'download') : `${stem}${ext}`;
}

// Sizes in binary units: one decimal below 10 units, whole above.
export function sizeText(size: number | null | undefined): string {
	if (size === null || size === undefined || !Number.isFinite(size) || size < 0) return '—';
	const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
	let value = size;
	let unit = 0;
	while (value >= 1024 && unit < units.length - 1) {
		value /= 1024;
		unit++;
	}
	if (unit === 0) return `${size} B`;
	return value < 10 ? `${value.toFixed(1)} ${units[unit]}` : `${Math.round(value)} ${units[unit]}`;
}
