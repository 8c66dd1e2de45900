import { describe, expect, it } from 'vitest';
import { failed, ok, unreachable } from '$lib/hub/errors';
import { backspace, crowdedAdvice, elsewhereTexts, isCrowded, emptyBoxes, enterDigits, failureOf, fullCode, loginInput, pageElsewhere, problemsOf, sessionLost, sessionTexts } from './form';

describe('sign-in rules', () => {
	it.each([
		[{ username: '  ', password: 'x', totpCode: '' }, { username: 'Type your user name.' }],
		[{ username: 'ada', password: '', totpCode: '' }, { password: 'Type your password.' }],
		[{ username: 'ada', password: 'x', totpCode: '12345' }, { totpCode: 'The code is six digits.' }],
		[{ username: 'ada', password: 'x', totpCode: '12a456' }, { totpCode: 'The code is six digits.' }],
		[{ username: 'ada', password: 'x', totpCode: '123456' }, {}],
		[{ username: 'ada', password: ' ', totpCode: '' }, {}]
	])('judges %j', (values, problems) => {
		expect(problemsOf(values)).toEqual(problems);
	});

	it.each([
		['', { username: 'ada', password: ' pw ' }],
		['123456', { username: 'ada', password: ' pw ', totpCode: '123456' }]
	])('sends the code %j as %j', (code, input) => {
		expect(loginInput('  ada ', ' pw ', code)).toEqual(input);
	});
});

describe('code boxes', () => {
	const filled = (text: string) => text.split('').map((c) => (c === '.' ? '' : c));
	it.each([
		['a digit into the first box', '......', 0, '4', '4.....', 1],
		['a letter', '......', 0, 'x', '......', 0],
		['a six-digit paste with a blank', '......', 0, '123 456', '123456', 5],
		['a paste of more than six digits into a later box', '9.....', 3, '12345678', '123456', 5],
		['a short paste from the focused box', '12....', 2, '34', '1234..', 4],
		['a paste that runs past the last box', '......', 4, '789', '....78', 5]
	])('takes %s', (_, before, index, text, after, focus) => {
		expect(enterDigits(filled(before), index, text)).toEqual({ digits: filled(after), focus });
	});

	it.each([
		['a filled box', '123...', 2, '12....', 2],
		['an empty box after a filled one', '12....', 2, '1.....', 1],
		['the first empty box', '......', 0, '......', 0]
	])('backspace clears %s', (_, before, index, after, focus) => {
		expect(backspace(filled(before), index)).toEqual({ digits: filled(after), focus });
	});

	it('sends only when all six hold a digit', () => {
		expect(fullCode(emptyBoxes())).toBeNull();
		expect(fullCode(filled('12345.'))).toBeNull();
		expect(fullCode(enterDigits(emptyBoxes(), 0, '123 456').digits)).toBe('123456');
	});
});

