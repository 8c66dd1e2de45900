// SHA-256 fingerprints of keys and certificates: the hub gives 64
// hexadecimal digits, the 32 pairs of a certificate's joined by ":", or
// OpenSSH's "SHA256:" and unpadded base64; they are
// compared as 64 lower-case hex digits and shown as upper-case pairs, with
// OpenSSH's form beside them for an SSH key, which is what `ssh-keygen -l`
// prints and every SSH user compares with.

export function fingerprintHex(value: string): string | null {
	const text = value.trim();
	if (/^[0-9a-fA-F]{64}$/.test(text)) return text.toLowerCase();
	if (/^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){31}$/.test(text)) return text.replaceAll(':', '').toLowerCase();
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

// "SHA256:" and the unpadded base64 of the digest; a value in neither form
// gives null.
export function fingerprintOpenSsh(value: string): string | null {
	const hex = fingerprintHex(value);
	if (hex === null) return null;
	const binary = String.fromCharCode(...(hex.match(/../g) ?? []).map((pair) => parseInt(pair, 16)));
	return `SHA256:${btoa(binary).replace(/=+$/, '')}`;
}

export function sameFingerprint(a: string | null | undefined, b: string | null | undefined): boolean {
	if (!a || !b) return false;
	const x = fingerprintHex(a);
	return x !== null && x === fingerprintHex(b);
}
