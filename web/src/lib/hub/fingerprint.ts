// SHA-256 fingerprints of keys and certificates: the hub gives either 64
// hexadecimal digits or OpenSSH's "SHA256:" and unpadded base64; they are
// compared as 64 lower-case hex digits and shown as upper-case pairs.

export function fingerprintHex(value: string): string | null {
	const text = value.trim();
	if (/^[0-9a-fA-F]{64}$/.test(text)) return text.toLowerCase();
	const ssh = /^SHA256:([A-Za-z0-9+/]{43})=?$/.exec(text);
	if (!ssh) return null;
	let binary: string;
	try {
		binary = atob(`${ssh[1]}=`);
	} catch {
		return null;
	}
	if (binary.length !== 32) return null;
	return [...binary].map((c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join('');
}

// "AB:CD:…"; a value in neither form is shown as it came.
export function fingerprintPairs(value: string): string {
	const hex = fingerprintHex(value);
	return hex === null ? value : (hex.match(/../g) ?? []).join(':').toUpperCase();
}

export function sameFingerprint(a: string | null | undefined, b: string | null | undefined): boolean {
	if (!a || !b) return false;
	const x = fingerprintHex(a);
	return x !== null && x === fingerprintHex(b);
}
