// The desktop application's bundler, run by the release builder in the
// desktop folder:
//
//   bundler build --no-bundle --config JSON
//   bundler bundle --bundles appimage --no-sign --config JSON
//
// `build` makes the release build of pelko-desktop (make release) with the
// configuration's version, and with the updater public key and release host
// the release builder gives (PELKO_UPDATER_PUBLIC_KEY, PELKO_RELEASE_HOST). `bundle` lays out the AppDir: pelko-desktop and
// the carried programs (bundle.externalBin, staged in binaries/ with the
// target's suffix) in usr/bin, the resources (bundle.resources) below
// usr/lib/Pelko, an AppRun, the desktop entry and the icon; then packs it
// with mksquashfs behind the project's AppImage runtime
// (tools/appimage/runtime.c) into target/release/bundle/appimage/
// <productName>_<version>_amd64.AppImage. The configuration given with
// --config is merged over bundler.json.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const project = path.dirname(here);
const root = path.dirname(project);
const target = process.env.PELKO_TARGET_DIR || path.join(root, 'target');
const linuxTarget = 'x86_64-unknown-linux-gnu';

function fail(message) {
	console.error(`bundler: ${message}`);
	process.exit(1);
}

function run(program, args, options = {}) {
	console.log(`bundler: ${program} ${args.join(' ')}`);
	const r = spawnSync(program, args, { stdio: 'inherit', ...options });
	if (r.error) fail(`${program} did not start: ${r.error.message}`);
	if (r.status !== 0) fail(`${program} failed with exit status ${r.status ?? r.signal}`);
}

function merged(base, over) {
	if (typeof base !== 'object' || base === null || Array.isArray(base)) return over;
	if (typeof over !== 'object' || over === null || Array.isArray(over)) return over;
	const out = { ...base };
	for (const [k, v] of Object.entries(over)) out[k] = k in base ? merged(base[k], v) : v;
	return out;
}

export function parseArguments(argv) {
	const [command, ...rest] = argv;
	const flags = { command, noBundle: false, noSign: false, bundles: null, config: null };
	for (let i = 0; i < rest.length; i++) {
		const a = rest[i];
		if (a === '--no-bundle') flags.noBundle = true;
		else if (a === '--no-sign') flags.noSign = true;
		else if (a === '--bundles') flags.bundles = rest[++i];
		else if (a === '--config') flags.config = rest[++i];
		else fail(`unknown argument ${a}`);
	}
	if (command !== 'build' && command !== 'bundle') fail('the command is build or bundle');
	if (flags.config === null || flags.config === undefined) fail('--config is required');
	let config;
	try {
		config = JSON.parse(flags.config);
	} catch {
		fail('--config is not JSON');
	}
	if (!/^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})$/.test(config.version ?? ''))
		fail('the configuration has no version MAJOR.MINOR.PATCH');
	return { ...flags, config };
}

function settings(config) {
	const file = JSON.parse(fs.readFileSync(path.join(project, 'bundler.json'), 'utf8'));
	return merged(file, config);
}

function build(flags) {
	if (!flags.noBundle) fail('build bundles nothing itself: give --no-bundle');
	run('make', ['release', 'RELEASE_PROGRAMS=pelko-desktop:pelko-desktop'], {
		cwd: root,
		env: { ...process.env, PELKO_VERSION: flags.config.version, PELKO_TARGET_DIR: target }
	});
}

function copyTree(from, to) {
	fs.cpSync(from, to, { recursive: true, dereference: false, verbatimSymlinks: true });
}

function runtime(folder) {
	const out = path.join(folder, 'appimage-runtime');
	const pkg = spawnSync('pkg-config', ['--cflags', 'squashfuse_ll'], { encoding: 'utf8' });
	if (pkg.status !== 0) fail('squashfuse_ll is not installed (libsquashfuse-dev)');
	run('cc', [
		'-O2',
		'-static',
		'-o',
		out,
		path.join(root, 'tools/appimage/runtime.c'),
		...pkg.stdout.trim().split(/\s+/).filter(Boolean),
		'-lsquashfuse_ll',
		'-lsquashfuse',
		'-lfuse3',
		'-lz',
		'-llzma',
		'-llzo2',
		'-llz4',
		'-lzstd',
		'-lpthread',
		'-ldl'
	]);
	return out;
}

