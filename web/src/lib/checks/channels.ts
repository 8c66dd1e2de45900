// Which notification channels a check alerts and how often a still-down
// check is announced again: the editor's part of the form, its one rule,
// what it sends, and the sentence a half-finished save ends with.
import type { ApiError, FieldProblem, Result } from '$lib/hub/errors';
import type { CheckProblems } from './form';

export interface Channel {
	id: string;
	name: string;
	kind: string;
	onByDefault: boolean;
}

export interface Choices {
	channelIds: string[];
	resendEveryBeats: number;
}

export interface ChoiceForm {
	channelIds: string[];
	resend: string;
}

export const channelKinds: Readonly<Record<string, string>> = { WEBHOOK: 'Webhook', NTFY: 'ntfy', EMAIL: 'Email', APPRISE: 'Apprise' };
export const channelKindWord = (kind: string) => channelKinds[kind] ?? kind;

// What a check without stored choices has.
export const noChoices: Choices = { channelIds: [], resendEveryBeats: 0 };

export const choiceTexts = {
	resend: 'Whole number, 0 or more.',
	refusedResend: 'The hub refused this interval.',
	notLoaded: 'Channels did not load.',
	addedWithout: 'Check added; channels were not.',
	channelsOnly: 'Channels saved; check was not.',
	notSaved: 'Channels were not saved.'
} as const;

// A new check starts with the channels marked on by default; a stored one
// with its own choices.
export const newChoiceForm = (channels: readonly Channel[]): ChoiceForm => ({ channelIds: channels.filter((c) => c.onByDefault).map((c) => c.id), resend: '0' });
export const choiceFormOf = (stored: Choices): ChoiceForm => ({ channelIds: [...stored.channelIds], resend: String(stored.resendEveryBeats) });

export const resendProblem = (form: ChoiceForm): string | null => (/^[0-9]{1,6}$/.test(form.resend.trim()) ? null : choiceTexts.resend);

const sorted = (ids: readonly string[]) => [...new Set(ids)].sort();

export const choicesInput = (form: ChoiceForm): Choices => ({ channelIds: sorted(form.channelIds), resendEveryBeats: Number(form.resend.trim()) });

export function choicesChanged(form: ChoiceForm, stored: Choices): boolean {
	const next = choicesInput(form);
	return next.resendEveryBeats !== stored.resendEveryBeats || next.channelIds.join() !== sorted(stored.channelIds).join();
}

// Where the hub's refusal of the choices shows: a refused resend value at
// its field, anything else at the channels.
export function choiceProblems(fields: readonly FieldProblem[] | undefined, message: string): { resend?: string; channels?: string } {
	const out: { resend?: string; channels?: string } = {};
	for (const f of fields ?? []) {
		if (/resendEveryBeats$/.test(f.field)) out.resend = choiceTexts.refusedResend;
		else out.channels = out.channels ? `${out.channels} ${f.message}` : f.message;
	}
	if (!out.resend && !out.channels) out.channels = message;
	return out;
}

export interface SaveEnd<C> {
	// The check as the hub now holds it, when this save stored it.
	stored: C | null;
	// What to show when the save did not end well.
	problems: CheckProblems | null;
	// Nothing was sent: the form equalled what was stored.
	nothing: boolean;
}

// A save: the check first (created, or its change sent), then its choices
// when they changed. An edited check's choices are its own and are saved
// even when the check's change was refused; a new check's wait for it.
export async function saveCheckAndChoices<C extends { id: string }>(steps: {
	held: C | null;
	sendCheck: (() => Promise<Result<C>>) | null;
	choicesDue: boolean;
	sendChoices: (checkId: string) => Promise<CheckProblems | null>;
	refusal: (error: ApiError) => CheckProblems;
}): Promise<SaveEnd<C>> {
	const { held, sendCheck, choicesDue, sendChoices, refusal } = steps;
	if (!sendCheck && !choicesDue) return { stored: null, problems: null, nothing: true };
	const answer = sendCheck ? await sendCheck() : null;
	if (answer && !answer.ok) {
		const problems = refusal(answer.error);
		if (held && choicesDue) {
			const refused = await sendChoices(held.id);
			if (refused) Object.assign(problems, refused);
			else problems.top = problems.top ? `${choiceTexts.channelsOnly} ${problems.top}` : choiceTexts.channelsOnly;
		}
		return { stored: null, problems, nothing: false };
	}
	const stored = answer ? answer.data : null;
	const check = stored ?? held;
	if (choicesDue && check) {
		const refused = await sendChoices(check.id);
		if (refused) return { stored, problems: { top: held ? choiceTexts.notSaved : choiceTexts.addedWithout, ...refused }, nothing: false };
	}
	return { stored, problems: null, nothing: false };
}
