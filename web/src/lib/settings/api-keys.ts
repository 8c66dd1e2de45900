// The API keys section's rules: the words shown for a key, the create form's
// expiry choices and checks, the hub's failures as the form tells them, and
// where focus goes after a revoke.
import type { ApiError } from '$lib/hub/errors';
import type { ApiKey, ApiKeyInput, KeyScope, MadeFor } from '$lib/operations/api-keys';

export const scopeWords: Record<KeyScope, string> = { READ: 'Read', WRITE: 'Write' };
export const madeForWords: Record<MadeFor, string> = { USER: 'A script I run', AGENT: 'An AI agent' };

export const maxNameLength = 64;
const dayMs = 86_400_000;
// A year's key ends 5 minutes short, so it is within the hub's one year
// when the request arrives.
export const longestLifetimeMs = 365 * dayMs - 5 * 60_000;

export type ExpiryChoice = '30d' | '90d' | '1y' | 'date';
export const expiryChoices: { value: ExpiryChoice; label: string }[] = [
	{ value: '30d', label: '30 days' },
	{ value: '90d', label: '90 days' },
	{ value: '1y', label: '1 year' },
	{ value: 'date', label: 'On a date' }
];

export interface KeyForm {
	name: string;
	scope: KeyScope;
	madeFor: MadeFor | null;
	expiry: ExpiryChoice;
	date: string;
}

export const newKeyForm = (): KeyForm => ({ name: '', scope: 'READ', madeFor: null, expiry: '90d', date: '' });

export interface KeyProblems {
	name?: string;
	madeFor?: string;
	expiry?: string;
}

// The order focus looks for the first failing field.
export const problemOrder = ['name', 'madeFor', 'expiry'] as const;

// Local midnight at the start of a day written year-month-day, or null for
// text that is no real calendar day.
export function startOfDay(text: string): Date | null {
	const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
	if (!m) return null;
	const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
	const at = new Date(year, month - 1, day);
	return at.getFullYear() === year && at.getMonth() === month - 1 && at.getDate() === day ? at : null;
}

export function dayText(at: Date): string {
	const two = (n: number) => String(n).padStart(2, '0');
	return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
}

// The days the date input offers: today to the last day whose start is
// within the longest lifetime.
export function dateBounds(now: Date): { min: string; max: string } {
	const last = new Date(now.getTime() + longestLifetimeMs);
	return { min: dayText(now), max: dayText(new Date(last.getFullYear(), last.getMonth(), last.getDate())) };
}

export function expiryOf(form: Pick<KeyForm, 'expiry' | 'date'>, now: Date): { at: Date } | { problem: string } {
	if (form.expiry === '30d') return { at: new Date(now.getTime() + 30 * dayMs) };
	if (form.expiry === '90d') return { at: new Date(now.getTime() + 90 * dayMs) };
	if (form.expiry === '1y') return { at: new Date(now.getTime() + longestLifetimeMs) };
	const at = startOfDay(form.date);
	if (!at) return { problem: 'Choose an expiry date.' };
	if (at.getTime() <= now.getTime()) return { problem: 'Choose a date after today.' };
	if (at.getTime() > now.getTime() + longestLifetimeMs) return { problem: 'Choose a date at most one year away.' };
	return { at };
}

// The note under the expiry choice while the date choice is open.
export function dateNote(form: Pick<KeyForm, 'expiry' | 'date'>, now: Date, format: (at: Date) => string): string {
	const expiry = expiryOf(form, now);
	return 'at' in expiry ? `Stops working on ${format(expiry.at)}.` : 'At most one year away.';
}

// Every rule at once: the problems, or the input to send.
export function checkKeyForm(form: KeyForm, now: Date): { problems: KeyProblems } | { input: ApiKeyInput } {
	const problems: KeyProblems = {};
	const name = form.name.trim();
	const length = [...name].length;
	if (length === 0) problems.name = 'Enter a name.';
	else if (length > maxNameLength) problems.name = `Use at most ${maxNameLength} characters.`;
	if (form.madeFor === null) problems.madeFor = 'Choose who uses the key.';
	const expiry = expiryOf(form, now);
	if ('problem' in expiry) problems.expiry = expiry.problem;
	if (Object.keys(problems).length > 0 || form.madeFor === null || !('at' in expiry)) return { problems };
	return { input: { name, scope: form.scope, madeFor: form.madeFor, expiresAt: expiry.at.toISOString() } };
}

export function createFailure(error: ApiError): string {
	switch (error.code) {
		case 'CONFLICT':
			return 'This name is taken.';
		case 'VALIDATION':
			return 'The hub refused the name or date.';
		case 'FORBIDDEN':
			return 'This sign-in cannot make API keys.';
		case 'unreachable':
			return 'The hub did not answer.';
		case 'malformed':
			return 'The hub sent an unreadable answer.';
		default:
			return 'The hub did not make the key.';
	}
}

// A date as the local date in the medium style; text that is no date
// shows a dash.
export function dateWords(text: string | null, locale?: string): string {
	const at = text === null ? NaN : Date.parse(text);
	return Number.isNaN(at) ? '—' : new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(new Date(at));
}

export const isExpired = (key: Pick<ApiKey, 'expiresAt'>, now: number) => {
	const at = Date.parse(key.expiresAt);
	return !Number.isNaN(at) && at <= now;
};

// After the key at `index` is revoked: the key now in its place, else the
// one before it, else none (focus goes to "Create API key").
export function focusAfterRevoke(remaining: readonly Pick<ApiKey, 'id'>[], index: number): string | null {
	return (remaining[index] ?? remaining[index - 1])?.id ?? null;
}