function bundle(flags) {
	if (flags.bundles !== 'appimage') fail('only the appimage bundle is built here');
	if (!flags.noSign) fail('Linux bundles are not signed here: give --no-sign');
	const s = settings(flags.config);
	const product = s.productName;
	if (typeof product !== 'string' || product === '' || product.includes('/'))
		fail('bundler.json names no productName');
	const version = s.version;
	const out = path.join(target, 'release/bundle/appimage');
	const appdir = path.join(out, `${product}.AppDir`);
	fs.rmSync(appdir, { recursive: true, force: true });
	const bin = path.join(appdir, 'usr/bin');
	fs.mkdirSync(bin, { recursive: true });

	const desktopProgram = path.join(target, 'release/pelko-desktop');
	if (!fs.existsSync(desktopProgram)) fail(`${desktopProgram} is missing: run build first`);
	fs.copyFileSync(desktopProgram, path.join(bin, 'pelko-desktop'));
	fs.chmodSync(path.join(bin, 'pelko-desktop'), 0o755);
	for (const entry of s.bundle?.externalBin ?? []) {
		const staged = path.join(project, `${entry}-${linuxTarget}`);
		if (!fs.existsSync(staged)) fail(`${staged} is not staged`);
		const dest = path.join(bin, path.basename(entry));
		fs.copyFileSync(staged, dest);
		fs.chmodSync(dest, 0o755);
	}
	for (const [name, from] of Object.entries(s.bundle?.resources ?? {})) {
		const source = path.join(project, from);
		if (!fs.existsSync(source)) fail(`the resource ${from} is missing`);
		copyTree(source, path.join(appdir, 'usr/lib/Pelko', name));
	}
	fs.writeFileSync(
		path.join(appdir, 'AppRun'),
		'#!/bin/sh\n' +
			'# Starts the desktop application from wherever the AppImage has its AppDir.\n' +
			'here=$(dirname "$(readlink -f "$0")")\n' +
			'exec "$here/usr/bin/pelko-desktop" "$@"\n',
		{ mode: 0o755 }
	);
	fs.writeFileSync(
		path.join(appdir, 'pelko.desktop'),
		'[Desktop Entry]\nType=Application\nName=Pelko\nExec=pelko-desktop\nIcon=pelko\n' +
			`Categories=${s.bundle?.category ?? 'Network'};\nX-AppImage-Version=${version}\n`
	);
	if (s.bundle?.icon) {
		const icon = path.resolve(project, s.bundle.icon);
		if (!fs.existsSync(icon)) fail(`the icon ${s.bundle.icon} is missing`);
		fs.copyFileSync(icon, path.join(appdir, 'pelko.png'));
	}

	const head = runtime(path.join(target, 'release'));
	const image = path.join(out, `${product}.squashfs`);
	fs.rmSync(image, { force: true });
	run('mksquashfs', [appdir, image, '-root-owned', '-noappend', '-comp', 'zstd', '-quiet', '-no-progress']);
	const file = path.join(out, `${product}_${version}_amd64.AppImage`);
	const fd = fs.openSync(file, 'w', 0o755);
	fs.writeSync(fd, fs.readFileSync(head));
	fs.writeSync(fd, fs.readFileSync(image));
	fs.fsyncSync(fd);
	fs.closeSync(fd);
	fs.chmodSync(file, 0o755);
	fs.rmSync(image, { force: true });
	console.log(`bundler: ${file}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const flags = parseArguments(process.argv.slice(2));
	if (flags.command === 'build') build(flags);
	else bundle(flags);
}
