import { describe, expect, it } from 'vitest';
import { ok, failed, type Data, type Result } from '$lib/hub/errors';
import type { Bridge } from '$lib/shell/capabilities';
import { failureReason, readReleaseFiles, readToolCheck, type BuildJob, type ReleaseFile, type UploadAddress } from './commands';
import { updateFeed } from './feed';
import { LogQueue, droppedLine, type Report } from './log-queue';
import { drawnText, shownText } from './hidden-text';
import { redactCommandOptions } from './command-options';
import { freshState, redacted, redactLine } from './redaction';
import cloudKeys from '../../../../hub/test/fleet/builds/cloud_keys.json';
import redactionCases from '../../../../hub/test/fleet/builds/redaction_cases.json';
import speltKeys from '../../../../hub/test/fleet/builds/spelt_keys.json';
import mixedLines from '../../../../hub/test/fleet/builds/mixed_lines.json';
import { missingItems, missingTools, platformLine, statusLine, switchable } from './row';
import { BuilderStore, fallbackName, idKey, problems } from './store';
import { BuilderWorker, flushMs, unreachableLimit, type HubPort, type WorkerStatus } from './worker';

const token = 'bldr_0123456789abcdefghijklmnopqrstuvwxyzABCD';
const operatorToken = 'op-token-9876543210';

describe('the job log queue', () => {
	it('sends the newest 20,000 of 25,000 lines after the count of the dropped ones', async () => {
		const queue = new LogQueue();
		for (let i = 1; i <= 25_000; i++) queue.push(`line ${i}`);
		const reports: Report[] = [];
		const outcome = await queue.flush(async (r) => {
			reports.push(r);
			return 'sent';
		}, 'BUILDING');
		expect(outcome).toBe('sent');
		const lines = reports.flatMap((r) => r.lines);
		expect(lines[0]).toBe(droppedLine(5000));
		expect(lines.slice(1)).toEqual(Array.from({ length: 20_000 }, (_, i) => `line ${5001 + i}`));
		expect(reports.every((r) => r.lines.length <= 1000)).toBe(true);
		expect(reports.slice(0, -1).every((r) => r.state === null)).toBe(true);
		expect(reports.at(-1)!.state).toBe('BUILDING');
		expect(queue.size).toBe(0);
		expect(queue.droppedCount).toBe(0);
	});

	it('keeps what a failed send did not deliver, and ends the final batch where the queue stood', async () => {
		const queue = new LogQueue();
		queue.push('a');
		queue.push('b');
		expect(await queue.flush(async () => 'unreachable')).toBe('unreachable');
		expect(queue.size).toBe(2);
		const reports: Report[] = [];
		await queue.flush(async (r) => {
			reports.push(r);
			queue.push('late');
			return 'sent';
		}, 'FAILED', 'why');
		expect(reports).toEqual([{ lines: ['a', 'b'], state: 'FAILED', failureReason: 'why' }]);
		expect(queue.size).toBe(1);
		const empty: Report[] = [];
		await new LogQueue().flush(async (r) => (empty.push(r), 'sent'), 'UPLOADING');
		expect(empty).toEqual([{ lines: [], state: 'UPLOADING', failureReason: null }]);
	});
});

