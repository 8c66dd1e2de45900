// Passwords and tokens handed to common tools on their command line, as a
// build script under `set -x` prints them, rule for rule as the hub finds
// them: the value of a secret-named long option (--password X, --token X),
// the password options of the tools that have a short one (docker login -p
// X, mysql -pX, sshpass -p X, curl -u user:X), the secrets some tools take
// in a place of their own (htpasswd -b FILE USER X, vault login X), the
// secret-named values that setters set (aws configure set
// aws_secret_access_key X) and what is echoed into --password-stdin become
// the marker.

import { redacted } from './log-text';
import { words as nameWords, secrecy } from './secret-names';

// One shell word: where it stands in the text, and its characters as the
// shell reads them (quotes and escapes undone), each with where it stands.
interface Word {
	begin: number;
	end: number;
	text: string;
	at: number[];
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
			if (quote === "'") {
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
			else if (c === "'" || c === '"') {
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

const program = (w: Word): string => w.text.slice(w.text.lastIndexOf('/') + 1);

type Span = [number, number];

// The word's characters from `from` on, when there are any; the quotes
// around them stay.
function maskFrom(w: Word, from: number, spans: Span[]): void {
	if (from < w.at.length) spans.push([w.at[from]!, w.at[w.at.length - 1]! + 1]);
}

// The whole value is the secret, or what follows user and a separator.
type Part = '' | ':' | '%' | ',';

function maskValue(w: Word, from: number, part: Part, spans: Span[]): void {
	if (part === '') {
		maskFrom(w, from, spans);
		return;
	}
	const at = w.text.indexOf(part, from);
	if (at >= 0) maskFrom(w, at + 1, spans);
}

const noSecretFirstWords: ReadonlySet<string> = new Set(['no', 'ask', 'with', 'prompt', 'use']);
const secretLastWords: ReadonlySet<string> = new Set(['password', 'passwd', 'passphrase', 'passcode', 'pass', 'pwd', 'token', 'secret', 'bearer']);

// The long options whose value is a secret: their last word names one
// (--password, --registry-token, --client-secret, --oauth2-bearer), or they
// end in an API or secret key. Flags that only say where a secret comes
// from (--password-stdin, --token-file) or that none is wanted
// (--no-password, --ask-pass) take no secret.
function secretOption(name: string): boolean {
	const w = nameWords(name);
	if (w.length === 0 || noSecretFirstWords.has(w[0]!)) return false;
	if (secretLastWords.has(w[w.length - 1]!)) return true;
	// The words joined, as normalise would join them again.
	const n = w.join('');
	return n.endsWith('apikey') || n.endsWith('secretkey') || n.endsWith('authkey');
}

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
	{ programs: 'docker podman nerdctl buildah skopeo helm oras az finch', subcommand: 'login', wrapper: false, clusters: false, spaced: '-p', attached: '-p', part: '' },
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
	{ programs: 'xfreerdp xfreerdp3 wlfreerdp sdl-freerdp sdl-freerdp3', subcommand: '', wrapper: false, clusters: false, spaced: '', attached: '/p:', part: '' }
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

// The options of one tool named at `at`, up to the end of its command.
function toolOptions(tool: Tool, words: Word[], at: number, spans: Span[]): void {
	let afterSubcommand = tool.subcommand === '';
	for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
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
// that writes no file) and the token of vault login (its first). Options
// named in `valued` take the next word; in a tool that takes pairs, a
// KEY=VALUE word is no place of its own (the pair rule sees to its value).
interface PlacedRow {
	program: string;
	subcommand: string; // that must come first, when not empty
	valued: string; // options whose value is the next word
	when: string; // a flag that must be given for a secret to stand, or ''
	earlier: string; // a flag that moves the secret one place forward, or ''
	place: number; // the secret's place among the tool's words, from 0
	pairs: boolean;
}

const placedRows: readonly PlacedRow[] = [
	{ program: 'htpasswd', subcommand: '', valued: '-C -r', when: 'b', earlier: 'n', place: 2, pairs: false },
	{
		program: 'vault',
		subcommand: 'login',
		valued:
			'-method -path -field -format -address -agent-address -namespace -ns -ca-cert -ca-path -client-cert -client-key -tls-server-name -wrap-ttl -mfa -header -unlock-key',
		when: '',
		earlier: '',
		place: 0,
		pairs: true
	}
];

// Whether a word of one-letter flags (-bc, -nbB) holds the letter.
const flagsHold = (w: string, letter: string): boolean => letter !== '' && /^-[A-Za-z]+$/.test(w) && w.slice(1).includes(letter);

const listed = (list: string, word: string): boolean => splitList(list).includes(word);

const placedPrograms: ReadonlySet<string> = new Set(placedRows.map((row) => row.program));

function positionalSecrets(words: Word[], at: number, spans: Span[]): void {
	if (!placedPrograms.has(program(words[at]!))) return;
	for (const row of placedRows) {
		if (program(words[at]!) !== row.program) continue;
		let afterSubcommand = row.subcommand === '';
		let given = row.when === '';
		let place = row.place;
		const placed: Word[] = [];
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
			const w = words[k]!.text;
			if (!afterSubcommand) {
				afterSubcommand = w === row.subcommand;
				continue;
			}
			if (w.startsWith('-')) {
				// As vault reads --method as -method.
				const name = w.split('=')[0]!.replace(/^--/, '-');
				if (!w.includes('=') && listed(row.valued, name)) k++;
				given = given || flagsHold(w, row.when);
				if (flagsHold(w, row.earlier) && place > 0) place--;
				continue;
			}
			if (row.pairs && w.includes('=')) continue;
			placed.push(words[k]!);
		}
		if (given && place < placed.length) maskFrom(placed[place]!, 0, spans);
	}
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

function setterValues(words: Word[], at: number, spans: Span[]): void {
	if (!setterPrograms.has(program(words[at]!))) return;
	for (const row of setterRows) {
		if (!listed(row.programs, program(words[at]!))) continue;
		const path = splitList(row.path);
		let matched = 0;
		for (let k = at + 1; k < words.length && !isOperator(words[k]!); k++) {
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
// password from standard input.
function pipedPassword(words: Word[], reader: number, spans: Span[]): void {
	let pipe = reader;
	while (pipe > 0 && !isOperator(words[pipe - 1]!)) pipe--;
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

export function redactCommandOptions(text: string): string {
	const words = shellWords(text);
	const spans: Span[] = [];
	for (let k = 0; k < words.length; k++) {
		const word = words[k]!;
		const w = word.text;
		if (w === '--password-stdin' || w === '--pass-stdin') pipedPassword(words, k, spans);
		else if (w.length > 2 && w.startsWith('--')) {
			const equals = w.indexOf('=');
			if (secretOption(w.slice(2, equals < 0 ? undefined : equals))) {
				if (equals >= 0) maskFrom(word, equals + 1, spans);
				else if (takesValue(words, k + 1) && !spokenOf(words[k + 1]!)) maskFrom(words[k + 1]!, 0, spans);
			}
		}
		positionalSecrets(words, k, spans);
		setterValues(words, k, spans);
		const tool = toolOf.get(program(word));
		if (tool !== undefined) toolOptions(tool, words, k, spans);
	}
	if (spans.length === 0) return text;
	spans.sort((a, b) => a[0] - b[0]);
	let out = '';
	let copied = 0;
	for (const [begin, end] of spans) {
		if (begin < copied) {
			copied = Math.max(copied, end);
			continue;
		}
		out += text.slice(copied, begin) + redacted;
		copied = end;
	}
	return out + text.slice(copied);
}