describe('sign-in failures', () => {
	it.each([
		[{ code: 'UNAUTHENTICATED', message: 'Wrong.' }, 'Wrong user name, password or code.'],
		[{ code: 'FORBIDDEN', message: 'No.' }, 'The hub refused sign-in from here. Check the VPN client and page address.'],
		[{ code: 'malformed', message: 'x' }, 'The hub refused. Check the VPN client.'],
		[{ code: 'unreachable', message: 'x' }, 'The hub did not answer. Check the VPN client.'],
		[{ code: 'UNAVAILABLE', message: 'x' }, 'The hub cannot reach its database. Retry shortly.'],
		[{ code: 'UNAVAILABLE', message: 'Too many sign-ins at once; try again in a moment.' }, `Too many sign-ins at once; try again in a moment. ${crowdedAdvice}`],
		[{ code: 'INTERNAL', message: 'x' }, 'Sign-in failed. Retry.']
	] as const)('shows %j as %s', (error, message) => {
		expect(failureOf(error).message).toBe(message);
	});

	it.each([
		[{ code: 'FORBIDDEN', message: 'No.' }, 'The hub refused. Check the VPN client and hub address.'],
		[{ code: 'malformed', message: 'x' }, 'The hub refused. Check the VPN client and hub address.'],
		[{ code: 'UNAUTHENTICATED', message: 'The access token could not be read.' }, "Can't sign in: can't read the key store."],
		[{ code: 'UNAVAILABLE', message: 'x' }, 'The hub cannot reach its database. Retry shortly.'],
		[{ code: 'UNAVAILABLE', message: 'Too many sign-ins at once; try again in a moment.' }, `Too many sign-ins at once; try again in a moment. ${crowdedAdvice}`]
	] as const)('shows %j in the desktop app as %s', (error, message) => {
		expect(failureOf(error, true).message).toBe(message);
	});

	it('keeps only the sign-in fields a validation answer names', () => {
		const failure = failureOf({
			code: 'VALIDATION',
			message: 'x',
			fields: [
				{ field: 'totpCode', message: 'Six digits.' },
				{ field: 'other', message: 'Ignored.' }
			]
		});
		expect(failure).toEqual({ message: 'Check the marked fields.', problems: { totpCode: 'Six digits.' }, unreachable: false, ownAddress: null });
	});

	const elsewhere = "Sign in from the hub's own address.";
	it.each([
		['the hub refuses the page address and names its own', { message: elsewhere, origin: 'http://127.0.0.1:8443' }, false, 'http://127.0.0.1:8443'],
		['an https hub names its own', { message: elsewhere, origin: 'https://hub.example:8443' }, false, 'https://hub.example:8443'],
		['the hub names no address', { message: elsewhere }, false, null],
		['another refusal carries an address', { message: 'No.', origin: 'http://127.0.0.1:8443' }, false, null],
		['the address is a script', { message: elsewhere, origin: 'javascript:alert(1)' }, false, null],
		['the address has a path', { message: elsewhere, origin: 'http://127.0.0.1:8443/sign-in' }, false, null],
		['the address is no URL', { message: elsewhere, origin: '127.0.0.1:8443' }, false, null],
		['the desktop app signs in elsewhere', { message: elsewhere, origin: 'http://127.0.0.1:8443' }, true, null]
	] as const)('offers the hub\'s own address when %s', (_, refusal, desktop, ownAddress) => {
		const failure = failureOf({ code: 'FORBIDDEN', ...refusal }, desktop);
		expect(failure.ownAddress).toBe(ownAddress);
		const refusedHere = refusal.message === elsewhere ? elsewhereTexts.refused : 'The hub refused sign-in from here. Check the VPN client and page address.';
		expect(failure.message).toBe(desktop ? 'The hub refused. Check the VPN client and hub address.' : refusedHere);
	});

	// The page's policy names the hub's own address: a page elsewhere is
	// told before anything is typed.
	const policy = (connect: string) => `default-src 'self'; script-src 'self'; connect-src 'self'${connect}; img-src 'self' data: blob:`;
	it.each([
		['a page at localhost of a plain hub', policy(' ws://127.0.0.1:8443'), 'http://localhost:8443', 'http://127.0.0.1:8443'],
		['a page at [::1] of a plain hub', policy(' ws://127.0.0.1:9650'), 'http://[::1]:9650', 'http://127.0.0.1:9650'],
		['the hub\'s own page', policy(' ws://127.0.0.1:8443'), 'http://127.0.0.1:8443', null],
		['an https hub\'s own page', policy(' wss://hub.example:8443'), 'https://hub.example:8443', null],
		['an https hub reached by its address', policy(' wss://hub.example'), 'https://10.0.0.5', 'https://hub.example'],
		['a policy without the hub\'s origin', policy(''), 'http://localhost:8443', null],
		['no policy', null, 'http://localhost:8443', null],
		['a source with a path', policy(' ws://127.0.0.1:8443/x'), 'http://localhost:8443', null],
		['a source that is no origin', policy(' ws://me@127.0.0.1:8443'), 'http://localhost:8443', null]
	] as const)('tells %s where to go', (_, given, page, own) => {
		expect(pageElsewhere(given, page)).toBe(own);
	});
});

describe('a browser sign-in the hub accepted', () => {
	it.each([
		['the session holds', ok({ me: { username: 'ada' } }), 'http://127.0.0.1:8443', null],
		['the next request has no session on plain http', failed({ code: 'UNAUTHENTICATED', message: 'Sign in to continue.' }), 'http://127.0.0.1:8443', sessionTexts.plainHttp],
		['the next request has no session over https', failed({ code: 'UNAUTHENTICATED', message: 'Sign in to continue.' }), 'https://hub.example', sessionTexts.cookies],
		['the hub went away meanwhile', failed(unreachable(true)), 'http://127.0.0.1:8443', null],
		['the hub failed otherwise', failed({ code: 'INTERNAL', message: 'x' }), 'http://127.0.0.1:8443', null]
	] as const)('when %s', (_, answer, origin, words) => {
		expect(sessionLost(answer, origin)).toBe(words);
	});
});

describe('the refusal to try again in a moment', () => {
	it('is told apart from the database being unreachable, and says what a crowd does to a browser that never signed in', () => {
		expect(isCrowded({ code: 'UNAVAILABLE', message: 'Too many sign-ins at once; try again in a moment.' })).toBe(true);
		expect(isCrowded({ code: 'UNAVAILABLE', message: 'The hub cannot reach its database. Try again shortly.' })).toBe(false);
		expect(isCrowded({ code: 'UNAUTHENTICATED', message: 'Too many sign-ins at once; try again in a moment.' })).toBe(false);
		expect(failureOf({ code: 'UNAVAILABLE', message: 'Too many sign-ins at once; try again in a moment.' }).message).toContain('never signed in to this hub');
	});
});