describe('redaction', () => {
	const cases: [string, string, string][] = [
		['a token', `token is ${token} here`, 'token is [redacted] here'],
		['the operator token twice', `${operatorToken}:${operatorToken}`, '[redacted]:[redacted]'],
		['a token cut by the line limit', `x=${token.slice(0, 20)} [line cut]`, 'x=[redacted] [line cut]'],
		['a signed address', 'PUT https://b.example/k?X-Amz-Signature=ab12&x=1 done', 'PUT [redacted] done'],
		['a plain address', 'see https://example.org/docs?page=2', 'see https://example.org/docs?page=2'],
		['a minisign comment', 'sig dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ== end', 'sig [redacted] end'],
		['a minisign secret key', 'RWRTY0IyAAAAAAAAAAAAAAAAAAAAAAA=', '[redacted]'],
		['a signing key variable', 'TAURI_SIGNING_PRIVATE_KEY_PASSWORD=hunter2 next', 'TAURI_SIGNING_PRIVATE_KEY_PASSWORD=[redacted] next'],
		['a short secret is no secret', 'abc', 'abc'],
		['a cloud key pair', 'AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', '[redacted] [redacted]'],
		['a session key id', 'session ASIAY34FZKBOKMUTVV7A in use', 'session [redacted] in use'],
		['a key id in a path', 's3://b/AKIAIOSFODNN7EXAMPLE/x', 's3://b/[redacted]/x'],
		['a secret key in brackets', 'creds (wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY).', 'creds ([redacted]).'],
		['a secret key in a path', 'creds/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', 'creds/[redacted]'],
		['a secret key in an address', 's3://bucket/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY/x', 's3://bucket/[redacted]/x'],
		['a secret key before padding', 'v=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY=', 'v=[redacted]='],
		['a key id after a word', 'keyAKIAIOSFODNN7EXAMPLE', 'key[redacted]'],
		['a key id before a word', 'id=AKIAIOSFODNN7EXAMPLEkey', 'id=[redacted]key'],
		['a key id inside a secret key', 'creds wJalrXUt/AKIAIOSFODNN7EXAMPLE/bPxRfiCYEX done', 'creds [redacted] done'],
		['a key id one longer', 'AKIAIOSFODNN7EXAMPLEX', 'AKIAIOSFODNN7EXAMPLEX'],
		['a key id with a small letter', 'AKIAiOSFODNN7EXAMPLE', 'AKIAiOSFODNN7EXAMPLE'],
		['a secret key three longer', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYxyz', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYxyz'],
		['a commit', 'commit 9fceb02d0ae598e95dc970b74767f19372d61af8', 'commit 9fceb02d0ae598e95dc970b74767f19372d61af8'],
		['an upper-case digest', 'sha1 DA39A3EE5E6B4B0D3255BFEF95601890AFD80709', 'sha1 DA39A3EE5E6B4B0D3255BFEF95601890AFD80709'],
		['a padded digest', 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=', 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='],
		['a path of 40 characters', 'src/fleet/builds/publishing/transfer/abc', 'src/fleet/builds/publishing/transfer/abc'],
		['a padded digest with a slash', 'sha256-47/EQpj8HBSaTImW+5JCeuQeRkm5NMpJWZG3hSuFUab=', 'sha256-47/EQpj8HBSaTImW+5JCeuQeRkm5NMpJWZG3hSuFUab='],
		['a commit in a path', 'checkout 9fceb02d0ae598e95dc970b74767f19372d61af8/src', 'checkout 9fceb02d0ae598e95dc970b74767f19372d61af8/src']
	];
	it.each(cases)('%s', (_name, line, expected) => {
		expect(redactLine(line, [token, operatorToken, 'abc'], freshState())).toBe(expected);
	});

	// A block's BEGIN line as a terminal shows it: also where colours or an
	// invisible character split its marks.
	it.each([
		['plain', '-----BEGIN OPENSSH PRIVATE KEY-----'],
		['coloured', '\u001b[1;31m-----BEGIN OPENSSH \u001b[0mPRIVATE KEY-----'],
		['split by a zero-width space', '-----BEGIN OPENSSH PRIV\u200bATE KEY-----'],
		['split by a Mongolian variation selector', '-----BEGIN OPENSSH PRIV\u180bATE KEY-----']
	])('blanks every line of a private key block whose BEGIN line is %s', (_name, begin) => {
		const state = freshState();
		const lines = ['before', begin, 'b3BlbnNzaC1rZXk=', '-----END OPENSSH PRIVATE KEY-----', 'after'];
		expect(lines.map((l) => redactLine(l, [], state))).toEqual(['before', '[redacted]', '[redacted]', '[redacted]', 'after']);
	});
	it('blanks every line of an armored private key block', () => {
		const pgp = freshState();
		expect(['-----BEGIN PGP PRIVATE KEY BLOCK-----', 'x', '-----END PGP PRIVATE KEY BLOCK-----', 'y'].map((l) => redactLine(l, [], pgp))).toEqual([
			'[redacted]',
			'[redacted]',
			'[redacted]',
			'y'
		]);
	});
});

// The bytes the shared tables are made of: the top byte of each step of a
// xorshift32 generator (shifts 13, 17 and 5) started at the seed.
const tableBytes = (seed: number): (() => number) => {
	let x = seed >>> 0;
	return () => {
		x = (x ^ (x << 13)) >>> 0;
		x = (x ^ (x >>> 17)) >>> 0;
		x = (x ^ (x << 5)) >>> 0;
		return x >>> 24;
	};
};

// The hub's table of generated cloud keys and commits in the lines a build
// log prints them in: the front end masks the same ones.
describe('redaction of generated cloud keys', () => {
	const byte = tableBytes(cloudKeys.seed);
	const take = (n: number): Buffer => Buffer.from(Array.from({ length: n }, byte));
	const keys = Array.from({ length: cloudKeys.keys }, () => take(30).toString('base64'));
	const commits = Array.from({ length: cloudKeys.commits }, (_, i) => {
		const commit = take(20).toString('hex');
		return i % 2 === 1 ? commit.toUpperCase() : commit;
	});
	const isSign = (c: string): boolean => c === '/' || c === '+';
	const slashEnded = (key: string): boolean => key.startsWith('/') || key.endsWith('/');
	const separatorEnded = (key: string): boolean => slashEnded(key) || key.startsWith('+') || key.endsWith('+');
	const redact = (line: string): string => redactLine(line, [], freshState());
	// The key went under one marker, which may also cover a path segment
	// beside it that the key could not be told apart from.
	const masked = (line: string, key: string): boolean => {
		const [before = '', after = ''] = line.split('KEY');
		const out = redact(line.replace('KEY', key));
		const at = out.indexOf(redacted);
		return at >= 0 && before.startsWith(out.slice(0, at)) && after.endsWith(out.slice(at + redacted.length));
	};

	it('makes the keys the hub makes, some of them beginning or ending with a slash or a plus, some without a digit', () => {
		expect(keys[0]).toBe(cloudKeys.firstKey);
		expect(keys.filter(slashEnded).length).toBeGreaterThan(20);
		expect(keys.filter(separatorEnded).length - keys.filter(slashEnded).length).toBeGreaterThan(20);
		expect(keys.filter((key) => !/[0-9]/.test(key)).length).toBeGreaterThan(0);
	});
	it.each(cloudKeys.lines as { name: string; line: string; skipSignAt?: string }[])('$name: masks every key and no commit', ({ line, skipSignAt }) => {
		// Where a key's '/' or '+' may read as what stands beside it.
		const signAt = (key: string): boolean =>
			skipSignAt !== undefined &&
			((skipSignAt !== 'end' && isSign(key.charAt(0))) || (skipSignAt !== 'start' && isSign(key.slice(-1))));
		const leaks = keys.filter((key) => !signAt(key) && !masked(line, key));
		expect(leaks).toEqual([]);
		const changed = commits.filter((commit) => redact(line.replace('KEY', commit)) !== line.replace('KEY', commit));
		expect(changed).toEqual([]);
	});
});

