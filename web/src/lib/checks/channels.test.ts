import { describe, expect, it } from 'vitest';
import { choiceFormOf, choiceProblems, choicesChanged, choicesInput, newChoiceForm, noChoices, resendProblem } from './channels';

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
