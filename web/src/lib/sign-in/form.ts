// The sign-in form's rules, its six code boxes and its messages.
import { sentences, type ApiError, type Result } from '$lib/hub/errors';
import type { LoginInput } from '$lib/operations/account';

export type FieldName = 'username' | 'password' | 'totpCode';
export type Problems = Partial<Record<FieldName, string>>;

export const rules: Record<FieldName, (value: string) => string | undefined> = {
	username: (value) => (value.trim() === '' ? 'Type your user name.' : undefined),
	password: (value) => (value === '' ? 'Type your password.' : undefined),
	totpCode: (value) => (value !== '' && !/^[0-9]{6}$/.test(value) ? 'The code is six digits.' : undefined)
};

export function problemsOf(values: Record<FieldName, string>): Problems {
	const out: Problems = {};
	for (const name of ['username', 'password', 'totpCode'] as const) {
		const problem = rules[name](values[name]);
		if (problem) out[name] = problem;
	}
	return out;
}

// The input sent to the hub: no code means no `totpCode` at all.
export function loginInput(username: string, password: string, code: string): LoginInput {
	return code === '' ? { username: username.trim(), password } : { username: username.trim(), password, totpCode: code };
}

export const codeLength = 6;

export interface Boxes {
	digits: string[];
	focus: number;
}

export const emptyBoxes = (): string[] => Array.from({ length: codeLength }, () => '');

// Typing or pasting into box `index`: only digits are kept and fill from
// that box onward; six or more digits fill all six from the first.
export function enterDigits(digits: string[], index: number, text: string): Boxes {
	const typed = text.replace(/[^0-9]/g, '');
	const next = [...digits];
	if (typed.length === 0) return { digits: next, focus: index };
	const from = typed.length >= codeLength ? 0 : index;
	let at = from;
	for (const digit of typed.slice(0, codeLength)) {
		if (at >= codeLength) break;
		next[at++] = digit;
	}
	return { digits: next, focus: Math.min(at, codeLength - 1) };
}

// Backspace clears the focused box, or the one before it when it is empty.
export function backspace(digits: string[], index: number): Boxes {
	const next = [...digits];
	if (next[index] !== '') {
		next[index] = '';
		return { digits: next, focus: index };
	}
	const before = Math.max(0, index - 1);
	next[before] = '';
	return { digits: next, focus: before };
}

export const fullCode = (digits: string[]): string | null => (digits.every((d) => /^[0-9]$/.test(d)) ? digits.join('') : null);

export interface Failure {
	message: string;
	problems: Problems;
	unreachable: boolean;
	// In a browser, the hub's own address to go to, when the hub refused the
	// page's address (a page at http://localhost for a hub at 127.0.0.1).
	ownAddress: string | null;
}

// The hub's word for a browser sign-in from a page that is not its own.
export const otherOriginSentence = "Sign in from the hub's own address.";

// What a browser page that is not the hub's own address is told: at once
// where the hub names that address, else when the hub refuses the sign-in.
export const elsewhereTexts = {
	atOnce: "Open this page at the hub's own address: the hub signs a browser in only there.",
	refused: "The hub signs a browser in only at its own address: open this page there."
} as const;

