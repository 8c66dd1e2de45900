import { describe, expect, it } from 'vitest';
import { failed, ok, tokenRefused, tokenUnreadable, unreachable, malformed, type ApiError } from '$lib/hub/errors';
import type { Verdict } from '$lib/hub/tokens';
import type { LinkStatus } from '$lib/shell/advice';
import type { LinkCode } from '$lib/welcome/join';
import { hubTestOutcome, hubTexts, Leaving, leaveTexts, linkHint } from './hub';

describe('the Hub row', () => {
	it.each<[string, ApiError | null, string]>([
		['an answer', null, hubTexts.answered],
		['a token the key store cannot give', tokenUnreadable(), hubTexts.noToken],
		['a token the hub refuses', tokenRefused(), hubTexts.answered],
		['a hub refusal of the sign-in', { code: 'UNAUTHENTICATED', message: 'Sign in first.' }, hubTexts.answered],
		['no answer', unreachable(), hubTexts.noAnswer],
		['no answer from this computer', unreachable(true), hubTexts.noAnswer],
		['an answer that cannot be read', malformed(), hubTexts.odd],
		['another hub error', { code: 'INTERNAL', message: 'The hub could not run the request.' }, hubTexts.answered]
	])('"Test connection" after %s', (_, error, line) => {
		expect(hubTestOutcome(error === null ? ok({ me: { username: 'alice' } }) : failed(error))).toBe(line);
	});

	it.each<[string, Verdict | null, string]>([
		['nothing listens at the port', { safe: false, listener: 'none' }, hubTexts.noAnswer],
		["another user's program holds the port", { safe: false, listener: 'other' }, hubTexts.noToken],
		['the port cannot be checked', { safe: false, listener: 'unknown' }, hubTexts.noToken],
		['the port is ours, the key store failed', { safe: true }, hubTexts.noToken],
		['no gate (an https hub)', null, hubTexts.noToken]
	])('"Test connection" when the token was not read and %s', (_, verdict, line) => {
		expect(hubTestOutcome(failed(tokenUnreadable()), verdict)).toBe(line);
	});

	it.each<[LinkStatus, string]>([
		[{ joined: true, state: 'up', path: 'direct', latencyMs: 2.6 }, 'Up: direct, 3 ms.'],
		[{ joined: true, state: 'up', path: 'relayed' }, 'Up: relayed.'],
		[{ joined: true, state: 'up', path: 'none', latencyMs: 40.4 }, 'Up: not yet connected, 40 ms.'],
		[{ joined: true, state: 'starting' }, 'Starting.'],
		[{ joined: true, state: 'stopped' }, 'Stopped.'],
		[{ joined: true, state: 'down', reason: 'port-taken', port: 4100 }, 'Down: another program holds port 4100.'],
		[{ joined: true, state: 'down', reason: 'not-carried' }, 'Down: this build does not carry the link program.'],
		[{ joined: true, state: 'down', reason: 'ended' }, 'Down: the link ended. Restarting in 10 seconds.']
	])('the link line of %j', (status, line) => {
		expect(linkHint(status)).toBe(line);
	});
});

describe('leaving the hub', () => {
	function rig({ leave = [null] as (LinkCode | null)[], clears = [true] } = {}) {
		const did: string[] = [];
		const leaving = new Leaving({
			leave: async () => {
				did.push('leave');
				return leave.shift() ?? null;
			},
			dropVerdict: (origin) => did.push(`drop ${origin}`),
			clearToken: async (address) => {
				did.push(`clear ${address.origin}`);
				if (!clears.shift()) throw new Error('kept');
			},
			forgetAddress: (origin) => did.push(`forget ${origin}`),
			done: () => did.push('welcome')
		});
		return { leaving, did };
	}

	it('leaves, cleans up the address the link served and goes to the welcome', async () => {
		const { leaving, did } = rig();
		expect(await leaving.confirm(4100)).toBeNull();
		const origin = 'http://127.0.0.1:4100';
		expect(did).toEqual(['leave', `drop ${origin}`, `clear ${origin}`, `forget ${origin}`, 'welcome']);
	});

	it('a link without a port skips the clean-up', async () => {
		const { leaving, did } = rig();
		expect(await leaving.confirm(undefined)).toBeNull();
		expect(did).toEqual(['leave', 'welcome']);
	});

	it('a failed leave shows its sentence and can be tried again', async () => {
		const { leaving, did } = rig({ leave: ['busy', null] });
		expect(await leaving.confirm(4100)).toBe('Another link change is running. Wait for it.');
		expect(leaving.left).toBe(false);
		expect(await leaving.confirm(4100)).toBeNull();
		expect(did.filter((d) => d === 'leave')).toHaveLength(2);
	});

	it('a kept token stops before the address is forgotten; the retry does not leave again', async () => {
		const { leaving, did } = rig({ clears: [false, true] });
		expect(await leaving.confirm(4100)).toBe(leaveTexts.tokenKept);
		expect(leaving.left).toBe(true);
		expect(did.some((d) => d.startsWith('forget'))).toBe(false);
		expect(await leaving.confirm(4100)).toBeNull();
		expect(did.filter((d) => d === 'leave')).toHaveLength(1);
		expect(did.at(-1)).toBe('welcome');
	});
});
