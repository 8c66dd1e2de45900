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
// then 16 capitals or digits), and a secret access key: exactly 40
// characters of base64 without padding holding capitals, small letters and
// digits, as a random key does and no word, path or hex digest of that
// length does.
const accessKeyId = /(?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9])/g;
const secretKeyRun = /(?<![A-Za-z0-9+/])[A-Za-z0-9+/]{40}(?![A-Za-z0-9+/=])/g;
const secretKeyMix = (run: string): boolean => /[A-Z]/.test(run) && /[a-z]/.test(run) && /[0-9]/.test(run);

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
	text = text.replace(accessKeyId, redacted);
	text = text.replace(secretKeyRun, (run) => (secretKeyMix(run) ? redacted : run));
	return text;
}
