// The release builder's named commands as the worker calls them, with the
// shapes of their answers checked.
import { callCommand, type Bridge, type CommandResult } from '$lib/shell/capabilities';

export const builderCodes = [
	'busy',
	'commit',
	'version',
	'target',
	'platform',
	'not-on-main',
	'dirty',
	'tool-missing',
	'step-failed',
	'cancelled',
	'bundle',
	'upload',
	'caller'
] as const;

// The twelve tools of the release builder's tool check, with what the row
// shows for each.
export const toolDescriptions: Readonly<Record<string, string>> = {
	git: 'Git, the version-control program',
	npm: 'npm, the package runner',
	'cxx-toolchain': 'the C++ toolchain (make, CMake, Ninja, GCC)',
	ctest: 'CTest, the test runner',
	'link-toolchain': "the link agent's toolchain",
	postgres: 'PostgreSQL 15 (postgresql-15)',
	webkitgtk: "the desktop bundler's system packages (WebKitGTK)",
	'tree-tools': 'the tools that build the PostgreSQL tree (squashfs-tools, squashfuse)',
	'updater-public-key': "this app's updater public key",
	'signing-identity': 'the Developer ID signing identity',
	'aarch64-apple-darwin': "the compiler's Apple silicon target",
	'x86_64-apple-darwin': "the compiler's Intel macOS target"
};

export type Os = 'LINUX' | 'MACOS';
export type Arch = 'X86_64' | 'AARCH64';

export interface ToolCheck {
	os: Os;
	arch: Arch;
	missing: string[];
}

export interface ReleaseFile {
	name: string;
	sha256: string;
	size: number;
}

export interface ReleaseFiles {
	files: ReleaseFile[];
	updater: string;
}

export interface UploadAddress {
	name: string;
	url: string;
	headers: { name: string; value: string }[];
}

export interface BuildJob {
	id: string;
	target: 'LINUX_X86_64' | 'DARWIN_UNIVERSAL';
	version: string;
	commit: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function readToolCheck(value: unknown): ToolCheck | null {
	if (!isObject(value)) return null;
	const { os, arch, missing } = value;
	if (os !== 'LINUX' && os !== 'MACOS') return null;
	if (arch !== 'X86_64' && arch !== 'AARCH64') return null;
	if (!Array.isArray(missing) || !missing.every((t) => typeof t === 'string' && t in toolDescriptions)) return null;
	return { os, arch, missing: missing as string[] };
}

export function readReleaseFiles(value: unknown): ReleaseFiles | null {
	if (!isObject(value) || !Array.isArray(value.files) || value.files.length === 0) return null;
	if (typeof value.updater !== 'string' || value.updater === '') return null;
	const files: ReleaseFile[] = [];
	for (const f of value.files) {
		if (!isObject(f) || typeof f.name !== 'string' || f.name === '') return null;
		if (typeof f.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(f.sha256)) return null;
		if (typeof f.size !== 'number' || !Number.isInteger(f.size) || f.size <= 0) return null;
		files.push({ name: f.name, sha256: f.sha256, size: f.size });
	}
	return { files, updater: value.updater };
}

const call = <T>(bridge: Bridge | null, name: string, args: object) =>
	callCommand<T>(bridge, name, args, builderCodes as readonly string[]);

export async function toolsCheck(bridge: Bridge | null): Promise<CommandResult<ToolCheck>> {
	const r = await call<unknown>(bridge, 'builder_tools_check', {});
	if (!r.ok) return r;
	const check = readToolCheck(r.value);
	return check ? { ok: true, value: check } : { ok: false, error: { code: 'failed', message: 'the tool check answered in another shape' } };
}

export async function releaseFiles(bridge: Bridge | null, target: string, version: string): Promise<CommandResult<ReleaseFiles>> {
	const r = await call<unknown>(bridge, 'builder_release_files', { target, version });
	if (!r.ok) return r;
	const files = readReleaseFiles(r.value);
	return files ? { ok: true, value: files } : { ok: false, error: { code: 'bundle', message: 'the release files are not as the bundle left them' } };
}

export const checkout = (bridge: Bridge | null, commit: string) => call<null>(bridge, 'builder_checkout', { commit });
export const gatesRun = (bridge: Bridge | null, commit: string) => call<null>(bridge, 'builder_gates_run', { commit });
export const bundle = (bridge: Bridge | null, job: BuildJob) =>
	call<unknown>(bridge, 'builder_bundle', { job: { commit: job.commit, target: job.target, version: job.version } });
export const upload = (bridge: Bridge | null, job: BuildJob, address: UploadAddress) =>
	call<null>(bridge, 'builder_upload', { job: { target: job.target, version: job.version, upload: address } });
export const cancel = (bridge: Bridge | null) => call<null>(bridge, 'builder_cancel', {});

// Platform words: os + ", " + arch.
const osWords: Record<Os, string> = { LINUX: 'Linux', MACOS: 'macOS' };
const archWords: Record<Arch, string> = { X86_64: 'x86-64', AARCH64: 'Apple silicon (arm64)' };
export const platformText = (os: string, arch: string) =>
	`${osWords[os as Os] ?? os}, ${archWords[arch as Arch] ?? arch}`;

// The job's failure reason for a step's code.
export type StepLabel = 'The checkout' | 'The gates' | 'The bundle' | 'The upload';
const reasons: Readonly<Record<string, string>> = {
	'not-on-main': 'The commit is not on Pelko main.',
	dirty: 'Working tree not clean after checkout.',
	'tool-missing': 'A build tool is missing.',
	cancelled: 'Build cancelled on the builder.',
	bundle: 'The bundle is missing after the build.',
	upload: 'A file did not reach the release bucket.',
	'hub-refused': 'The hub refused the upload.',
	busy: 'Another build step was running.',
	commit: 'Builder refused: commit is not a hash.',
	version: 'Builder refused: version is not MAJOR.MINOR.PATCH.',
	target: 'Builder refused: unknown target.',
	platform: 'Builder refused: it cannot build this target.'
};

export function failureReason(code: string, label: StepLabel): string {
	if (code === 'step-failed') return `${label} failed. See the job log.`;
	return reasons[code] ?? `${label} could not run.`;
}
