// Passwords and tokens handed to common tools on their command line, as a
// build script under `set -x` prints them, rule for rule as the hub finds
// them: the value of a secret-named option (--password X, --token X, influx
// -password X, --creds user:X), the password options of the tools that have
// a short one (docker login -p X, mysql -pX, sshpass -p X, curl -u user:X,
// doctl -t X), the secrets some tools take in a place of their own
// (htpasswd -b FILE USER X, vault login X, cargo login X, nuget push
// PACKAGE X, sqlplus user/X@db), the secret-named values that setters set
// (aws configure set aws_secret_access_key X) and what is echoed or given
// as a here-string to a command that reads its password from standard
// input (--password-stdin, gh's --with-token, sudo -S) become the marker;
// so do those inside a command line given as one word (bash -c "...", su
// -c '...').

import { masked } from './log-text';
import { words as nameWords, secrecy } from './secret-names';

// One shell word: where it stands in the text, and its characters as the
// shell reads them (quotes and escapes undone), each with where it stands.
// In $'...', as bash's trace writes a text with a line break in it, an
// escaped control (\n, \t...) reads as a blank between words.
interface Word {
	begin: number;
	end: number;
	text: string;
	at: number[];
	// The program's name it holds, once asked.
	program?: string;
}

const blank = (c: string): boolean => c === ' ' || c === '\t' || c === '\n' || c === '\v' || c === '\f' || c === '\r';

function shellWords(text: string): Word[] {
	const out: Word[] = [];
	let i = 0;
	while (i < text.length) {
		while (i < text.length && blank(text.charAt(i))) i++;
		if (i === text.length) break;
		const w: Word = { begin: i, end: i, text: '', at: [] };
		const keep = (k: number): void => {
			w.text += text.charAt(k);
			w.at.push(k);
		};
		let quote = '';
		while (i < text.length) {
			const c = text.charAt(i);
			if (quote === '$') {
				if (c === "'") {
					quote = '';
					i++;
				} else if (c === '\\' && i + 1 < text.length) {
					if ('abefnrtv'.includes(text.charAt(i + 1))) {
						w.text += ' ';
						w.at.push(i);
					} else keep(i + 1);
					i += 2;
				} else keep(i++);
			} else if (quote === "'") {
				if (c === "'") quote = '';
				else keep(i);
				i++;
			} else if (quote === '"') {
				if (c === '"') {
					quote = '';
					i++;
				} else if (c === '\\' && i + 1 < text.length && '"\\$`'.includes(text.charAt(i + 1))) {
					keep(i + 1);
					i += 2;
				} else keep(i++);
			} else if (blank(c)) break;
			else if (c === '$' && (text.charAt(i + 1) === "'" || text.charAt(i + 1) === '"')) {
				quote = text.charAt(i + 1) === "'" ? '$' : '"';
				i += 2;
			} else if (c === "'" || c === '"') {
				quote = c;
				i++;
			} else if (c === '\\' && i + 1 < text.length) {
				keep(i + 1);
				i += 2;
			} else keep(i++);
		}
		w.end = i;
		out.push(w);
	}
	return out;
}

// A word that ends one command and begins the next: |, ||, &&, ;, &.
const isOperator = (w: Word): boolean => w.text !== '' && w.end - w.begin === w.text.length && /^[|&;]+$/.test(w.text);

