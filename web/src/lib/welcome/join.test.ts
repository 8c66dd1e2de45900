import { describe, expect, it } from 'vitest';
import type { Bridge } from '$lib/shell/capabilities';
import { localHub } from '$lib/local-hub/local-hub';
import { inviteWith, made } from '$lib/testing/invites';
import { fingerprintPairs, finishJoin, hubHere, joinLink, keepsInvite, welcomeChoices, type HubHere } from './join';

describe('the welcome choices', () => {
	it('are links only in the desktop app, and "create" only where a hub can be made', () => {
		const offs = (desktop: boolean, here: HubHere) => welcomeChoices(desktop, here).map((c) => c.off);
		expect(offs(false, 'yes')).toEqual(['Not yet available.', 'Desktop app only.', 'Desktop app only.']);
		expect(offs(true, 'not-carried')).toEqual(['Not yet available.', null, 'This build does not carry the hub programs.']);
		expect(offs(true, 'root')).toEqual(['Not yet available.', null, 'The hub does not run as root. Start the app as your own user.']);
		expect(offs(true, 'yes')).toEqual(['Not yet available.', null, null]);
	});

	// The launcher's refusal of root comes back as the status's failure.
	it.each([
		[{ carried: true, status: { installed: false, running: false } }, 'yes'],
		[{ carried: true, status: { code: 'failed' } }, 'yes'],
		[{ carried: true, status: { code: 'root' } }, 'root'],
		[{ carried: false, status: { code: 'root' } }, 'not-carried'],
		[{ carried: 'yes', status: { installed: false, running: false } }, 'not-carried'],
		[{ carried: { code: 'caller' }, status: { installed: false, running: false } }, 'not-carried']
	])('reads %j as %s', async (answers, expected) => {
		const answer = (value: unknown) => (typeof value === 'object' && value !== null && 'code' in value ? Promise.reject(value) : value);
		const bridge: Bridge = { invoke: async (name) => answer(name === 'local_hub_carried' ? answers.carried : answers.status) };
		expect(await hubHere(localHub(bridge))).toBe(expected);
	});
});

describe('joining a hub', () => {
	const answering = (answer: () => unknown): Bridge => ({ invoke: async () => answer() });

	it.each([
		[{ fingerprint: 'ab', port: 8443 }, { ok: true, joined: { fingerprint: 'ab', port: 8443 } }],
		[{ fingerprint: 'ab', port: 0 }, { ok: false, code: 'failed' }],
		[{ fingerprint: 'ab', port: 65536 }, { ok: false, code: 'failed' }],
		[{ fingerprint: 'ab', port: 80.5 }, { ok: false, code: 'failed' }],
		[{ fingerprint: '', port: 8443 }, { ok: false, code: 'failed' }],
		[null, { ok: false, code: 'failed' }]
	])('takes %j as %j', async (value, expected) => {
		expect(await joinLink(answering(() => value), 'pelko-invite.1.x')).toMatchObject(expected);
	});

	it('words failures by code and puts a spent invite nowhere', async () => {
		const thrown = (code: unknown) => answering(() => Promise.reject({ code, message: 'm' }));
		expect(await joinLink(thrown('bad-invite'), 'x')).toEqual({ ok: false, code: 'bad-invite', message: 'Not an invite. Paste the whole text, starting with pelko-invite.1.' });
		expect(await joinLink(thrown('no-answer'), 'x')).toMatchObject({ code: 'no-answer', message: 'The hub did not answer: the invite is used, expired or wrong, or the hub is off.' });
		expect(await joinLink(thrown('odd'), 'x')).toMatchObject({ code: 'failed' });
		expect(await joinLink(null, 'x')).toEqual({ ok: false, code: 'unavailable', message: 'Only the desktop app can join a hub.' });
		expect(keepsInvite('bad-invite')).toBe(true);
		expect(keepsInvite('no-answer')).toBe(false);
		expect(keepsInvite('refused')).toBe(false);
	});

	// The relays tried come from the invite itself: the desktop's answer
	// carries only the code.
	it.each([
		[
			'an invite on a loopback relay',
			made,
			'No relay of the invite answered (tried 127.0.0.1:39633). A loopback relay serves only the computer that made the invite: on that computer, give the hub a relay this computer reaches and make a new invite (for a local hub, ~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT with an address of that computer\'s, where the hub then runs the relay; for make run, PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run with the PORT= it runs on, and a pelko-link-relay this computer reaches at HOST:PORT; the invite page there names the command as it is typed).'
		],
		[
			'an invite on a relay elsewhere',
			inviteWith([[{ h: 'relay.example.org', d: 8444 }]]),
			'No relay of the invite answered (tried relay.example.org:8444). Check that this computer reaches it, or ask for an invite on a relay it reaches.'
		],
		['a text it cannot read', 'pelko-invite.1.x', 'No relay of the invite answered. Check that this computer reaches it, or ask for an invite on a relay it reaches.']
	])('says which relay did not answer for %s, and keeps the invite', async (_, invite, message) => {
		const bridge: Bridge = { invoke: async () => Promise.reject({ code: 'no-relay', message: 'm' }) };
		expect(await joinLink(bridge, invite)).toEqual({ ok: false, code: 'no-relay', message });
		expect(keepsInvite('no-relay')).toBe(true);
	});

	it('clears the old token before it saves the address, and saves nothing when it cannot', async () => {
		const order: string[] = [];
		const done = await finishJoin(
			51234,
			async (address) => void order.push(`clear ${address.origin}`),
			(origin) => void order.push(`save ${origin}`)
		);
		expect(done).toEqual({ ok: true, origin: 'http://127.0.0.1:51234' });
		expect(order).toEqual(['clear http://127.0.0.1:51234', 'save http://127.0.0.1:51234']);

		const saved: string[] = [];
		const kept = await finishJoin(
			51234,
			async () => Promise.reject(new Error('denied')),
			(origin) => void saved.push(origin)
		);
		expect(kept).toEqual({ ok: false, message: 'Joined, but the key store kept an old access token. Retry.' });
		expect(saved).toEqual([]);
	});

	it('shows a hexadecimal fingerprint as upper-case pairs', () => {
		expect(fingerprintPairs('0a'.repeat(32))).toBe(Array(32).fill('0A').join(':'));
		expect(fingerprintPairs('SHA256:abc')).toBe('SHA256:abc');
	});
});
