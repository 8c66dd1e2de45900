import { describe, expect, it } from 'vitest';
import {
	acceptedStatus,
	desktopUpdater,
	failureReason,
	failureTextOf,
	launcherCommand,
	openLogFolder,
	profileAdvice,
	repeatMs,
	statusHint,
	UpdateChecker,
	versionHint,
	canCheck,
	offersCheck,
	type CheckerStatus,
	type CheckerTimers,
	type Update,
	type UpdaterPort
} from './updates';

// Timers the test moves by hand.
function fakeTimers(start: number) {
	let now = start;
	const repeats = new Map<number, { every: number; due: number; fn: () => void }>();
	let next = 1;
	const timers: CheckerTimers = {
		now: () => now,
		every: (ms, fn) => {
			repeats.set(next, { every: ms, due: now + ms, fn });
			return next++;
		},
		cancel: (handle) => repeats.delete(handle as number)
	};
	const pass = (ms: number) => {
		now += ms;
		for (const r of repeats.values()) {
			while (r.due <= now) {
				r.due += r.every;
				r.fn();
			}
		}
	};
	return { timers, pass, running: () => repeats.size };
}

function port(answers: (() => Promise<Update | null>)[]): UpdaterPort & { checks: number } {
	const p = {
		checks: 0,
		check: () => answers[p.checks++]!(),
		restart: async () => {},
		version: async () => '1.4.2'
	};
	return p;
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const start = Date.parse('2026-03-01T08:00:00Z');
const at = (ms: number) => new Date(ms).toISOString().slice(11, 16);

describe('the update checker', () => {
	it('checks at once and every four hours, and stops once an update is installed', async () => {
		const { timers, pass, running } = fakeTimers(start);
		const lines: string[] = [];
		let installed = 0;
		const updater = port([async () => null, async () => ({ version: '1.5.0', install: async () => void installed++ })]);
		const checker = new UpdateChecker(updater, (l) => lines.push(l), timers);
		await checker.start();
		expect(checker.current.status).toEqual({ kind: 'idle' });
		expect(checker.current.nextCheck).toBe(start + repeatMs);
		expect(versionHint(checker.current)).toBe('Up to date');

		pass(repeatMs);
		await settle();
		expect(updater.checks).toBe(2);
		expect(installed).toBe(1);
		expect(checker.current).toMatchObject({ status: { kind: 'installed', version: '1.5.0' }, nextCheck: null });
		expect(running()).toBe(0);
		expect(versionHint(checker.current)).toBe('Pelko 1.5.0 is installed — restart to update');
		// Nothing checks again until the app restarts.
		await checker.check();
		pass(2 * repeatMs);
		expect(updater.checks).toBe(2);
		expect(lines).toEqual([]);
		await checker.readVersion();
		expect(checker.current.version).toBe('1.4.2');
	});

	it('says why a check failed, logs it, and names the next check', async () => {
		const { timers } = fakeTimers(start);
		const lines: string[] = [];
		const updater = port([
			async () => {
				throw new Error('the platform `linux-x86_64` was not found in the response `platforms` object');
			},
			async () => ({
				version: '1.5.0',
				install: async () => {
					throw new Error('signature verification failed: the update is signed for another key');
				}
			}),
			async () => {
				throw new Error('network timeout');
			}
		]);
		const checker = new UpdateChecker(updater, (l) => lines.push(l), timers);
		await checker.start();
		expect(checker.current.status).toEqual({ kind: 'failed', reason: 'no-feed' });
		expect(versionHint(checker.current, at)).toBe(`No update published for this computer yet. Next check at ${at(start + repeatMs)}.`);
		await checker.check();
		expect(versionHint(checker.current, at)).toBe(`Update refused: its signature did not verify. Current version kept. Next check at ${at(start + repeatMs)}.`);
		await checker.check();
		expect(versionHint(checker.current, at)).toBe(`Last update failed. Next check at ${at(start + repeatMs)}.`);
		checker.stop();
		expect(versionHint(checker.current, at)).toBe('Last update failed.');
		expect(lines).toEqual(['Update feed has no release for this computer.', 'Update signature refused.', 'Update check failed.']);
	});

	it('sorts the updater messages into reasons', () => {
		const cases: [string, string][] = [
			['the signature of the update could not be verified', 'signature'],
			['update signed for a key not trusted', 'signature'],
			['Could not fetch a valid release JSON from the remote', 'no-feed'],
			['the platform `linux-x86_64` was not found in the response `platforms` object', 'no-feed'],
			['none of the fallback platforms `linux-x86_64-appimage` were found', 'no-feed'],
			['connection refused', 'other']
		];
		for (const [message, reason] of cases) expect(failureReason(new Error(message))).toBe(reason);
		expect(failureReason('plain signature text')).toBe('signature');
	});

	it('reads the other states as their hints', () => {
		const s = (status: never) => versionHint({ status, nextCheck: null, version: null });
		expect(s({ kind: 'unchecked' } as never)).toBe('Not checked yet');
		expect(s({ kind: 'checking' } as never)).toBe('Checking…');
		expect(s({ kind: 'downloading', version: '2.0.0' } as never)).toBe('Downloading Pelko 2.0.0…');
	});
});

describe("the desktop's updater", () => {
	// A shell whose updater answers in turn with the given results;
	// { refused } is a refusal with the shell's text.
	function shell(answers: Record<string, unknown[]>) {
		const calls: [string, object][] = [];
		const bridge = {
			invoke: async (name: string, args: object) => {
				calls.push([name, args]);
				const next = answers[name]?.shift() as { refused?: string } | null | undefined;
				if (typeof next?.refused === 'string') throw next.refused;
				return next;
			}
		};
		return { bridge, calls };
	}

	it('installs the version its check found, then restarts', async () => {
		const { bridge, calls } = shell({
			'plugin:updater|check': [null, { version: '1.5.0', currentVersion: '1.4.2' }],
			'plugin:updater|download_and_install': [null],
			'plugin:process|restart': [null],
			'plugin:app|version': ['1.4.2']
		});
		const { timers } = fakeTimers(start);
		const checker = new UpdateChecker(desktopUpdater(bridge), () => {}, timers);
		await checker.start();
		expect(checker.current.status).toEqual({ kind: 'idle' });
		await checker.check();
		expect(checker.current.status).toEqual({ kind: 'installed', version: '1.5.0' });
		await checker.readVersion();
		expect(checker.current.version).toBe('1.4.2');
		expect(await checker.restart()).toBe(true);
		expect(calls).toEqual([
			['plugin:updater|check', {}],
			['plugin:updater|check', {}],
			['plugin:updater|download_and_install', { version: '1.5.0' }],
			['plugin:app|version', {}],
			['plugin:process|restart', {}]
		]);
	});

	it("reads the reason from the shell's refusals", async () => {
		const refusals: [string, string, string, string][] = [
			['check', 'the platform linux-x86_64 was not found in the response platforms object', 'no-feed', 'Update feed has no release for this computer.'],
			['check', 'Could not fetch a valid release JSON from the remote', 'no-feed', 'Update feed has no release for this computer.'],
			['check', 'The configured updater endpoint must use a secure protocol like `https`.', 'other', 'Update check failed.'],
			['install', "the update's signature did not verify with this app's updater key", 'signature', 'Update signature refused.'],
			[
				'install',
				'The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.',
				'signature',
				'Update signature refused.'
			],
			['install', "the update signature was signed for another file than this computer's AppImage", 'signature', 'Update signature refused.'],
			['install', 'the update could not be downloaded', 'other', 'Update install failed.']
		];
		for (const [step, text, reason, line] of refusals) {
			const { bridge } = shell({
				'plugin:updater|check': [step === 'check' ? { refused: text } : { version: '1.5.0' }],
				'plugin:updater|download_and_install': [{ refused: text }]
			});
			const lines: string[] = [];
			const checker = new UpdateChecker(desktopUpdater(bridge), (l) => lines.push(l), fakeTimers(start).timers);
			await checker.check();
			expect(checker.current.status, text).toEqual({ kind: 'failed', reason });
			expect(lines, text).toEqual([line]);
		}
		const { bridge } = shell({ 'plugin:process|restart': [{ refused: "the app's program cannot be started again" }] });
		expect(await new UpdateChecker(desktopUpdater(bridge), () => {}).restart()).toBe(false);
	});

	it('says a copy outside its AppImage updates only from it, and checks no more', async () => {
		const { bridge, calls } = shell({
			'plugin:updater|check': [{ refused: 'Pelko is not running from its AppImage, so there is no file to update' }]
		});
		const { timers, pass, running } = fakeTimers(start);
		const lines: string[] = [];
		const checker = new UpdateChecker(desktopUpdater(bridge), (l) => lines.push(l), timers);
		await checker.start();
		expect(checker.current).toMatchObject({ status: { kind: 'unavailable' }, nextCheck: null });
		expect(versionHint(checker.current, at)).toBe('This copy updates only when run from its AppImage.');
		expect(offersCheck(checker.current.status)).toBe(false);
		expect(canCheck(checker.current.status)).toBe(false);
		await checker.check();
		pass(2 * repeatMs);
		await settle();
		expect(running()).toBe(0);
		expect(calls).toEqual([['plugin:updater|check', {}]]);
		// Nothing failed: no warning in the process log.
		expect(lines).toEqual([]);
	});

	it('offers "Check for updates" only while nothing is under way', () => {
		const cases: [CheckerStatus, boolean][] = [
			[{ kind: 'unchecked' }, true],
			[{ kind: 'idle' }, true],
			[{ kind: 'failed', reason: 'other' }, true],
			[{ kind: 'checking' }, false],
			[{ kind: 'downloading', version: '1.5.0' }, false],
			[{ kind: 'installed', version: '1.5.0' }, false],
			[{ kind: 'unavailable' }, false]
		];
		for (const [status, enabled] of cases) expect(canCheck(status), status.kind).toBe(enabled);
		for (const [status] of cases) expect(offersCheck(status), status.kind).toBe(status.kind !== 'unavailable');
	});
});

describe('the command line tool', () => {
	it('accepts the four status shapes and words each as a hint', () => {
		const cases: [unknown, string][] = [
			[null, 'Checking…'],
			[{ state: 'unavailable', reason: 'not-appimage' }, 'Pelko is not running from its AppImage, so there is nothing for a launcher to start.'],
			[{ state: 'unavailable', reason: 'something-new' }, 'The command line tool could not be changed.'],
			[{ state: 'installed', path: '/home/ana/.local/bin/pelko' }, 'Installed at /home/ana/.local/bin/pelko.'],
			[
				{ state: 'elsewhere', folder: '/usr/local/bin', path: '/usr/local/bin/pelko', pointsAt: '/opt/Old.AppImage' },
				'/usr/local/bin/pelko points at /opt/Old.AppImage, not this app. Install repoints it.'
			],
			[
				{ state: 'not-installed', folder: '/h/.local/bin', path: '/h/.local/bin/pelko', onPath: false, create: true, profileLine: 'export PATH="$HOME/.local/bin:$PATH"' },
				'Not installed. Install creates /h/.local/bin and puts pelko at /h/.local/bin/pelko.'
			],
			[{ state: 'not-installed', folder: '/h/bin', path: '/h/bin/pelko', onPath: true, create: false, profileLine: null }, 'Not installed. Install puts pelko at /h/bin/pelko.']
		];
		for (const [value, hint] of cases) expect(statusHint(value === null ? null : acceptedStatus(value))).toBe(hint);
		for (const bad of [{ state: 'installed' }, { state: 'not-installed', folder: 'f', path: 'p', onPath: 'no', create: false, profileLine: null }, { state: 'gone' }, 'installed']) {
			expect(acceptedStatus(bad)).toBeNull();
		}
		expect(profileAdvice(acceptedStatus(cases[5]![0]))).toEqual({
			text: '/h/.local/bin is not on the login shell PATH. If a new terminal does not find pelko, add this to your shell profile: ',
			line: 'export PATH="$HOME/.local/bin:$PATH"'
		});
		expect(profileAdvice(acceptedStatus(cases[6]![0]))).toBeNull();
	});

	it('tells what occupies the path', () => {
		const path = '/h/.local/bin/pelko';
		expect(failureTextOf({ code: 'occupied', occupant: 'link', linkTarget: '/usr/bin/true' }, path)).toBe(
			'Something Pelko did not make is already there. It was not replaced. There is a link at /h/.local/bin/pelko to /usr/bin/true. Move or delete it, then install.'
		);
		expect(failureTextOf({ code: 'occupied', occupant: 'other' }, path)).toBe(
			'Something Pelko did not make is already there. It was not replaced. There is a special file at /h/.local/bin/pelko. Move or delete it, then install.'
		);
		expect(failureTextOf({ code: 'occupied' }, path)).toBe('Something Pelko did not make is already there. It was not replaced.');
		expect(failureTextOf({ code: 'changed' }, path)).toBe('The proposed folder changed. Check the new path, then install.');
	});

	it('answers through the bridge, and unsupported without one', async () => {
		expect(await launcherCommand(null, 'command_line_read')).toEqual({ ok: false, failure: { code: 'unsupported' } });
		const refusing = {
			invoke: async () => {
				throw { code: 'occupied', message: 'something that the app did not make is already there', occupant: 'file' };
			}
		};
		expect(await launcherCommand(refusing, 'command_line_install', { folder: '/h' })).toEqual({ ok: false, failure: { code: 'occupied', occupant: 'file', linkTarget: undefined } });
		const odd = { invoke: async () => ({ state: 'installed' }) };
		expect(await launcherCommand(odd, 'command_line_read')).toEqual({ ok: false, failure: { code: 'failed' } });
		const shellText = {
			invoke: async () => {
				throw 'command command_line_read not found';
			}
		};
		expect(await launcherCommand(shellText, 'command_line_read')).toEqual({ ok: false, failure: { code: 'failed', occupant: undefined, linkTarget: undefined } });
	});

	it('opens the log folder or says why not', async () => {
		expect(await openLogFolder({ invoke: async () => null })).toBeNull();
		const fail = (code: string) => ({
			invoke: async () => {
				throw { code, message: 'x' };
			}
		});
		expect(await openLogFolder(fail('unavailable'))).toBe('Not available on this system.');
		expect(await openLogFolder(fail('failed'))).toBe('Could not open the log folder.');
		expect(await openLogFolder(null)).toBe('Could not open the log folder.');
		// The folder the shell names follows, to be opened by hand.
		const named = (folder: unknown) => ({
			invoke: async () => {
				throw { code: 'failed', message: 'the log folder did not open', folder };
			}
		});
		expect(await openLogFolder(named('/home/ada/.local/share/pelko/logs'))).toBe('Could not open the log folder. It is at /home/ada/.local/share/pelko/logs.');
		expect(await openLogFolder(named('logs'))).toBe('Could not open the log folder.');
		expect(await openLogFolder(named(7))).toBe('Could not open the log folder.');
	});
});
