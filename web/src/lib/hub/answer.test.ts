import { describe, expect, it } from 'vitest';
import { readAnswer, readAnswerText } from './answer';

const malformed = { ok: false, error: { code: 'malformed', message: "Can't read the hub's answer." } };

describe('reading an answer', () => {
	it.each([
		['data', { data: { me: { username: 'ada' } } }, { ok: true, data: { me: { username: 'ada' } } }],
		[
			'a hub code',
			{ errors: [{ message: 'No such device.', extensions: { code: 'NOT_FOUND' } }], data: null },
			{ ok: false, error: { code: 'NOT_FOUND', message: 'No such device.' } }
		],
		[
			'a refusal that names the hub\'s own address',
			{ errors: [{ message: "Sign in from the hub's own address.", extensions: { code: 'FORBIDDEN', origin: 'http://127.0.0.1:8443' } }] },
			{ ok: false, error: { code: 'FORBIDDEN', message: "Sign in from the hub's own address.", origin: 'http://127.0.0.1:8443' } }
		],
		[
			'an address that is no text',
			{ errors: [{ message: 'No.', extensions: { code: 'FORBIDDEN', origin: 8443 } }] },
			{ ok: false, error: { code: 'FORBIDDEN', message: 'No.' } }
		],
		[
			'the first of several errors',
			{ errors: [{ message: 'First.', extensions: { code: 'CONFLICT' } }, { message: 'Second.' }] },
			{ ok: false, error: { code: 'CONFLICT', message: 'First.' } }
		],
		[
			'validation with fields',
			{ errors: [{ message: 'Check.', extensions: { code: 'VALIDATION', fields: [{ field: 'username', message: 'Type it.' }] } }] },
			{ ok: false, error: { code: 'VALIDATION', message: 'Check.', fields: [{ field: 'username', message: 'Type it.' }] } }
		],
		[
			'validation without a field list',
			{ errors: [{ message: 'Check.', extensions: { code: 'VALIDATION' } }] },
			{ ok: false, error: { code: 'VALIDATION', message: 'Check.', fields: [] } }
		],
		['validation with an entry lacking its message', { errors: [{ message: 'Check.', extensions: { code: 'VALIDATION', fields: [{ field: 'username' }] } }] }, malformed],
		['validation with fields that are no list', { errors: [{ message: 'Check.', extensions: { code: 'VALIDATION', fields: 'username' } }] }, malformed],
		[
			'an unknown code',
			{ errors: [{ message: 'Odd.', extensions: { code: 'TEAPOT' } }] },
			{ ok: false, error: { code: 'INTERNAL', message: 'Odd.' } }
		],
		[
			'no code and no words',
			{ errors: [{ message: '' }] },
			{ ok: false, error: { code: 'INTERNAL', message: 'The hub could not run the request.' } }
		],
		['an error without a message', { errors: [{ extensions: { code: 'NOT_FOUND' } }] }, malformed],
		['errors that are no list', { errors: 'bad' }, malformed],
		['no data and no errors', {}, malformed],
		['data that is no object', { data: [1, 2] }, malformed],
		['an answer that is no object', [{ data: {} }], malformed]
	])('reads %s', (_, body, expected) => {
		expect(readAnswer(body)).toEqual(expected);
	});

	it('reads the data when every error is at a field the request lets fail alone', () => {
		const limited = { message: 'GitHub limits requests until 01:09.', path: ['commits', 'edges', 0, 'node', 'checks'], extensions: { code: 'UNAVAILABLE' } };
		const data = { commits: { edges: [{ node: { sha: 'a', checks: null } }] } };
		expect(readAnswer({ errors: [limited, { ...limited, path: ['commits', 'edges', 1, 'node', 'checks'] }], data }, ['checks'])).toEqual({ ok: true, data });
		// Any other error, or none of the data, still decides.
		const other = { message: 'Gone.', path: ['commits'], extensions: { code: 'NOT_FOUND' } };
		expect(readAnswer({ errors: [limited, other], data }, ['checks'])).toEqual({ ok: false, error: { code: 'UNAVAILABLE', message: limited.message } });
		expect(readAnswer({ errors: [limited], data: null }, ['checks'])).toEqual({ ok: false, error: { code: 'UNAVAILABLE', message: limited.message } });
		expect(readAnswer({ errors: [limited], data })).toEqual({ ok: false, error: { code: 'UNAVAILABLE', message: limited.message } });
	});

	it.each(['<html><body>502 Bad Gateway</body></html>', '', '{"data":'])('cannot read %j', (text) => {
		expect(readAnswerText(text)).toEqual(malformed);
	});
});