// The FNV-1a hash (32 bits) of a text's UTF-8 bytes, from a given hash.
const fnv1a = (hash: number, text: string): number => {
	for (const b of new TextEncoder().encode(text)) hash = Math.imul(hash ^ b, 16777619) >>> 0;
	return hash;
};

// The hub's table of keys spelt much as names are, most of them with the
// slashes of a path: how often one is left unmasked, weighed back to keys
// of equally likely characters, stays at what the spelling score promises,
// and the lines kept are those the hub keeps.
describe('redaction of keys spelt as names are', () => {
	const byte = tableBytes(speltKeys.seed);
	const keys = Array.from({ length: speltKeys.keys }, () => {
		let text = '';
		let weight = 1;
		let weights = speltKeys.first;
		while (text.length < 40) {
			let pick = byte();
			let kind = 0;
			while (pick >= weights[kind]!) pick -= weights[kind++]!;
			const chars = speltKeys.kinds[kind]!;
			text += chars.charAt(byte() % chars.length);
			weight *= chars.length / 64 / (weights[kind]! / 256);
			weights = speltKeys.after[kind]!;
		}
		return { text, weight };
	});
	// The key went under one marker, which may also cover a path segment
	// beside it that the key could not be told apart from.
	const maskedIn = (out: string, line: string): boolean => {
		const [before = '', after = ''] = line.split('KEY');
		const at = out.indexOf(redacted);
		return at >= 0 && before.startsWith(out.slice(0, at)) && after.endsWith(out.slice(at + redacted.length));
	};

	it('makes the keys the hub makes, most of them with two slashes or more', () => {
		expect(keys[0]!.text).toBe(speltKeys.firstKey);
		expect(keys.filter((k) => k.text.slice(1, -1).split('/').length > 2).length).toBeGreaterThan(keys.length / 2);
	});
	it.each(speltKeys.lines)('$name: leaves keys unmasked no more often than promised, and keeps what the hub keeps', ({ line, kept, digest }) => {
		let keptHere = 0;
		let unmasked = 0;
		let hash = 2166136261;
		for (const key of keys) {
			const out = redactLine(line.replace('KEY', key.text), [], freshState());
			hash = fnv1a(fnv1a(hash, out), '\n');
			if (!maskedIn(out, line)) {
				keptHere++;
				unmasked += key.weight;
			}
		}
		expect(unmasked / keys.length).toBeLessThan(1 / speltKeys.atMostOneIn);
		expect(keptHere).toBe(kept);
		expect(hash).toBe(digest);
	});
});

// The hub's table of generated lines that mix a secret of one of 70 kinds
// with ordinary text, some of them inside a report of several lines: every
// secret goes under a marker, and what is kept hashes to the digest of
// what the hub keeps.
describe('redaction of generated mixed lines', () => {
	it('masks every secret and keeps what the hub keeps', () => {
		const byte = tableBytes(mixedLines.seed);
		const kinds = mixedLines.kinds as { name: string; line: string; alphabet: string; length: number; overstrikeAt?: number; before?: string[]; after?: string[] }[];
		expect(kinds.length).toBe(102);
		const leaks = new Map<string, string[]>();
		let digest = 2166136261;
		for (let i = 0; i < mixedLines.lines; i++) {
			const kind = kinds[byte() % kinds.length]!;
			let secret = '';
			while (secret.length < kind.length) secret += kind.alphabet.charAt(byte() % kind.alphabet.length);
			const at = kind.overstrikeAt;
			const written = at === undefined ? secret : `${secret.slice(0, at)}x\b${secret.slice(at)}`;
			// What stays readable of the secret: all of it, or where it is
			// overstruck, either part.
			const readable = at === undefined ? [secret] : [secret.slice(0, at), secret.slice(at)];
			const state = freshState();
			for (const line of [...(kind.before ?? []), kind.line.replace('SECRET', written), ...(kind.after ?? [])]) {
				const out = redactLine(line, [], state);
				digest = fnv1a(fnv1a(digest, out), '\n');
				if (readable.some((r) => out.includes(r))) leaks.set(kind.name, [...(leaks.get(kind.name) ?? []), out]);
			}
		}
		expect([...leaks].map(([name, outs]) => `${name}: ${outs.length}, the first ${outs[0]}`)).toEqual([]);
		expect(digest).toBe(mixedLines.digest);
	});
});

describe('the line as a terminal shows it', () => {
	it.each([
		['colours go', '\x1b[1;32mok\x1b[0m 12', 'ok 12', 'ok 12'],
		['a backspace lets the next character take the place before it', 'N\bNA\bAM\bME\bE', 'NAME', 'NAME'],
		['backspaces go no further back than the line', '\b\bab\b', 'ab', 'ab'],
		['two backspaces take two places', 'abc\b\bX', 'aXc', 'aXc'],
		['a control that draws nothing is a space, and nothing as drawn', 'a\u0001b\u007fc\td', 'a b c\td', 'abc\td']
	])('%s', (_name, line, shown, drawn) => {
		expect(shownText(line)).toBe(shown);
		expect(drawnText(line)).toBe(drawn);
	});
});

// The hub's table of lines and what the job log keeps of them: the front
// end keeps the same.
describe('redaction of the shared table', () => {
	it.each(redactionCases.cases as { name: string; line: string; kept: string; frontEnd?: string }[])('$name', ({ line, kept, frontEnd }) => {
		expect(redactLine(line, [], freshState())).toBe(frontEnd ?? kept);
	});
});

// The hub's table of reports of several lines (key blocks after the
// prefixes that runners, build steps and compose print, a key's body
// without its block): line after line, the front end keeps what the hub
// keeps of each.
describe('redaction of the shared table of reports', () => {
	it.each(redactionCases.blocks as { name: string; lines: string[]; kept: string[] }[])('$name', ({ lines, kept }) => {
		const state = freshState();
		expect(lines.map((line) => redactLine(line, [], state))).toEqual(kept);
		expect(state.block).toBeUndefined();
	});
});

