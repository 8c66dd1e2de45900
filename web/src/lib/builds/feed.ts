// The update feed a builder proposes with its upload report: the version,
// notes, the time, and one entry per platform of the target pointing at the
// updater archive below the public release download base.

// The public download base of the release bucket, a deployment setting.
export const releaseDownloadBase: string =
	(import.meta.env?.VITE_PELKO_RELEASE_BASE as string | undefined) ?? 'https://releases.pelko.app';

export type BuildTarget = 'LINUX_X86_64' | 'DARWIN_UNIVERSAL';

const platforms: Record<BuildTarget, { folder: string; keys: string[] }> = {
	LINUX_X86_64: { folder: 'linux-x86_64', keys: ['linux-x86_64'] },
	DARWIN_UNIVERSAL: { folder: 'darwin-universal', keys: ['darwin-aarch64', 'darwin-x86_64'] }
};

// An ISO-8601 UTC instant without fractional seconds.
export const instant = (ms: number) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

// The feed's JSON text, or null for a target without platforms.
export function updateFeed(target: string, version: string, updater: string, nowMs: number, base = releaseDownloadBase): string | null {
	const p = platforms[target as BuildTarget];
	if (!p || p.keys.length === 0) return null;
	const url = `${base}/${p.folder}/${version}/${encodeURIComponent(updater)}`;
	const entries: Record<string, { url: string }> = {};
	for (const key of p.keys) entries[key] = { url };
	return JSON.stringify({ version, notes: `Pelko ${version}`, pub_date: instant(nowMs), platforms: entries });
}
