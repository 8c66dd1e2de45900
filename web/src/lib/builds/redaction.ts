// Cleaning of a build step's output line before it joins the job log: the
// lines of a private key block, the builder's secrets (also cut off by the
// line limit), signed addresses, minisign keys and signatures, the
// bundler's signing-key variables, and bare cloud access keys.

export const redacted = '[redacted]';
export const cutMarker = ' [line cut]';

// The shortest secret worth looking for.
const shortestSecret = 8;

const beginKey = /-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY( BLOCK)?-----/;
const endKey = /-----END ([A-Z0-9]+ )*PRIVATE KEY( BLOCK)?-----/;

const signedAddress = /\bhttps?:\/\/[^\s"'<>]+/gi;
const signatureParameter = /[?&](X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token|Signature|sig|token)=/i;

// Base64 runs that begin as minisign's texts do: "untrusted comment:",
// a secret key (scrypt-encrypted or not), and a key or signature of its
// Ed25519 kinds.
const minisignText =
	/(?<![A-Za-z0-9+/=])(?:dW50cnVzdGVkIGNvbW1lbnQ6|RWRTY0Iy|RWQAAEIy|RWQ[A-Za-z0-9+/]{37,}|RUQ[A-Za-z0-9+/]{37,})[A-Za-z0-9+/]*={0,2}/g;

// The bundler's signing key and its password, as a build script may print
// them.
const signingVariable =
	/\b(TAURI_SIGNING_PRIVATE_KEY|TAURI_SIGNING_PRIVATE_KEY_PASSWORD|TAURI_PRIVATE_KEY|TAURI_KEY_PASSWORD|PELKO_SIGNING_PRIVATE_KEY|PELKO_SIGNING_PRIVATE_KEY_PASSWORD)=("[^"]*"|'[^']*'|\S*)/g;

// A cloud access key id (AKIA for a long-lived key, ASIA for a session's,
// then 16 capitals or digits), wherever no capital or digit runs on into it.
const accessKeyId = /(?<![A-Z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Z0-9])/g;

// A secret access key: 40 characters of base64 holding capitals, small
// letters and digits, as a random key does and no word, path or hex digest
// of that length does. A key may hold '/', and a path or address around it
// is written with '/' too, so a key is any 40 characters from a segment's
// start to a segment's end within a run of key characters. Inside a longer
// run a '/' at either end of those 40 belongs to the path, not the key; a
// run of exactly 40 stands alone between other characters, so its '/' at
// either end is the key's own. Padding after the run makes the whole run
// one base64 value (a digest, say): then only the whole run can be a key.
const secretKeyChars = 40;
const keyRun = /[A-Za-z0-9+/]+/g;
const secretKeyMix = (key: string): boolean => /[A-Z]/.test(key) && /[a-z]/.test(key) && /[0-9]/.test(key);

function secretKeySpans(text: string): [number, number][] {
	const spans: [number, number][] = [];
	for (const run of text.matchAll(keyRun)) {
		const from = run.index ?? 0;
		const to = from + run[0].length;
		const padded = text[to] === '=';
		// A '+' before a key is a sign of its own (a diff's added line), not
		// the key's: the key then begins right after it.
		const signedRun = to - from > secretKeyChars && text[from] === '+';
		for (let at = from; at + secretKeyChars <= to; at++) {
			const end = at + secretKeyChars;
			const first = at === from || (signedRun && at === from + 1);
			const starts = first || text[at - 1] === '/';
			const ends = end === to || text[end] === '/';
			const whole = first && end === to;
			const slashEnded = text[at] === '/' || text[end - 1] === '/';
			if (!starts || !ends || (!whole && slashEnded) || (padded && end === to && at !== from)) continue;
			if (secretKeyMix(text.slice(at, end))) spans.push([at, end]);
		}
	}
	return spans;
}

function redactCloudKeys(text: string): string {
	const spans = secretKeySpans(text);
	for (const id of text.matchAll(accessKeyId)) spans.push([id.index ?? 0, (id.index ?? 0) + id[0].length]);
	if (spans.length === 0) return text;
	spans.sort((a, b) => a[0] - b[0]);
	// One marker for spans that overlap or touch.
	let out = '';
	let copied = 0;
	let marked = false;
	for (const [begin, end] of spans) {
		if (marked && begin <= copied) {
			copied = Math.max(copied, end);
			continue;
		}
		out += text.slice(copied, begin) + redacted;
		copied = end;
		marked = true;
	}
	return out + text.slice(copied);
}

// The state a log keeps between lines: inside a private key block or not.
export interface RedactionState {
	inKey: boolean;
}

export const freshState = (): RedactionState => ({ inKey: false });

function replaceAll(text: string, secret: string): string {
	return text.split(secret).join(redacted);
}

function secrets(line: string, list: readonly string[]): string {
	const wanted = list.filter((s) => s.length >= shortestSecret);
	const cut = line.endsWith(cutMarker);
	let text = cut ? line.slice(0, -cutMarker.length) : line;
	for (const secret of wanted) text = replaceAll(text, secret);
	if (cut) {
		// A secret the line limit cut through: its beginning ends the text.
		for (const secret of wanted) {
			for (let n = Math.min(secret.length - 1, text.length); n >= 1; n--) {
				if (text.endsWith(secret.slice(0, n))) {
					text = text.slice(0, text.length - n) + redacted;
					break;
				}
			}
		}
		text += cutMarker;
	}
	return text;
}

export function redactLine(line: string, list: readonly string[], state: RedactionState): string {
	if (state.inKey) {
		if (endKey.test(line)) state.inKey = false;
		return redacted;
	}
	if (beginKey.test(line)) {
		state.inKey = !endKey.test(line.slice(line.search(beginKey) + 1));
		return redacted;
	}
	let text = secrets(line, list);
	text = text.replace(signedAddress, (address) => (signatureParameter.test(address) ? redacted : address));
	text = text.replace(minisignText, redacted);
	text = text.replace(signingVariable, (_all, name: string) => `${name}=${redacted}`);
	return redactCloudKeys(text);
}