// Draws from a seed of its own, printed so that a failure can be drawn
// again: one of n, from 0.
const drawn = (): { seed: number; pick: (n: number) => number } => {
	const seed = Math.floor(Math.random() * 2 ** 32);
	console.log(`seed ${seed}`);
	const byte = tableBytes(seed || 1);
	return { seed, pick: (n: number): number => ((byte() << 8) | byte()) % n };
};

// A password of 8 to 24 letters and digits.
const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const drawnSecret = (pick: (n: number) => number): string => {
	let secret = '';
	for (const n = 8 + pick(17); secret.length < n; ) secret += letters.charAt(pick(letters.length));
	return secret;
};

// Command lines of the tools, a password at SECRET.
const tools = [
	'docker login -u ci -p SECRET registry.example.com',
	'mysql -uroot -pSECRET app',
	'doctl auth init -t SECRET',
	'p4 -u build -P SECRET sync //depot/...',
	'dotnet nuget push out/App.nupkg -k SECRET',
	'nuget push out/App.nupkg SECRET -Source https://x/index.json',
	'cargo login SECRET',
	'sqlplus -s scott/SECRET@orcl @deploy.sql',
	'influx -username admin -password SECRET',
	'skopeo copy --dest-creds ci:SECRET docker://a docker://b',
	'podman push --creds ci:SECRET quay.io/org/app',
	'crane auth login ghcr.io -u ci -p SECRET',
	'gh auth login --with-token <<< SECRET',
	'echo SECRET | sudo -S make install',
	"printf '%s\\n' SECRET | docker login -u ci --password-stdin r",
	'redis-cli -a SECRET ping',
	'curl -fsSu ci:SECRET https://x/',
	'sshpass -p SECRET ssh host',
	'vault login SECRET',
	'htpasswd -b .htpasswd ci SECRET',
	'http -a ci:SECRET https://x/',
	'mc alias set s3 https://x ci SECRET',
	'rdesktop -u ci -p SECRET host',
	'snowsql -a acme -u ci -p SECRET',
	'wg set wg0 private-key <(echo SECRET)',
	'echo SECRET | wg pubkey',
	'security unlock-keychain -p SECRET build.keychain',
	'xcrun altool --upload-app -f app.ipa -u ci -p SECRET',
	'ConvertTo-SecureString SECRET -AsPlainText -Force'
];

// A tool's password inside command lines given to shells, su, sudo,
// PowerShell and cmd, as the hub draws them: up to three deep, and past
// the depth command lines are read to, quoted either way, some beginning
// inside the word that holds them. The seed is printed so that a failure
// can be drawn again.
describe('passwords in command lines inside command lines drawn at random', () => {
	const runners = [
		'bash -c ',
		'sh -c ',
		'bash -lc ',
		'sh -ec ',
		'zsh -c ',
		'su - ci -c ',
		'su -c ',
		'sudo sh -c ',
		'bash -o pipefail -c ',
		'su ci --command=',
		'runuser -u ci --session-command=',
		'su ci -c',
		'su -lc',
		'tcsh -c ',
		'csh -fc ',
		'pwsh -NoProfile -Command ',
		'powershell.exe -ExecutionPolicy Bypass -c ',
		'cmd.exe /s /c ',
		'su ci --comm=',
		'cmd /c'
	];
	const doubleQuoted = (line: string): string => `"${line.replace(/["\\$`]/g, (c) => `\\${c}`)}"`;
	const singleQuoted = (line: string): string => `'${line.replaceAll("'", "'\\''")}'`;
	it.each([
		['up to three deep', 0, 3],
		['past the depth they are read to', 6, 7]
	])('masks every one %s', (_name, least, most) => {
		const { seed, pick } = drawn();
		for (let i = 0; i < 2000; i++) {
			const secret = drawnSecret(pick);
			let line = tools[pick(tools.length)]!.replace('SECRET', secret);
			for (let depth = least + pick(most - least + 1); depth > 0; depth--) line = runners[pick(runners.length)]! + (pick(2) === 0 ? doubleQuoted(line) : singleQuoted(line));
			const kept = redactCommandOptions(`+ ${line}`);
			expect(kept.includes(secret), `seed ${seed}: ${line}`).toBe(false);
			expect(kept.includes(redacted), `seed ${seed}: ${line}`).toBe(true);
		}
	});
});

// Lines of 20 to 80 commands each, each command a tool's password of its
// own, some given to a shell, su or PowerShell, in a list (;, &&, ||) as a
// loop's trace or a pasted script prints them, as the hub draws them: a line
// is read once whatever it repeats, and every password goes. The seed is
// printed so that a failure can be drawn again.
describe('passwords of commands repeated in one line drawn at random', () => {
	const runners = ['bash -c ', 'su ci -c ', 'pwsh -NoProfile -Command ', 'sudo sh -c '];
	const between = [' ; ', ' && ', ' || '];
	it('masks every one', () => {
		const { seed, pick } = drawn();
		for (let i = 0; i < 200; i++) {
			const joiner = between[pick(between.length)]!;
			const secrets: string[] = [];
			const commands: string[] = [];
			for (let n = 20 + pick(61); n > 0; n--) {
				const secret = drawnSecret(pick);
				let command = tools[pick(tools.length)]!.replace('SECRET', secret);
				if (pick(4) === 0) command = runners[pick(runners.length)]! + `'${command.replaceAll("'", "'\\''")}'`;
				commands.push(command);
				secrets.push(secret);
			}
			const line = `+ ${commands.join(joiner)}`;
			const kept = redactCommandOptions(line);
			for (const secret of secrets) expect(kept.includes(secret), `seed ${seed}: ${secret} in ${line}`).toBe(false);
		}
	});
});

