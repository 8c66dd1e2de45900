import { describe, expect, it } from 'vitest';
import type { ApiError, Result } from '$lib/hub/errors';
import { choiceFormOf, choiceProblems, choicesChanged, choicesInput, newChoiceForm, noChoices, resendProblem, saveCheckAndChoices } from './channels';
import type { CheckProblems } from './form';

const channels = [
	{ id: 'c2', name: 'Pager', kind: 'NTFY', onByDefault: true },
	{ id: 'c1', name: 'Mail', kind: 'EMAIL', onByDefault: false },
	{ id: 'c0', name: 'Hook', kind: 'WEBHOOK', onByDefault: true }
];

describe("a check's notification choices", () => {
	it('start a new check with the channels marked on by default, which is a change to save', () => {
		const form = newChoiceForm(channels);
		expect(form).toEqual({ channelIds: ['c2', 'c0'], resend: '0' });
		expect(choicesChanged(form, noChoices)).toBe(true);
		expect(choicesChanged(newChoiceForm([channels[1]!]), noChoices)).toBe(false);
	});

	it('send the channel ids sorted and once each', () => {
		expect(choicesInput({ channelIds: ['c2', 'c0', 'c2'], resend: ' 12 ' })).toEqual({ channelIds: ['c0', 'c2'], resendEveryBeats: 12 });
	});

	it('count as unchanged in another order, and changed by a channel or the resend value', () => {
		const stored = { channelIds: ['c2', 'c0'], resendEveryBeats: 3 };
		const form = choiceFormOf(stored);
		expect(choicesChanged({ ...form, channelIds: ['c0', 'c2'] }, stored)).toBe(false);
		expect(choicesChanged({ ...form, channelIds: ['c0'] }, stored)).toBe(true);
		expect(choicesChanged({ ...form, resend: '4' }, stored)).toBe(true);
	});

	it.each([
		['0', null],
		['999999', null],
		['1000000', 'Whole number, 0 or more.'],
		['', 'Whole number, 0 or more.'],
		['-1', 'Whole number, 0 or more.'],
		['1.5', 'Whole number, 0 or more.']
	])('judge the resend value %j', (resend, problem) => {
		expect(resendProblem({ channelIds: [], resend })).toBe(problem);
	});

	it("show the hub's refusal of the resend value at its field and the rest at the channels", () => {
		expect(choiceProblems([{ field: 'input.resendEveryBeats', message: 'Use 0 (never) or a number up to 1000.' }], 'Some input is not valid.')).toEqual({
			resend: 'The hub refused this interval.'
		});
		expect(choiceProblems([{ field: 'channelIds', message: 'Choose channels that exist.' }], 'Some input is not valid.')).toEqual({ channels: 'Choose channels that exist.' });
		expect(choiceProblems(undefined, 'No such check.')).toEqual({ channels: 'No such check.' });
	});
});

describe('saving a check with its choices', () => {
	const check = { id: 'k1', name: 'web' };
	const fail = (message: string, fields?: { field: string; message: string }[]) => ({ ok: false as const, error: { code: 'VALIDATION' as const, message, ...(fields ? { fields } : {}) } });
	const refusal = (error: ApiError) => (error.fields?.length ? Object.fromEntries(error.fields.map((f) => [f.field, f.message])) : { top: error.message });
	const run = async (held: typeof check | null, checkAnswer: Result<typeof check> | null, choicesDue: boolean, choicesAnswer: CheckProblems | null) => {
		const sent: string[] = [];
		const end = await saveCheckAndChoices({
			held,
			sendCheck: checkAnswer === null ? null : async () => (sent.push('check'), checkAnswer),
			choicesDue,
			sendChoices: async (id) => (sent.push(`choices ${id}`), choicesAnswer),
			refusal
		});
		return { ...end, sent };
	};

	it('sends nothing when neither the check nor its choices changed', async () => {
		expect(await run(check, null, false, null)).toEqual({ stored: null, problems: null, nothing: true, sent: [] });
	});

	it("saves an edited check's choices alone when only they changed", async () => {
		expect(await run(check, null, true, null)).toEqual({ stored: null, problems: null, nothing: false, sent: ['choices k1'] });
	});

	it('says a new check was added when its channels were not, and keeps the check', async () => {
		const end = await run(null, { ok: true, data: check }, true, { channels: 'Choose channels that exist.' });
		expect(end.sent).toEqual(['check', 'choices k1']);
		expect(end.stored).toEqual(check);
		expect(end.problems).toEqual({ top: 'Check added; channels were not.', channels: 'Choose channels that exist.' });
	});

	it('sends no choices for a new check the hub refused', async () => {
		const end = await run(null, fail('Some input is not valid.', [{ field: 'name', message: 'Enter a name.' }]), true, null);
		expect(end.sent).toEqual(['check']);
		expect(end.problems).toEqual({ name: 'Enter a name.' });
	});

	it("saves an edited check's channels even when its change was refused, and says so", async () => {
		const end = await run(check, fail('Some input is not valid.', [{ field: 'intervalSeconds', message: 'Too often.' }]), true, null);
		expect(end.sent).toEqual(['check', 'choices k1']);
		expect(end.problems).toEqual({ intervalSeconds: 'Too often.', top: 'Channels saved; check was not.' });
	});

	it('says the channels of a saved check were not saved, a refused resend value at its field', async () => {
		const end = await run(check, { ok: true, data: { ...check, name: 'site' } }, true, { resend: 'The hub refused this interval.' });
		expect(end.stored).toEqual({ ...check, name: 'site' });
		expect(end.problems).toEqual({ top: 'Channels were not saved.', resend: 'The hub refused this interval.' });
	});
});
