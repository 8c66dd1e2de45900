// The manual GitHub App form: its rules, the key's normalisation and the
// key file chooser's checks.
import type { GithubAppInput } from '$lib/operations/sources';

export const keyFileLimit = 16_384;
export const keyFileTooLarge = 'Too large for a private key. Choose the .pem file from GitHub.';
export const keyFileUnreadable = 'Could not read that file. Paste the key instead.';

export type AppField = 'label' | 'appId' | 'installationId' | 'privateKey';
export const fieldOrder: readonly AppField[] = ['label', 'appId', 'installationId', 'privateKey'];

const oneLinePem = /^(-----BEGIN [A-Z0-9 ]+-----)(.*?)(-----END [A-Z0-9 ]+-----)$/;

// A key pasted as one line between its markers becomes a standard PEM block
// of 64 columns; anything else is only trimmed.
export function normaliseKey(text: string): string {
	const trimmed = text.trim();
	if (trimmed.includes('\n') || trimmed.includes('\r')) return trimmed;
	const parts = oneLinePem.exec(trimmed);
	if (!parts) return trimmed;
	const body = parts[2]!.replace(/\s+/g, '');
	const lines = body.match(/.{1,64}/g) ?? [];
	return [parts[1]!, ...lines, parts[3]!].join('\n');
}

export interface AppFormCheck {
	problems: Partial<Record<AppField, string>>;
	first: AppField | null;
	input: GithubAppInput | null;
}

const digits = /^[0-9]+$/;

export function checkAppForm(form: GithubAppInput): AppFormCheck {
	const label = form.label.trim();
	const appId = form.appId.trim();
	const installationId = form.installationId.trim();
	const privateKey = normaliseKey(form.privateKey);
	const problems: Partial<Record<AppField, string>> = {};
	const length = [...label].length;
	if (length < 1 || length > 64) problems.label = 'Name: 1 to 64 characters.';
	if (!digits.test(appId)) problems.appId = 'The App ID is digits only.';
	if (!digits.test(installationId)) problems.installationId = 'The installation ID is digits only.';
	if (privateKey === '') problems.privateKey = 'Paste the private key or choose its .pem file.';
	const first = fieldOrder.find((f) => problems[f] !== undefined) ?? null;
	return { problems, first, input: first === null ? { label, appId, installationId, privateKey } : null };
}

// The chosen file's text, normalised, or the sentence that says why not.
export async function readKeyFile(file: { size: number; text(): Promise<string> }): Promise<{ ok: true; key: string } | { ok: false; problem: string }> {
	if (file.size > keyFileLimit) return { ok: false, problem: keyFileTooLarge };
	try {
		return { ok: true, key: normaliseKey(await file.text()) };
	} catch {
		return { ok: false, problem: keyFileUnreadable };
	}
}