// What stands glued before a program's name where a line holds a command
// in other words: a path's folders, a logger's msg=, a label's colon, a
// name in brackets ([cmd]), a backquote, a quote, bracket or brace that
// opens a list or a JSON string.
const glued = /^.*[/=:[\](){}`'",;|&<>]/;
const program = (w: Word): string => (w.program ??= w.text.replace(glued, ''));

type Span = [number, number];

// The word's characters from `from` on, when there are any; the quotes
// around them stay.
function maskFrom(w: Word, from: number, spans: Span[]): void {
	if (from < w.at.length) spans.push([w.at[from]!, w.at[w.at.length - 1]! + 1]);
}

// The whole value is the secret, or what follows user and a separator,
// or the password of a logon (user/secret@database, or user/secret), or
// what follows user and a colon, the whole value without one (a token).
type Part = '' | ':' | '%' | ',' | 'logon' | 'auth';

function maskValue(w: Word, from: number, part: Part, spans: Span[]): void {
	if (part === '') {
		maskFrom(w, from, spans);
		return;
	}
	if (part === 'logon') {
		// Without a user before the slash there is no password after it
		// (sqlplus / as sysdba, sqlplus /nolog).
		const slash = w.text.indexOf('/', from);
		if (slash < 0 || slash === from || slash + 1 === w.text.length) return;
		const at = w.text.lastIndexOf('@');
		const end = at < slash ? w.text.length : at;
		if (end > slash + 1) spans.push([w.at[slash + 1]!, w.at[end - 1]! + 1]);
		return;
	}
	if (part === 'auth') {
		const colon = w.text.indexOf(':', from);
		maskFrom(w, colon < 0 ? from : colon + 1, spans);
		return;
	}
	const at = w.text.indexOf(part, from);
	if (at >= 0) maskFrom(w, at + 1, spans);
}

const noSecretFirstWords: ReadonlySet<string> = new Set(['no', 'ask', 'with', 'prompt', 'use']);
const secretLastWords: ReadonlySet<string> = new Set(['password', 'passwd', 'passphrase', 'passcode', 'pass', 'pwd', 'token', 'secret', 'bearer']);
// The last words of the options that take a user and a password joined
// by a colon (skopeo's --dest-creds, podman's --creds).
const credsLastWords: ReadonlySet<string> = new Set(['cred', 'credential']);

// The options whose value is a secret, and which part of it: their last
// word names one (--password, --registry-token, --client-secret,
// --oauth2-bearer), or they end in an API or secret key, or they take
// user:password (--creds). Flags that only say where a secret comes from
// (--password-stdin, --token-file) or that none is wanted (--no-password,
// --ask-pass) take no secret.
function secretOption(name: string): Part | undefined {
	const w = nameWords(name);
	if (w.length === 0 || noSecretFirstWords.has(w[0]!)) return undefined;
	if (secretLastWords.has(w[w.length - 1]!)) return '';
	if (credsLastWords.has(w[w.length - 1]!)) return ':';
	// The words joined, as normalise would join them again.
	const n = w.join('');
	return n.endsWith('apikey') || n.endsWith('secretkey') || n.endsWith('authkey') ? '' : undefined;
}

// A one-dash option of a whole name (influx -password, nuget -ApiKey), not
// a cluster of one-letter flags nor a short option with its value run on
// (mysql -pPASS, p4 -Ppassword): the name is in small letters throughout,
// or begins with a capital and holds only letters and digits, and names a
// secret as a long option's would.
const oneDashSecret = (name: string): Part | undefined => (/^(?:[a-z0-9_-]{2,}|[A-Z][A-Za-z0-9]+)$/.test(name) ? secretOption(name) : undefined);

// The tools whose short options take a password, and how, each list
// space-separated; a program stands in one row only.
interface ToolRow {
	programs: string;
	subcommand: string; // that must come first, when not empty
	wrapper: boolean; // its own options end at its first other word
	clusters: boolean; // one-letter flags may be written together (-fsSu)
	spaced: string; // options whose value is the next word
	attached: string; // option prefixes whose value follows in the word
	part: Part;
}

const toolRows: readonly ToolRow[] = [
	{ programs: 'docker podman nerdctl buildah skopeo helm oras az finch crane cosign', subcommand: 'login', wrapper: false, clusters: false, spaced: '-p', attached: '-p', part: '' },
	{
		programs:
			'mysql mysqldump mysqladmin mysqlimport mysqlcheck mysqlshow mysqlpump mysqlbinlog mysqlslap mariadb mariadb-dump mariadb-admin mariadb-import mariadb-check mariadb-show mariadb-binlog mariadb-slap',
		subcommand: '',
		wrapper: false,
		clusters: false,
		spaced: '',
		attached: '-p',
		part: ''
	},
	{ programs: 'sshpass', subcommand: '', wrapper: true, clusters: false, spaced: '-p', attached: '-p', part: '' },
	{ programs: 'curl', subcommand: '', wrapper: false, clusters: true, spaced: '-u -U --user --proxy-user', attached: '-u -U --user= --proxy-user=', part: ':' },
	{ programs: 'redis-cli', subcommand: '', wrapper: false, clusters: false, spaced: '-a', attached: '-a', part: '' },
	{
		programs: 'mongo mongosh mongodump mongorestore mongoexport mongoimport mongostat mongotop mongofiles',
		subcommand: '',
		wrapper: false,
		clusters: false,
		spaced: '-p',
		attached: '-p',
		part: ''
	},
	{ programs: 'smbclient rpcclient smbcacls smbget', subcommand: '', wrapper: false, clusters: false, spaced: '-U --user', attached: '-U --user=', part: '%' },
	{ programs: 'zip unzip zipcloak', subcommand: '', wrapper: false, clusters: false, spaced: '-P', attached: '-P', part: '' },
	{ programs: '7z 7za 7zr 7zz', subcommand: '', wrapper: false, clusters: false, spaced: '', attached: '-p', part: '' },
	{ programs: 'rar unrar', subcommand: '', wrapper: false, clusters: false, spaced: '', attached: '-hp -p', part: '' },
	{ programs: 'twine', subcommand: '', wrapper: false, clusters: false, spaced: '-p', attached: '-p', part: '' },
	{ programs: 'ssh-keygen', subcommand: '', wrapper: false, clusters: false, spaced: '-N -P', attached: '-N -P', part: '' },
	{
		programs: 'ldapsearch ldapadd ldapmodify ldapdelete ldapmodrdn ldapcompare ldapwhoami ldappasswd ldapexop',
		subcommand: '',
		wrapper: false,
		clusters: false,
		spaced: '-w',
		attached: '-w',
		part: ''
	},
	{ programs: 'sqlcmd bcp', subcommand: '', wrapper: false, clusters: false, spaced: '-P', attached: '-P', part: '' },
	{
		programs: 'keytool jarsigner',
		subcommand: '',
		wrapper: false,
		clusters: false,
		spaced: '-storepass -keypass -srcstorepass -deststorepass -srckeypass -destkeypass',
		attached: '',
		part: ''
	},
	{ programs: 'openssl', subcommand: '', wrapper: false, clusters: false, spaced: '-k', attached: '', part: '' },
	{ programs: 'lftp', subcommand: '', wrapper: false, clusters: false, spaced: '-u', attached: '', part: ',' },
	{ programs: 'xfreerdp xfreerdp3 wlfreerdp sdl-freerdp sdl-freerdp3', subcommand: '', wrapper: false, clusters: false, spaced: '', attached: '/p:', part: '' },
	// doctl's access token and p4's password are global options.
	{ programs: 'doctl', subcommand: '', wrapper: false, clusters: false, spaced: '-t', attached: '-t', part: '' },
	{ programs: 'p4', subcommand: '', wrapper: false, clusters: false, spaced: '-P', attached: '-P', part: '' },
	// dotnet nuget push's API keys, and the password of a source added.
	{ programs: 'dotnet', subcommand: 'nuget', wrapper: false, clusters: false, spaced: '-k -sk -p', attached: '', part: '' },
	// HTTPie's credentials: user:password, or a token alone with its
	// bearer type.
	{ programs: 'http https', subcommand: '', wrapper: false, clusters: false, spaced: '-a --auth', attached: '-a --auth=', part: 'auth' },
	{ programs: 'rdesktop', subcommand: '', wrapper: false, clusters: false, spaced: '-p', attached: '-p', part: '' },
	// Snowflake's client takes its port by -p, and a password written there
	// in its place is masked all the same.
	{ programs: 'snowsql', subcommand: '', wrapper: false, clusters: false, spaced: '-p', attached: '-p', part: '' },
	// macOS's keychains: the password of one unlocked, made or changed, of
	// an item added (-w), and the passphrase of a file imported; altool's
	// app-specific password.
	{ programs: 'security', subcommand: '', wrapper: false, clusters: false, spaced: '-p -P -w', attached: '', part: '' },
	{ programs: 'xcrun', subcommand: 'altool', wrapper: false, clusters: false, spaced: '-p', attached: '', part: '' }
];

// One row with its option lists split into words.
interface Tool {
	subcommand: string;
	wrapper: boolean;
	clusters: boolean;
	spaced: ReadonlySet<string>;
	attached: readonly string[];
	part: Part;
}

const splitList = (list: string): string[] => list.split(' ').filter((w) => w !== '');

// The tool each program's name stands for. Every word of a line is looked
// up, so the table is split into words once.
const toolOf: ReadonlyMap<string, Tool> = new Map(
	toolRows.flatMap((row) => {
		const tool: Tool = {
			subcommand: row.subcommand,
			wrapper: row.wrapper,
			clusters: row.clusters,
			spaced: new Set(splitList(row.spaced)),
			attached: splitList(row.attached),
			part: row.part
		};
		return splitList(row.programs).map((name): [string, Tool] => [name, tool]);
	})
);

// Whether the word is a spaced option of the tool, alone or as the last of
// a cluster of one-letter flags (curl's -fsSu).
function spacedOption(tool: Tool, w: string): boolean {
	if (tool.spaced.has(w)) return true;
	if (!tool.clusters || w.length <= 2 || !/^-[A-Za-z]+$/.test(w)) return false;
	return tool.spaced.has(`-${w.charAt(w.length - 1)}`);
}

// Where the value begins in a word that holds an attached option, or 0.
function attachedValue(tool: Tool, w: string): number {
	const prefix = tool.attached.find((p) => w.length > p.length && w.startsWith(p));
	return prefix?.length ?? 0;
}

const takesValue = (words: Word[], k: number): boolean => k < words.length && !isOperator(words[k]!) && !words[k]!.text.startsWith('--');

// Which places of a line's words a reading has passed in which of its
// states, as the hub keeps them, so that a reading that comes to a place in
// a state another reading of the same kind has already passed stops there:
// what it would find from there on has been found, and every word is read a
// bounded number of times however many tools a line names.
class Passed {
	private readonly states: Uint8Array;
	constructor(words: number) {
		this.states = new Uint8Array(words + 1);
	}
	// Whether the place is new in this state (one of eight); it is passed
	// from now on.
	first(at: number, state: number): boolean {
		const bit = 1 << state;
		if ((this.states[at]! & bit) !== 0) return false;
		this.states[at]! |= bit;
		return true;
	}
}

// The options of one tool named at `at`, up to the end of its command.
function toolOptions(tool: Tool, words: Word[], at: number, passed: Passed, spans: Span[]): void {
	let afterSubcommand = tool.subcommand === '';
	for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
		if (!passed.first(k, afterSubcommand ? 1 : 0)) return;
		const w = words[k]!.text;
		if (!afterSubcommand) {
			afterSubcommand = w === tool.subcommand;
			continue;
		}
		if (spacedOption(tool, w)) {
			if (takesValue(words, k + 1)) {
				maskValue(words[k + 1]!, 0, tool.part, spans);
				k++;
			}
			continue;
		}
		const value = attachedValue(tool, w);
		if (value > 0) {
			maskValue(words[k]!, value, tool.part, spans);
			continue;
		}
		if (tool.wrapper && !w.startsWith('-')) return;
	}
}

// The words that follow an option's name where a help or error text names
// it ("the --token option is deprecated", "--password must be set"): the
// option is spoken of there, not given a value.
const proseWords: ReadonlySet<string> = new Set([
	'option',
	'options',
	'flag',
	'flags',
	'argument',
	'arguments',
	'parameter',
	'parameters',
	'switch',
	'is',
	'are',
	'was',
	'were',
	'be',
	'has',
	'have',
	'must',
	'should',
	'can',
	'cannot',
	'will',
	'may',
	'requires',
	'and',
	'or',
	'not',
	'to',
	'for',
	'with',
	'instead',
	'in',
	'of'
]);
const spokenOf = (value: Word): boolean => proseWords.has(value.text.replace(/[A-Z]/g, (c) => c.toLowerCase()));

// The tools that take a secret as a word in a place of their own: the
// password of htpasswd's batch mode (its third word, or second with -n,
// that writes no file), the token of vault login and cargo login (their
// first), nuget's API key (after the package it pushes) and the logon of
// Oracle's tools (user/password@database). Options named in `valued` take
// the next word; in a tool that takes pairs, a NAME=VALUE word is no place
// of its own (the pair rule sees to its value). Some tools read their
// options and subcommands in any letter case. The MinIO client's alias
// takes an access key and then its secret.
interface PlacedRow {
	programs: string;
	subcommand: string; // the words that must come first, in order, when not empty
	valued: string; // options whose value is the next word
	when: string; // a flag that must be given for a secret to stand, or ''
	earlier: string; // a flag that moves the secret one place forward, or ''
	place: number; // the secret's place among the tool's words, from 0
	pairs: boolean;
	anyCase: boolean;
	part: Part;
}

const placedRows: readonly PlacedRow[] = [
	{ programs: 'htpasswd', subcommand: '', valued: '-C -r', when: 'b', earlier: 'n', place: 2, pairs: false, anyCase: false, part: '' },
	{
		programs: 'vault',
		subcommand: 'login',
		valued:
			'-method -path -field -format -address -agent-address -namespace -ns -ca-cert -ca-path -client-cert -client-key -tls-server-name -wrap-ttl -mfa -header -unlock-key',
		when: '',
		earlier: '',
		place: 0,
		pairs: true,
		anyCase: false,
		part: ''
	},
	{ programs: 'cargo', subcommand: 'login', valued: '-registry -color -config -Z', when: '', earlier: '', place: 0, pairs: false, anyCase: false, part: '' },
	{
		programs: 'nuget nuget.exe',
		subcommand: 'push',
		valued: '-source -src -s -symbolsource -ss -timeout -t -configfile -verbosity -apikey -symbolapikey',
		when: '',
		earlier: '',
		place: 1,
		pairs: false,
		anyCase: true,
		part: ''
	},
	{ programs: 'nuget nuget.exe', subcommand: 'setapikey', valued: '-source -src -s -configfile -verbosity', when: '', earlier: '', place: 0, pairs: false, anyCase: true, part: '' },
	{ programs: 'sqlplus sqlldr exp imp expdp impdp', subcommand: '', valued: '-c -m -r', when: '', earlier: '', place: 0, pairs: true, anyCase: true, part: 'logon' },
	{ programs: 'mc mcli', subcommand: 'alias set', valued: '-api -path', when: '', earlier: '', place: 3, pairs: false, anyCase: false, part: '' },
	{ programs: 'mc mcli', subcommand: 'config host add', valued: '-api -lookup', when: '', earlier: '', place: 3, pairs: false, anyCase: false, part: '' },
	// PowerShell's plain text made a secure string, its first word (or its
	// -String).
	{ programs: 'convertto-securestring', subcommand: '', valued: '-key -securekey', when: '', earlier: '', place: 0, pairs: false, anyCase: true, part: '' }
];

// Whether a word of one-letter flags (-bc, -nbB) holds the letter.
const flagsHold = (w: string, letter: string): boolean => letter !== '' && /^-[A-Za-z]+$/.test(w) && w.slice(1).includes(letter);

const listed = (list: string, word: string): boolean => splitList(list).includes(word);

// NAME=VALUE, NAME a plain name (password=..., directory=...); an Oracle
// connect descriptor holds '=' after other characters.
const isPair = (w: string): boolean => /^[A-Za-z0-9_.-]+=/.test(w);

const placedPrograms: ReadonlySet<string> = new Set(placedRows.flatMap((row) => splitList(row.programs)));

// How much further a row's words count from the places after its
// subcommand, as the hub counts them: each place leads to the next word it
// reads (the one after an option that takes a value, else the next), and
// from each place on, up to the end of the command, the row's reading finds
// whether its flag is given, how often the flag that moves the secret
// forward stands, and its first words. Places are filled from the line's
// end back, once, so that every word of the tool named anywhere in a line
// is answered from them.
const placedWords = 4; // more than any row's place
interface PlacedReading {
	given: boolean[];
	earlier: number[];
	words: number[][]; // -1 for none
	pathStart: number[]; // where the subcommand's first word next stands
}

function placedReading(row: PlacedRow, words: Word[]): PlacedReading {
	const n = words.length;
	const none = (): number[] => new Array<number>(placedWords).fill(-1);
	const r: PlacedReading = {
		given: new Array<boolean>(n + 2).fill(row.when === ''),
		earlier: new Array<number>(n + 2).fill(0),
		words: Array.from({ length: n + 2 }, none),
		pathStart: new Array<number>(n + 2).fill(-1)
	};
	const path = splitList(row.subcommand);
	for (let k = n - 1; k >= 0; k--) {
		// The command ends at an operator: nothing after it counts.
		if (isOperator(words[k]!)) continue;
		const w = row.anyCase ? lowered(words[k]!.text) : words[k]!.text;
		if (path.length > 0) r.pathStart[k] = w === path[0] ? k : r.pathStart[k + 1]!;
		let next = k + 1;
		let placed = false;
		let given = false;
		let earlier = false;
		if (w.startsWith('-')) {
			// As vault reads --method as -method.
			const name = w.split('=')[0]!.replace(/^--/, '-');
			if (!w.includes('=') && listed(row.valued, name)) next = k + 2;
			given = flagsHold(w, row.when);
			earlier = flagsHold(w, row.earlier);
		} else placed = !(row.pairs && isPair(w));
		next = Math.min(next, n);
		r.given[k] = r.given[next]! || given;
		r.earlier[k] = Math.min(placedWords, r.earlier[next]! + (earlier ? 1 : 0));
		r.words[k] = placed ? [k, ...r.words[next]!.slice(0, placedWords - 1)] : r.words[next]!;
	}
	return r;
}

// The secret of a placed row's tool named at `at`: before the subcommand
// other words may stand (global options and their values); once it begins,
// its words follow one another.
function positionalSecret(row: PlacedRow, r: PlacedReading, words: Word[], at: number, spans: Span[]): void {
	const path = splitList(row.subcommand);
	let from = at + 1;
	if (path.length > 0) {
		const first = r.pathStart[at + 1]!;
		if (first < 0) return;
		from = first + 1;
		for (let p = 1; p < path.length; p++, from++) {
			if (from >= words.length || isOperator(words[from]!)) return;
			if ((row.anyCase ? lowered(words[from]!.text) : words[from]!.text) !== path[p]) return;
		}
	}
	if (from >= words.length || isOperator(words[from]!) || !r.given[from]) return;
	const word = r.words[from]![Math.max(0, row.place - r.earlier[from]!)]!;
	if (word >= 0) maskValue(words[word]!, 0, row.part, spans);
}

// The tools that set named values from their command line, a name and then
// its value (aws configure set NAME VALUE, rclone config create REMOTE TYPE
// NAME VALUE...): the value of a secret-named name is a secret. The path
// is the tool's words that come first, in order.
const setterRows: readonly { programs: string; path: string }[] = [
	{ programs: 'aws', path: 'configure set' },
	{ programs: 'rclone', path: 'config create' },
	{ programs: 'rclone', path: 'config update' },
	{ programs: 'rclone', path: 'config password' },
	{ programs: 'npm pnpm yarn', path: 'config set' }
];

const setterPrograms: ReadonlySet<string> = new Set(setterRows.flatMap((row) => splitList(row.programs)));

// `passed` holds one place per row and word, in the state of how many of
// the path's words have been read.
function setterValues(words: Word[], at: number, passed: Passed[], spans: Span[]): void {
	if (!setterPrograms.has(program(words[at]!))) return;
	for (const [r, row] of setterRows.entries()) {
		if (!listed(row.programs, program(words[at]!))) continue;
		const path = splitList(row.path);
		let matched = 0;
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			if (!passed[r]!.first(k, matched)) break;
			const w = words[k]!.text;
			if (w.startsWith('-')) continue;
			if (matched < path.length) {
				// Before the path, global options and their values may stand;
				// once it begins, its words follow one another.
				if (w === path[matched]) matched++;
				else if (matched > 0) break;
				continue;
			}
			if (!w.includes('=') && secrecy(w) !== 'plain' && takesValue(words, k + 1)) {
				maskFrom(words[k + 1]!, 0, spans);
				k++;
			}
		}
	}
}

// What an echo or printf writes into the pipe of a command that reads its
// password from standard input; `pipe` is where the reader's command
// begins, and every reader of one command finds the same.
function pipedPassword(words: Word[], pipe: number, spans: Span[]): void {
	if (pipe === 0 || words[pipe - 1]!.text !== '|') return;
	let stage = pipe - 1;
	while (stage > 0 && !isOperator(words[stage - 1]!)) stage--;
	for (let k = stage; k + 1 < pipe; k++) {
		if (program(words[k]!) !== 'echo' && program(words[k]!) !== 'printf') continue;
		for (let v = k + 1; v + 1 < pipe; v++) {
			const w = words[v]!.text;
			if (!w.startsWith('-') && !w.includes('%')) maskFrom(words[v]!, 0, spans);
		}
		return;
	}
}

// What a here-string gives the command that reads its password from
// standard input (gh auth login --with-token <<< TOKEN), the reader's
// command beginning at `start`.
function hereString(words: Word[], start: number, spans: Span[]): void {
	for (let k = start; k < words.length && !isOperator(words[k]!); k++) {
		const w = words[k]!.text;
		if (w === '<<<') {
			if (k + 1 < words.length && !isOperator(words[k + 1]!)) maskFrom(words[k + 1]!, 0, spans);
		} else if (w.startsWith('<<<')) maskFrom(words[k]!, 3, spans);
	}
}

// The flags that make a command read its password or token from standard
// input, whatever the program.
const stdinFlags: ReadonlySet<string> = new Set(['--password-stdin', '--pass-stdin', '--with-token']);
// sudo's options that take the next word as their value.
const sudoValued = '-u -g -h -p -C -U -r -t -D -T -R';

// Whether sudo at `at` reads its password from standard input (-S), among
// the options before the command it runs. What the options from a place on
// tell is kept in `known` (0 not yet read, 1 no, 2 yes), so that the
// options after many a sudo are read once.
function sudoReadsStdin(words: Word[], at: number, known: Uint8Array): boolean {
	const read: number[] = [];
	let yes = false;
	for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
		if (known[k] !== 0) {
			yes = known[k] === 2;
			break;
		}
		read.push(k);
		const w = words[k]!.text;
		if (!w.startsWith('-') || w === '--') break;
		if (flagsHold(w, 'S') || w === '--stdin') {
			yes = true;
			break;
		}
		if (listed(sudoValued, w)) k++;
	}
	for (const k of read) known[k] = yes ? 2 : 1;
	return yes;
}

// The shells whose -c takes a command line as its value, and their options
// that take the next word.
const shells = 'sh bash dash zsh ksh mksh ash yash fish csh tcsh';
const shellValued = '-o +o -O +O';
// su and runuser run their -c (or --command) through the user's shell; the
// flags that may stand in one word before the c, and its command after it
// (-c'...', -lc'...'). They read a long option by any start of it that no
// other option has (--comm, --c), from the shortest one on.
const switchUsers = 'su runuser';
const switchUserFlags = 'flmpP';
const switchUserCommands: readonly { name: string; shortest: number }[] = [
	{ name: '--command', shortest: 3 },
	{ name: '--session-command', shortest: 4 }
];
// PowerShell runs the value of -Command (or -c, or the start of -Command
// from -com on: it reads its options by any unambiguous start, in any
// case); these of its options take the next word.
const powerShells = 'pwsh pwsh.exe powershell powershell.exe';
const powerShellValued =
	'-executionpolicy -ex -ep -workingdirectory -wd -windowstyle -w -outputformat -of -inputformat -if -configurationname -settingsfile -custompipename -version -v';
const powerShellCommand = '-command';
const powerShellCommandStart = 4;
// cmd runs what follows its /c (or /k) as a command line, also where it
// runs on into it (/c"...").
const cmds = 'cmd cmd.exe';
const cmdRuns = '/c /k';
// How deep command lines inside command lines are read.
const mostDepth = 4;

// ssh's options that take the next word as their value: its first other
// word is the host, and the words after it the command run there.
const sshValued = '-B -b -c -D -E -e -F -I -i -J -L -l -m -O -o -p -Q -R -S -W -w';

const lowered = (w: string): string => w.replace(/[A-Z]/g, (c) => c.toLowerCase());

// Where su's command begins in a word of its flags that ends in c or runs
// on into the command (-c, -lc, -c'...'): the word's length when the
// command is the next word; undefined when the word is no such flag.
function switchUserCommand(w: string): number | undefined {
	if (w.length < 2 || w.charAt(0) !== '-' || w.charAt(1) === '-') return undefined;
	let k = 1;
	while (k < w.length && w.charAt(k) !== 'c' && switchUserFlags.includes(w.charAt(k))) k++;
	// The flags a word holds before the c may be any letters (-xc).
	if (k === w.length || w.charAt(k) !== 'c') return flagsHold(w, 'c') && w.endsWith('c') ? w.length : undefined;
	return k + 1;
}

// The states in which the readings of command lines pass a place.
const through = { shellOptions: 0, shellOptionsGivenC: 1, switchUserWords: 2, powerShellOptions: 3, cmdOptions: 4, sshOptions: 5, runWords: 6 };

// The words that a shell, su, PowerShell, cmd, eval or ssh at `at` runs as
// command lines, each with where in it the command line begins (after eval,
// or after ssh's host, every word runs). A reading that comes to a place
// another one has passed in the same state stops: that one has given its
// words.
function commandLines(words: Word[], at: number, passed: Passed): [Word, number][] {
	const name = program(words[at]!);
	const out: [Word, number][] = [];
	const nextWord = (k: number): void => {
		if (k + 1 < words.length && !isOperator(words[k + 1]!)) out.push([words[k + 1]!, 0]);
	};
	if (listed(shells, name)) {
		let given = false;
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			if (!passed.first(k, given ? through.shellOptionsGivenC : through.shellOptions)) break;
			const w = words[k]!.text;
			if (w === '--') continue;
			if (w.startsWith('-') || w.startsWith('+')) {
				if (listed(shellValued, w)) k++;
				given = given || flagsHold(w, 'c');
				continue;
			}
			if (given) out.push([words[k]!, 0]);
			break;
		}
	} else if (listed(switchUsers, name)) {
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			if (!passed.first(k, through.switchUserWords)) break;
			const w = words[k]!.text;
			const option = w.split('=')[0]!;
			if (switchUserCommands.some((o) => option.length >= o.shortest && o.name.startsWith(option))) {
				if (option.length < w.length) out.push([words[k]!, option.length + 1]);
				else nextWord(k);
				break;
			}
			const from = switchUserCommand(w);
			if (from !== undefined) {
				if (from < w.length) out.push([words[k]!, from]);
				else nextWord(k);
				break;
			}
		}
	} else if (listed(powerShells, lowered(name))) {
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			if (!passed.first(k, through.powerShellOptions)) break;
			const w = lowered(words[k]!.text);
			if (w === '-c' || (w.length >= powerShellCommandStart && powerShellCommand.startsWith(w))) {
				nextWord(k);
				break;
			}
			if (!w.startsWith('-')) break;
			if (listed(powerShellValued, w)) k++;
		}
	} else if (listed(cmds, lowered(name))) {
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			if (!passed.first(k, through.cmdOptions)) break;
			const w = lowered(words[k]!.text);
			if (listed(cmdRuns, w)) {
				nextWord(k);
				break;
			}
			if (w.length > 2 && listed(cmdRuns, w.slice(0, 2))) {
				out.push([words[k]!, 2]);
				break;
			}
			if (!w.startsWith('/')) break;
		}
	} else if (name === 'eval' || name === 'ssh') {
		let host = name === 'eval';
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			if (!passed.first(k, host ? through.runWords : through.sshOptions)) break;
			const w = words[k]!.text;
			if (!host && w.startsWith('-')) {
				if (listed(sshValued, w)) k++;
				continue;
			}
			if (host) out.push([words[k]!, 0]);
			host = true;
		}
	}
	return out;
}

// A command line given as one word is a command line of its own: its
// secrets are found as the shell reads it, and masked where its characters
// stand in the word. Deeper than command lines are read, the rest is read
// once more as one line with every quote and backslash taken for a blank,
// so that every tool's password in it is masked all the same (a password
// that holds a quote or a blank may keep its part after it there).
function innerCommand(word: Word, from: number, depth: number, spans: Span[]): void {
	if (depth > mostDepth || from >= word.text.length) return;
	const text = depth === mostDepth ? word.text.slice(from).replace(/['"\\]/g, ' ') : word.text.slice(from);
	for (const [begin, end] of findSpans(text, depth + 1)) spans.push([word.at[from + begin]!, word.at[from + end - 1]! + 1]);
}

// A device net use connects (Z:, LPT1:), or * for the next one free.
const isDevice = (w: string): boolean => w === '*' || /^[A-Za-z0-9]+:$/.test(w);

// Windows' net takes a password as a word of its own: net use's after the
// share it connects (net use [DEVICE] \\HOST\SHARE PASSWORD /user:NAME, or
// after /user:NAME), net user's after the user's name (net user NAME
// PASSWORD /add); a * asks for it instead. Its options begin with a slash,
// and it reads its words in any case.
function netPassword(words: Word[], at: number, spans: Span[]): void {
	const name = lowered(program(words[at]!));
	if ((name !== 'net' && name !== 'net.exe') || at + 1 === words.length) return;
	const sub = lowered(words[at + 1]!.text);
	if (sub !== 'use' && sub !== 'user') return;
	// The password stands third at the latest: the words after do not count.
	const mostPlaced = 3;
	const placed: Word[] = [];
	for (let k = at + 2; k < words.length && !isOperator(words[k]!) && placed.length < mostPlaced; k++) if (!words[k]!.text.startsWith('/')) placed.push(words[k]!);
	const place = sub === 'use' && placed.length > 0 && isDevice(placed[0]!.text) ? 2 : 1;
	// net use's share is a \\HOST\SHARE (read as the shell reads it).
	if (sub === 'use' && (place > placed.length || !placed[place - 1]!.text.startsWith('\\'))) return;
	if (place < placed.length && placed[place]!.text !== '*') maskFrom(placed[place]!, 0, spans);
}

// Whether a word names a secret (private-key, preshared-key, password).
const namesSecret = (w: string): boolean => !w.startsWith('-') && !/[=:/<]/.test(w) && secrecy(w) !== 'plain';

// What a process substitution given where a secret is named writes (wg set
// wg0 private-key <(echo KEY)): the file it stands for holds the secret, so
// the words that echo or printf writes into it are masked, up to its close.
function substitutedSecret(words: Word[], at: number, spans: Span[]): void {
	if (at + 1 >= words.length || !namesSecret(words[at]!.text)) return;
	const opening = words[at + 1]!.text;
	if (!opening.startsWith('<(') || !['echo', 'printf'].includes(opening.slice(2))) return;
	for (let k = at + 2; k < words.length && !isOperator(words[k]!); k++) {
		const w = words[k]!;
		const closes = w.text.endsWith(')');
		const size = closes ? w.text.length - 1 : w.text.length;
		if (size > 0 && !w.text.startsWith('-') && !w.text.includes('%')) spans.push([w.at[0]!, w.at[size - 1]! + 1]);
		if (closes) return;
	}
}

function findSpans(text: string, depth: number): Span[] {
	const words = shellWords(text);
	const spans: Span[] = [];
	// Each reading of words after a word passes each place a bounded number
	// of times, whatever the line repeats.
	const toolsPassed = new Map<Tool, Passed>();
	const settersPassed = setterRows.map(() => new Passed(words.length));
	const placed = new Map<PlacedRow, PlacedReading>();
	const linesPassed = new Passed(words.length);
	const sudoKnown = new Uint8Array(words.length + 1);
	// The words read as command lines (from their start) of a shell, su,
	// PowerShell, cmd, eval or ssh before them.
	const read = new Set<Word>();
	// Where the command of the word at hand begins, and whether what a
	// reader of it is given has been masked.
	let command = 0;
	let givenMasked = false;
	for (let k = 0; k < words.length; k++) {
		const word = words[k]!;
		const w = word.text;
		if (isOperator(word)) {
			command = k + 1;
			givenMasked = false;
		}
		// wg pubkey reads a private key, and a secret named for a file that
		// is standard input (private-key /dev/stdin) is read there.
		const reader =
			stdinFlags.has(w) ||
			(program(word) === 'sudo' && sudoReadsStdin(words, k, sudoKnown)) ||
			(program(word) === 'wg' && words[k + 1]?.text === 'pubkey') ||
			(words[k + 1]?.text === '/dev/stdin' && namesSecret(w));
		substitutedSecret(words, k, spans);
		if (reader) {
			if (!givenMasked) {
				pipedPassword(words, command, spans);
				hereString(words, command, spans);
				givenMasked = true;
			}
		} else if (w.length > 2 && w.startsWith('-')) {
			const dashes = w.startsWith('--') ? 2 : 1;
			const equals = w.indexOf('=');
			const name = w.slice(dashes, equals < 0 ? undefined : equals);
			const part = dashes === 2 ? secretOption(name) : oneDashSecret(name);
			if (part !== undefined) {
				if (equals >= 0) maskValue(word, equals + 1, part, spans);
				else if (takesValue(words, k + 1) && !spokenOf(words[k + 1]!)) maskValue(words[k + 1]!, 0, part, spans);
			}
		}
		if (placedPrograms.has(lowered(program(word)))) {
			for (const row of placedRows) {
				// A tool that reads its words in any case runs on systems whose
				// file names are in any case too (NuGet.exe).
				if (!listed(row.programs, row.anyCase ? lowered(program(word)) : program(word))) continue;
				let reading = placed.get(row);
				if (reading === undefined) {
					reading = placedReading(row, words);
					placed.set(row, reading);
				}
				positionalSecret(row, reading, words, k, spans);
			}
		}
		setterValues(words, k, settersPassed, spans);
		netPassword(words, k, spans);
		const tool = toolOf.get(program(word));
		if (tool !== undefined) {
			let passed = toolsPassed.get(tool);
			if (passed === undefined) {
				passed = new Passed(words.length);
				toolsPassed.set(tool, passed);
			}
			toolOptions(tool, words, k, passed, spans);
		}
		for (const [line, from] of commandLines(words, k, linesPassed)) {
			if (from === 0 && read.has(line)) continue;
			innerCommand(line, from, depth, spans);
			read.add(line);
		}
	}
	// A word of several words (quoted, or its blanks escaped) is read as a
	// command line of its own wherever it stands: an echoed, logged or
	// labelled command ('Running: mysql -pX', logger "docker login -p X")
	// holds its tool's password as the command itself does.
	for (const word of words) if (/[ \t]/.test(word.text) && !read.has(word)) innerCommand(word, 0, depth, spans);
	return spans;
}

// The characters that a line read flat takes for blanks: quotes, backquotes,
// brackets, braces and commas, so that a command inside a JSON string, an
// argument list (['docker', 'login', '-p', 'X']) or backquotes is read as
// its words; a backslash before one of them goes with it. Two quotes alike
// side by side, escaped or not, stay an empty word. Parentheses stay too: a
// call's name (exp(...)) or a case's pattern (-passwd)) is no command.
const flatBlanks = /\\"\\"|\\'\\'|""|''|\\?["'`[\]{},]/g;

export function redactCommandOptions(text: string): string {
	const spans = findSpans(text, 0);
	// Read flat as well, without command lines inside: its characters stand
	// where the text's do.
	const flat = text.replace(flatBlanks, (c) => (c.length === 4 ? `  ${c.charAt(1)}${c.charAt(1)}` : c === '""' || c === "''" ? c : ' '.repeat(c.length)));
	if (flat !== text) spans.push(...findSpans(flat, mostDepth + 1));
	return masked(text, spans);
}
