// The sign-in values a device may ask for during a session, and what the
// pane does with a request.
import type { DesktopProtocol } from './view';

export type FieldName = 'username' | 'domain' | 'password';

export interface Field {
	name: FieldName;
	label: string;
	secret: boolean;
}

const fields: Field[] = [
	{ name: 'username', label: 'Username', secret: false },
	{ name: 'domain', label: 'Domain', secret: false },
	{ name: 'password', label: 'Password', secret: true }
];

const allowed: Record<DesktopProtocol, readonly FieldName[]> = {
	RDP: ['username', 'domain', 'password'],
	VNC: ['username', 'password']
};

export const signInTexts = {
	refused: 'The device asked for a sign-in Pelko cannot give. Session ended.',
	cancelled: 'Sign-in cancelled. Session ended.',
	notSaved: 'The hub did not save the password. It was used for this session only.',
	saving: 'Saving password…',
	signingIn: 'Signing in…'
} as const;

export const signInTitle = (device: string) => `Sign in to ${device}`;
export const signInNote = (protocol: DesktopProtocol) =>
	`Sent to this ${protocol} session only. The hub keeps the password only with "Save password".`;

export type Request = { kind: 'ask'; fields: Field[] } | { kind: 'refuse' } | { kind: 'none' };

// What a `required` list asks of the operator. A list that was just
// answered and comes again means the device refused an answer (an empty
// one, say): it is asked again rather than waited on.
export function requested(protocol: DesktopProtocol, names: readonly string[]): Request {
	if (names.length === 0 || names.some((n) => !(allowed[protocol] as readonly string[]).includes(n))) return { kind: 'refuse' };
	return { kind: 'ask', fields: fields.filter((f) => names.includes(f.name)) };
}
