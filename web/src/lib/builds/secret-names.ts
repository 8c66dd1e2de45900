// Whether the name of a pair in a build log line is about secrets, judged as
// the hub judges key names: split into lower-case words (camel case and
// separators undone), so DB_PASSWORD, dbPassword and db-password are alike.
// A pair's name is made of ASCII letters, digits, '.', '-' and '_' only.

export type Secrecy = 'plain' | 'holder' | 'secret';

const isUpper = (c: string): boolean => c >= 'A' && c <= 'Z';
const isLower = (c: string): boolean => c >= 'a' && c <= 'z';
const isDigit = (c: string): boolean => c >= '0' && c <= '9';

// The lower-case words of a name; a final plural "s" is dropped.
export function words(name: string): string[] {
	const out: string[] = [];
	let word = '';
	let afterLowerOrDigit = false;
	const endWord = (): void => {
		if (word !== '') out.push(word);
		word = '';
	};
	for (let i = 0; i < name.length; i++) {
		const c = name.charAt(i);
		const upper = isUpper(c);
		if (upper && (afterLowerOrDigit || isLower(name.charAt(i + 1)))) endWord();
		if (!upper && !isLower(c) && !isDigit(c)) {
			endWord();
			afterLowerOrDigit = false;
			continue;
		}
		word += c.toLowerCase();
		afterLowerOrDigit = !upper;
	}
	endWord();
	const last = out.at(-1);
	if (last !== undefined && last.endsWith('s') && !last.endsWith('ss')) out[out.length - 1] = last.slice(0, -1);
	return out;
}

// The words joined without separator (API_Key and apiKeys both give apikey).
export const normalise = (name: string): string => words(name).join('');

const secretParts = [
	'password',
	'passwd',
	'passphrase',
	'passcode',
	'secret',
	'token',
	'jwt',
	'authorization',
	'cookie',
	'bearer',
	'privatekey',
	'privkey',
	'authkey',
	'basicauth',
	'proxyauth',
	'keymaterial',
	'totp',
	'otpauth',
	'recoverycode',
	'backupcode',
	'mfacode'
];
const secretWords = ['otp', 'pem', 'pass', 'pwd', 'pw', 'psk'];
// Unless it names a private key, a name is about what its last word names:
// PASSWORD_MIN_LENGTH is a length and TOKEN_FILE a file, whatever the words
// before them say.
const boundOrPlace: ReadonlySet<string> = new Set([
	'min',
	'max',
	'minimum',
	'maximum',
	'length',
	'len',
	'count',
	'size',
	'limit',
	'ttl',
	'timeout',
	'lifetime',
	'age',
	'expiry',
	'interval',
	'retry',
	'attempt',
	'file',
	'path',
	'dir',
	'directory',
	'folder'
]);

export function secrecy(name: string): Secrecy {
	const w = words(name);
	const n = w.join('');
	const pinCounts = !n.includes('cert') && !n.includes('tls') && !n.includes('spki');
	if (n.includes('key') && (n.includes('private') || n.includes('priv'))) return 'secret';
	if (w.length > 0 && boundOrPlace.has(w[w.length - 1]!)) return 'plain';
	if (secretParts.some((part) => n.includes(part))) return 'secret';
	if (w.some((x) => secretWords.includes(x) || (x === 'pin' && pinCounts))) return 'secret';
	if (n.length >= 7 && ['hostkey', 'publickey', 'nodekey', 'authorizedkey'].some((end) => n.endsWith(end))) return 'plain';
	if (w.at(-1) === 'key') return 'secret';
	if (['apikey', 'sshkey', 'accesskey', 'signingkey', 'encryptionkey'].some((end) => n.endsWith(end))) return 'secret';
	if (n.includes('credential') || w.includes('cred')) return w.at(-1) === 'id' ? 'plain' : 'holder';
	return 'plain';
}
