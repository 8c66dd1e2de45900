// The display the hub is told about when a session starts.

export interface DisplayInput {
	widthPx: number;
	heightPx: number;
	dpi: number;
	timezone: string;
}

const clamp = (n: number, low: number, high: number) => Math.min(high, Math.max(low, n));

export function displayInput(size: { width: number; height: number } | null, pixelRatio: number, timezone: string): DisplayInput {
	const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
	const sized = size !== null && size.width > 0 && size.height > 0 && Number.isFinite(size.width) && Number.isFinite(size.height);
	const width = sized ? size.width : 1024;
	const height = sized ? size.height : 768;
	return {
		widthPx: clamp(Math.round(width * ratio), 1, 8192),
		heightPx: clamp(Math.round(height * ratio), 1, 8192),
		dpi: clamp(Math.round(96 * ratio), 48, 480),
		timezone
	};
}

export function systemTimeZone(): string {
	try {
		return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
	} catch {
		return 'UTC';
	}
}