// The hub's own origin as the page's Content-Security-Policy names it, by
// the hub's WebSocket origin (ws:// for http, wss:// for https) among the
// connect sources; null when it names none.
export function ownOriginOfPolicy(policy: string | null): string | null {
	const connect = /(?:^|;)\s*connect-src\s([^;]*)/i.exec(policy ?? '')?.[1] ?? '';
	for (const source of connect.trim().split(/\s+/)) {
		const match = /^(wss?):\/\/([^/?#\s]+)$/.exec(source);
		if (match) return webOrigin(`${match[1] === 'wss' ? 'https' : 'http'}://${match[2]}`);
	}
	return null;
}

// The hub's own address when this browser page is not at it, so that a
// sign-in from here would be refused; null when it is, or when the hub
// names none.
export function pageElsewhere(policy: string | null, pageOrigin: string): string | null {
	const own = ownOriginOfPolicy(policy);
	return own !== null && own !== pageOrigin ? own : null;
}

// What a failed sign-in tells the operator, in a browser or in the desktop
// app (which names the hub address where a browser names the page).
export function failureOf(error: ApiError, desktop = false): Failure {
	const problems: Problems = {};
	if (error.code === 'VALIDATION') {
		for (const { field, message } of error.fields ?? []) {
			if (field === 'username' || field === 'password' || field === 'totpCode') problems[field] = message;
		}
	}
	const ownAddress = !desktop && error.code === 'FORBIDDEN' && error.message === otherOriginSentence ? webOrigin(error.origin) : null;
	return { message: desktop ? desktopMessage(error) : browserMessage(error), problems, unreachable: error.code === 'unreachable', ownAddress };
}

// An http or https origin and nothing more, fit to be a link; else null.
function webOrigin(text: string | undefined): string | null {
	if (text === undefined) return null;
	try {
		const url = new URL(text);
		return (url.protocol === 'http:' || url.protocol === 'https:') && url.origin === text ? text : null;
	} catch {
		return null;
	}
}

// The hub's answer to a sign-in whose turn for the password check did not
// come soon enough.
export const crowdedSentence = 'Too many sign-ins at once; try again in a moment.';

// What the page adds to it: the hub serves first a browser or desktop app
// that signed in to it before (it holds the hub's mark), however many
// strangers' sign-ins come; one that never did waits among them.
export const crowdedAdvice =
	'A crowd of sign-ins from many addresses can keep out a browser that never signed in to this hub, for as long as it lasts. Try again, or sign in with a browser or the desktop app that signed in here before: the hub serves those first.';

export const isCrowded = (error: ApiError) => error.code === 'UNAVAILABLE' && error.message === crowdedSentence;

export function desktopMessage(error: ApiError): string {
	return error.code === 'FORBIDDEN' || error.code === 'malformed' ? 'The hub refused. Check the VPN client and hub address.' : browserMessage(error);
}

export function browserMessage(error: ApiError): string {
	switch (error.code) {
		case 'UNAUTHENTICATED':
			return error.message === 'The access token could not be read.' ? "Can't sign in: can't read the key store." : 'Wrong user name, password or code.';
		case 'VALIDATION':
			return 'Check the marked fields.';
		case 'unreachable':
			// The hub client words a loopback hub's silence itself.
			return error.message === sentences.unreachableHere ? error.message : 'The hub did not answer. Check the VPN client.';
		case 'FORBIDDEN':
			return error.message === otherOriginSentence ? elsewhereTexts.refused : 'The hub refused sign-in from here. Check the VPN client and page address.';
		case 'malformed':
			return 'The hub refused. Check the VPN client.';
		case 'UNAVAILABLE':
			// The hub also answers so when sign-ins wait their turn: its own
			// sentence says to try again in a moment.
			return error.message === crowdedSentence ? `${crowdedSentence} ${crowdedAdvice}` : 'The hub cannot reach its database. Retry shortly.';
		default:
			return 'Sign-in failed. Retry.';
	}
}

// A browser keeps the hub's session in its cookie, which is Secure: some
// browsers drop such a cookie on a plain-http address, loopback included.
// The page cannot tell which browser it runs in, nor whether that is why
// the cookie went, so the words name it as a likely cause only.
export const sessionTexts = {
	plainHttp:
		'Signed in, but the browser did not keep the session. Some browsers drop secure cookies on a plain http address: use one that keeps them on loopback, or open the hub over HTTPS.',
	cookies: 'Signed in, but this browser did not keep the session. Allow cookies for the hub, then sign in again.'
} as const;

// What `me` right after a browser sign-in that the hub accepted tells: null
// while the session holds, else why the next page would ask again.
export function sessionLost(answer: Result<unknown>, pageOrigin: string): string | null {
	if (answer.ok || answer.error.code !== 'UNAUTHENTICATED') return null;
	return pageOrigin.startsWith('http:') ? sessionTexts.plainHttp : sessionTexts.cookies;
}