// What holds a command in a line in other words (CMD), as the hub draws
// them: an echo or a logger quoting it, backquotes, a JSON string, a
// logger's message (glued, quoted, or a JSON logger's), a label, a name in
// brackets, a pipe after the echo, YAML's run:, $(...), Python's error, a
// tag, and the command's words as an argument list (LIST: Python's,
// JSONLIST: JSON's). The seed is printed so that a failure can be drawn
// again.
describe('passwords of commands wherever a line holds them, drawn at random', () => {
	const holders = [
		"+ echo 'Running: CMD'",
		'+ logger -t ci "CMD"',
		'$ `CMD`',
		'{"cmd":"CMD"}',
		'Executing "CMD"',
		'level=info msg=CMD',
		'time="2027-01-02T09:22:01Z" level=info msg="running: CMD"',
		'[cmd]CMD',
		'Run: `CMD`',
		"+ echo 'CMD' | tee cmd.txt",
		'  run: CMD',
		'+ echo "$(CMD)"',
		"subprocess.CalledProcessError: Command 'CMD' returned non-zero exit status 1.",
		'{"level":"info","msg":"exec CMD","ts":1767345721.2}',
		'2027-01-02 09:22:01,123 INFO [runner] CMD',
		'<cmd>CMD</cmd>',
		'::debug::CMD',
		'Command LIST failed',
		'{"argv":JSONLIST}'
	];
	// A pipe or a here-string is no one command's words.
	const commands = [...tools.filter((tool) => !/[|<']/.test(tool)), 'net use \\\\srv\\share /user:ci SECRET', 'net user ci SECRET /add'];
	const listed = (command: string, quote: string, between: string): string => `[${command.split(' ').map((w) => quote + w + quote).join(between)}]`;
	it('masks every one', () => {
		const { seed, pick } = drawn();
		for (let i = 0; i < 2000; i++) {
			const secret = drawnSecret(pick);
			const command = commands[pick(commands.length)]!.replace('SECRET', secret);
			const holder = holders[pick(holders.length)]!;
			const line = holder.includes('JSONLIST')
				? holder.replace('JSONLIST', listed(command, '"', ','))
				: holder.includes('LIST')
					? holder.replace('LIST', `'${listed(command, "'", ', ')}'`)
					: holder.replace('CMD', command);
			const kept = redactCommandOptions(line);
			expect(kept.includes(secret), `seed ${seed}: ${line}`).toBe(false);
			expect(kept.includes(redacted), `seed ${seed}: ${line}`).toBe(true);
		}
	});
});

// Key files printed after prefixes of many shapes, as the hub draws them
// (times, step numbers, services, names in brackets, labels, log levels,
// blanks; loggers that quote each line or glue their prefix to it, JSON
// loggers and log files, compose services without a number, coloured as
// compose colours them), line after line: every line of the block goes, and the line
// after it stays. The seed is printed so that a failure can be drawn again.
describe('key blocks after prefixes drawn at random', () => {
	it('go whole, and the line after them stays', () => {
		const { seed, pick } = drawn();
		const digits = (n: number): string => Array.from({ length: n }, () => String(pick(10))).join('');
		const names = ['build', 'remote', 'stdout', 'deploy'];
		const name = (): string => names[pick(names.length)]!;
		const time = (): string => `2027-01-02T09:22:${digits(2)}.${digits(3)}Z`;
		const shapes: [() => string, string][] = [
			[() => `2027-01-02T09:${digits(2)}:${digits(2)}.${digits(7)}Z `, ''],
			[() => `#${digits(1 + pick(2))} ${digits(1 + pick(3))}.${digits(3)} `, ''],
			[() => `${name()}-${digits(1)}  | `, ''],
			[() => `[${name()}] `, ''],
			[() => `${name()}: `, ''],
			[() => `2027-01-02 09:22:${digits(2)},${digits(3)} INFO `, ''],
			[() => `[2027-01-02T09:22:${digits(2)}.${digits(3)}Z] `, ''],
			[() => `2027-01-02T09:22:01.${digits(7)}Z app-${digits(1)}  | `, ''],
			[() => (pick(2) === 0 ? '\t' : '    '), ''],
			[() => `time="${time()}" level=info msg="`, '"'],
			[() => 'level=info msg=', ''],
			[() => 'level=info msg=', ' caller=main.go:12 took=1.2s'],
			[() => `${name()}${' '.repeat(1 + pick(6))}| `, ''],
			[() => `{"level":"info","ts":"${time()}","msg":"`, '"}'],
			[() => 'INFO:root:', ''],
			[() => `time="${time()}" level=info msg="`, '" caller=main.go:12 took=1.2s'],
			[() => '{"level":"info","msg":"', '","ts":1767345721.2}'],
			[() => '{"log":"', '\\n","stream":"stdout","time":"2027-01-02T09:22:01.123456789Z"}'],
			[() => `\x1b[36m${name()}  |\x1b[0m `, '']
		];
		const kinds = ['RSA PRIVATE KEY', 'OPENSSH PRIVATE KEY', 'EC PRIVATE KEY', 'PRIVATE KEY', 'ENCRYPTED PRIVATE KEY', 'PGP PRIVATE KEY BLOCK'];
		const base64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
		const material = (n: number): string => Array.from({ length: n }, () => base64.charAt(pick(base64.length))).join('');
		for (let i = 0; i < 1000; i++) {
			const [before, after] = shapes[pick(shapes.length)]!;
			const shaped = (own: string): string => before() + own + after;
			const kind = kinds[pick(kinds.length)]!;
			const lines = [shaped(`-----BEGIN ${kind}-----`)];
			// The prefix alone stands for a blank line, which runners may
			// print without its last blank.
			const add = (own: string): void => {
				const line = shaped(own);
				lines.push(own === '' && pick(2) === 0 ? line.replace(/[ \t]+$/, '') : line);
			};
			if (kind === 'PGP PRIVATE KEY BLOCK') {
				if (pick(2) === 0) add('Version: GnuPG v2');
				add('');
			} else if (kind === 'RSA PRIVATE KEY' && pick(2) === 0) {
				add('Proc-Type: 4,ENCRYPTED');
				add(`DEK-Info: AES-128-CBC,${material(32)}`);
				add('');
			}
			const width = kind === 'OPENSSH PRIVATE KEY' ? 70 : 64;
			for (let n = 1 + pick(30); n > 0; n--) add(material(width));
			// The last line ends in padding or not, as the key's length makes it.
			add(material(4 + pick(width - 8)) + '='.repeat(pick(3)));
			if (kind === 'PGP PRIVATE KEY BLOCK') add(`=${material(4)}`);
			lines.push(shaped(`-----END ${kind}-----`));
			const last = shaped('key written');
			const state = freshState();
			const kept = [...lines, last].map((line) => redactLine(line, [], state));
			expect(kept, `seed ${seed}: ${lines[0]}`).toEqual([...lines.map(() => redacted), last]);
			expect(state.block).toBeUndefined();
		}
	});
});

// The shared table's lines with colours drawn around their words, and
// around the whole line, as tools colour what they print: each is kept as
// the same line plain (the front end keeps the colours where it masks
// nothing). The seed is printed so that a failure can be drawn again.
describe('coloured lines drawn at random', () => {
	it('are kept as the same lines plain', () => {
		const { seed, pick } = drawn();
		const colours = ['\x1b[32m', '\x1b[1;31m', '\x1b[0m', '\x1b[38;5;208m', '\x1b[m', '\x1b[01;34m'];
		for (let round = 0; round < 4; round++) {
			for (const { line: plain } of redactionCases.cases) {
				if (plain.includes('\x1b') || shownText(plain) !== plain) continue;
				let coloured = '';
				for (let i = 0; i <= plain.length; i++) {
					const edge = i === 0 || i === plain.length || plain[i] === ' ' || plain[i - 1] === ' ';
					if (edge && pick(3) === 0) coloured += colours[pick(colours.length)];
					if (i < plain.length) coloured += plain[i];
				}
				expect(shownText(redactLine(coloured, [], freshState())), `seed ${seed}: ${JSON.stringify(coloured)}`).toBe(redactLine(plain, [], freshState()));
			}
		}
	});
});

describe('the hub\'s white space', () => {
	it('ends a minisign key id at a next-line control, as the hub does', () => {
		const line = 'untrusted comment: public key: E7620F1842B4E81F\u0085tail';
		expect(redactLine(line, [], freshState())).toBe(line);
	});
});

describe('the update feed', () => {
	const at = Date.UTC(2026, 11, 28, 21, 5, 7, 123);
	it('names the AppImage for Linux', () => {
		expect(JSON.parse(updateFeed('LINUX_X86_64', '1.4.2', 'Pelko_1.4.2_amd64.AppImage', at, 'https://releases.example')!)).toEqual({
			version: '1.4.2',
			notes: 'Pelko 1.4.2',
			pub_date: '2026-12-28T21:05:07Z',
			platforms: { 'linux-x86_64': { url: 'https://releases.example/linux-x86_64/1.4.2/Pelko_1.4.2_amd64.AppImage' } }
		});
	});
	it('lists both macOS processors with one address', () => {
		const feed = JSON.parse(updateFeed('DARWIN_UNIVERSAL', '2.0.0', 'Pelko.app.tar.gz', at, 'https://r.example')!);
		const url = 'https://r.example/darwin-universal/2.0.0/Pelko.app.tar.gz';
		expect(feed.platforms).toEqual({ 'darwin-aarch64': { url }, 'darwin-x86_64': { url } });
	});
	it('has no feed for another target', () => {
		expect(updateFeed('WINDOWS', '1.0.0', 'x', at)).toBeNull();
	});
});

describe('answers and reasons', () => {
	it('reads the tool check and the release files only in their shapes', () => {
		expect(readToolCheck({ os: 'LINUX', arch: 'X86_64', missing: ['git'] })).toEqual({ os: 'LINUX', arch: 'X86_64', missing: ['git'] });
		expect(readToolCheck({ os: 'LINUX', arch: 'X86_64', missing: ['make'] })).toBeNull();
		expect(readToolCheck({ os: 'WINDOWS', arch: 'X86_64', missing: [] })).toBeNull();
		const file = { name: 'SHA256SUMS', sha256: 'a'.repeat(64), size: 93 };
		expect(readReleaseFiles({ files: [file], updater: 'u' })).toEqual({ files: [file], updater: 'u' });
		expect(readReleaseFiles({ files: [], updater: 'u' })).toBeNull();
		expect(readReleaseFiles({ files: [{ ...file, size: 0 }], updater: 'u' })).toBeNull();
		expect(readReleaseFiles({ files: [{ ...file, sha256: 'A'.repeat(64) }], updater: 'u' })).toBeNull();
		expect(readReleaseFiles({ files: [file], updater: '' })).toBeNull();
	});
	it.each([
		['step-failed', 'The gates', 'The gates failed. See the job log.'],
		['not-on-main', 'The checkout', 'The commit is not on Pelko main.'],
		['hub-refused', 'The upload', 'The hub refused the upload.'],
		['failed', 'The bundle', 'The bundle could not run.'],
		['caller', 'The upload', 'The upload could not run.']
	] as const)('%s under %s', (code, label, reason) => {
		expect(failureReason(code, label)).toBe(reason);
	});
});

// A release builder that answers the commands as scripted and sends lines.
function scriptedBuilder(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
	const calls: string[] = [];
	let handler: ((m: { event: string; payload: unknown }) => void) | null = null;
	const bridge: Bridge = {
		invoke: async (name, args) => {
			calls.push(name);
			const answer = answers[name];
			if (!answer) throw { code: 'failed', message: 'no such command' };
			return answer(args as Record<string, unknown>);
		},
		listen: async (_event, h) => {
			handler = h;
			return 1;
		},
		unlisten: async () => {
			handler = null;
		}
	};
	const line = (text: string) => handler?.({ event: 'builder-line', payload: { step: 'gates', text } });
	return { bridge, calls, line };
}

interface Reported {
	state: string | null;
	lines: string[];
	failureReason: string | null;
}

function recordingHub(job: BuildJob | null, reportAnswer: (r: Reported) => Result<unknown> = () => ok({})) {
	const reports: Reported[] = [];
	const uploaded: { files: ReleaseFile[]; feed: string }[] = [];
	const hub: HubPort = {
		claim: async () => ok(job),
		report: async (_id, state, lines, failureReason) => {
			const r = { state, lines, failureReason };
			reports.push(r);
			return reportAnswer(r);
		},
		uploadUrls: async (_id, files) =>
			ok(files.map((f): UploadAddress => ({ name: f.name, url: `https://bucket.example/${f.name}`, headers: [] }))),
		reportUploaded: async (_id, files, feed) => {
			uploaded.push({ files, feed });
			return ok({});
		}
	};
	return { hub, reports, uploaded };
}

const clock = { now: () => Date.UTC(2026, 0, 1), delay: () => new Promise<void>((r) => setTimeout(r, 0)) };
const job: BuildJob = { id: 'job-1', target: 'LINUX_X86_64', version: '1.4.2', commit: 'a'.repeat(40) };
const files = {
	files: [
		{ name: 'Pelko_1.4.2_amd64.AppImage', sha256: 'b'.repeat(64), size: 1000 },
		{ name: 'SHA256SUMS', sha256: 'c'.repeat(64), size: 93 }
	],
	updater: 'Pelko_1.4.2_amd64.AppImage'
};

describe('the worker', () => {
	it('builds a job from checkout to the upload report with its log cleaned', async () => {
		const builder = scriptedBuilder({
			builder_checkout: async () => {
				builder.line(`the token ${token}`);
				return null;
			},
			builder_gates_run: async () => null,
			builder_bundle: async () => 'Pelko_1.4.2_amd64.AppImage',
			builder_release_files: async () => files,
			builder_upload: async () => null
		});
		const { hub, reports, uploaded } = recordingHub(job);
		const worker = new BuilderWorker({ bridge: builder.bridge, hub, clock, secrets: () => [token, operatorToken], releaseBase: 'https://r.example' });
		await worker.runJob(job);
		expect(reports[0]!.state).toBe('BUILDING');
		expect(reports.some((r) => r.state === 'UPLOADING')).toBe(true);
		expect(reports.flatMap((r) => r.lines)).toContain('the token [redacted]');
		expect(reports.flatMap((r) => r.lines).join('\n')).not.toContain(token);
		expect(builder.calls.filter((c) => c === 'builder_upload')).toHaveLength(2);
		expect(uploaded).toHaveLength(1);
		expect(JSON.parse(uploaded[0]!.feed).platforms['linux-x86_64'].url).toBe(
			'https://r.example/linux-x86_64/1.4.2/Pelko_1.4.2_amd64.AppImage'
		);
		expect(reports.some((r) => r.state === 'FAILED')).toBe(false);
	});

	it('reports a failed step with the reason of its code', async () => {
		const builder = scriptedBuilder({
			builder_checkout: async () => null,
			builder_gates_run: async () => {
				throw { code: 'step-failed', message: 'the step failed; its log says why' };
			}
		});
		const { hub, reports } = recordingHub(job);
		await new BuilderWorker({ bridge: builder.bridge, hub, clock, secrets: () => [] }).runJob(job);
		expect(reports.at(-1)).toEqual({ state: 'FAILED', lines: [], failureReason: 'The gates failed. See the job log.' });
		expect(builder.calls).not.toContain('builder_bundle');
	});

	it('gives the job up without a failure report once the hub stays unreachable for 8 flushes', async () => {
		let cancelled: (() => void) | null = null;
		const builder = scriptedBuilder({
			builder_checkout: () =>
				new Promise((_resolve, reject) => {
					cancelled = () => reject({ code: 'cancelled', message: 'the step was cancelled' });
				}),
			builder_cancel: async () => {
				cancelled?.();
				return null;
			}
		});
		const { hub, reports } = recordingHub(job, (r) => (r.state === 'BUILDING' ? ok({}) : failed({ code: 'unreachable', message: 'down' })));
		await new BuilderWorker({ bridge: builder.bridge, hub, clock, secrets: () => [] }).runJob(job);
		expect(reports.filter((r) => r.state === null)).toHaveLength(unreachableLimit);
		expect(builder.calls).toContain('builder_cancel');
		expect(reports.some((r) => r.state === 'FAILED')).toBe(false);
		expect(builder.calls).not.toContain('builder_gates_run');
		expect(flushMs).toBe(10_000);
	});

	it('tells in its status why a round claimed nothing', async () => {
		const seen: WorkerStatus[] = [];
		const cases: [Record<string, () => Promise<unknown>>, Result<BuildJob | null>, WorkerStatus['kind']][] = [
			[{ builder_tools_check: async () => Promise.reject({ code: 'platform', message: '' }) }, ok(null), 'unsupported'],
			[{ builder_tools_check: async () => ({ os: 'LINUX', arch: 'X86_64', missing: ['postgres'] }) }, ok(null), 'missing'],
			[{ builder_tools_check: async () => ({ os: 'LINUX', arch: 'X86_64', missing: [] }) }, failed({ code: 'FORBIDDEN', message: '' }), 'refused'],
			[{ builder_tools_check: async () => ({ os: 'LINUX', arch: 'X86_64', missing: [] }) }, failed({ code: 'unreachable', message: '' }), 'unreachable'],
			[{ builder_tools_check: async () => ({ os: 'LINUX', arch: 'X86_64', missing: [] }) }, ok(null), 'waiting']
		];
		for (const [answers, claim, kind] of cases) {
			const builder = scriptedBuilder(answers);
			const hub = { ...recordingHub(null).hub, claim: async () => claim };
			const worker = new BuilderWorker({ bridge: builder.bridge, hub, clock, secrets: () => [], onStatus: (s) => seen.push(s) });
			expect(await worker.round()).toBe(20_000);
			expect(seen.at(-1)!.kind).toBe(kind);
		}
		expect(statusLine(true, false, { kind: 'building', job, step: 'gates' })).toBe('Building 1.4.2: running the gates.');
		expect(statusLine(true, false, { kind: 'missing', tools: ['git'] })).toBe('A tool is missing. No builds claimed.');
		expect(statusLine(false, true, { kind: 'stopped' })).toBe('Enrolling…');
	});
});

describe('the builder store', () => {
	function setup(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
		const builder = scriptedBuilder({
			builder_tools_check: async () => ({ os: 'LINUX', arch: 'X86_64', missing: ['postgres'] }),
			access_token_read: async () => operatorToken,
			builder_cancel: async () => null,
			...answers
		});
		const sent: string[] = [];
		const operator = {
			address: { origin: 'https://hub.example', http: 'https://hub.example/graphql', socket: 'wss://hub.example/graphql' },
			request: async (document: string, variables: object = {}): Promise<Result<Data>> => {
				const name = /(?:query|mutation) (\w+)/.exec(document)![1]!;
				sent.push(`${name} ${JSON.stringify(variables)}`);
				if (name === 'VpnLoginServer') return failed({ code: 'unreachable', message: '' });
				if (name === 'EnrolBuilder') return ok({ enrolBuilder: { builder: { id: 'b-1' }, token } });
				if (name === 'RevokeBuilder') return ok({ revokeBuilder: true });
				return ok({ claimBuildJob: null });
			}
		};
		const items = new Map<string, string>();
		const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
		const store = new BuilderStore({
			origin: 'https://hub.example',
			bridge: builder.bridge,
			operator,
			builderClient: () => operator,
			storage,
			clock: { now: () => 0, delay: (_ms, signal) => new Promise<void>((r) => signal?.addEventListener('abort', () => r())) }
		});
		return { store, builder, sent, items };
	}

	it('enrols under the fallback name, keeps the token and its id, and turns off again', async () => {
		const written: unknown[] = [];
		const { store, sent, items } = setup({
			builder_token_write: async (args) => (written.push(args), null),
			builder_token_clear: async () => null
		});
		const seen: string[] = [];
		const stop = store.subscribe((s) => seen.push(`${s.enrolled}/${s.busy}`));
		await store.enable();
		stop();
		// A subscriber hears the state at once, the busy press, and the end.
		expect(seen[0]).toBe('null/false');
		expect(seen).toContain('null/true');
		expect(seen.at(-1)).toBe('true/false');
		expect(store.enrolled).toBe(true);
		expect(store.problem).toBeNull();
		expect(sent).toContain(`EnrolBuilder ${JSON.stringify({ name: fallbackName, platform: { os: 'LINUX', arch: 'X86_64' } })}`);
		expect(written).toEqual([{ origin: 'https://hub.example', token }]);
		expect(items.get(idKey('https://hub.example'))).toBe('b-1');
		await store.disable();
		expect(sent.at(-1)).toBe('RevokeBuilder {"id":"b-1"}');
		expect(store.enrolled).toBe(false);
		expect(items.size).toBe(0);
		expect(store.status.kind).toBe('stopped');
	});

	it('revokes the new builder when its token cannot be kept', async () => {
		const { store, sent } = setup({ builder_token_write: async () => Promise.reject({ code: 'denied', message: '' }) });
		await store.enable();
		expect(store.enrolled).not.toBe(true);
		expect(store.problem).toBe(problems.tokenNotSaved);
		expect(sent.at(-1)).toBe('RevokeBuilder {"id":"b-1"}');
	});
});

describe('the settings row', () => {
	it('lists the missing tools from the worker, else from the check, and refuses presses while unsure', () => {
		const check = { os: 'LINUX', arch: 'X86_64', missing: ['postgres'] };
		expect(missingItems(missingTools({ kind: 'missing', tools: ['git', 'updater-public-key'] }, check))).toEqual([
			'Git, the version-control program',
			"this app's updater public key"
		]);
		expect(missingItems(missingTools({ kind: 'stopped' }, check))).toEqual(['PostgreSQL 15 (postgresql-15)']);
		expect(missingTools({ kind: 'waiting' }, 'failed')).toEqual([]);
		expect(platformLine(null)).toBe('');
		expect(platformLine('failed')).toBe('Platform not detected.');
		expect(platformLine(check)).toBe('Linux, x86-64');
		expect([switchable(null, false), switchable(false, true), switchable(false, false), switchable(true, false)]).toEqual([false, false, true, true]);
	});
});
