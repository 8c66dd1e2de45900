// The first-run choices and joining a hub with an invite: the link command's
// answer checked, its failure texts, and the hub address the join leaves.
import { parseHubAddress, type HubAddress } from '$lib/hub/address';
import { localHubMessages, type LocalHub } from '$lib/local-hub/local-hub';
import { inviteRelays, servesThisComputerOnly } from '$lib/settings/invite-relays';
import type { Bridge } from '$lib/shell/capabilities';

export interface Choice {
	id: 'sign-in' | 'join' | 'create';
	title: string;
	line: string;
	target: string | null;
	off: string | null;
}

// Whether a hub can be made here: the programs carried, and the launcher
// willing to run for this user (it refuses root).
export type HubHere = 'yes' | 'not-carried' | 'root';

export async function hubHere(hub: LocalHub): Promise<HubHere> {
	const carried = await hub.carried();
	if (!carried.ok || carried.value !== true) return 'not-carried';
	const status = await hub.status();
	return !status.ok && status.code === 'root' ? 'root' : 'yes';
}

const hubHereOff: Record<HubHere, string | null> = {
	yes: null,
	'not-carried': localHubMessages['not-carried'],
	root: localHubMessages.root
};

export function welcomeChoices(desktop: boolean, here: HubHere): Choice[] {
	return [
		{ id: 'sign-in', title: 'Sign in', line: 'Use a hub hosted by Pelko.', target: null, off: 'Not yet available.' },
		{ id: 'join', title: 'Join a hub', line: 'Link this computer to a hub with an invite.', target: '/welcome/join', off: desktop ? null : 'Desktop app only.' },
		{
			id: 'create',
			title: 'Create a hub on this computer',
			line: 'This computer runs the hub. Other devices join it.',
			target: '/welcome/create',
			off: desktop ? hubHereOff[here] : 'Desktop app only.'
		}
	];
}

export type LinkCode = 'caller' | 'not-carried' | 'busy' | 'no-home' | 'bad-invite' | 'no-answer' | 'refused' | 'no-relay' | 'folder' | 'failed' | 'unavailable';

export const linkMessages: Record<LinkCode, string> = {
	caller: 'Only the main window can do this.',
	'not-carried': 'This build does not carry the link program.',
	busy: 'Another link change is running. Wait for it.',
	'no-home': 'The app could not find your home folder.',
	'bad-invite': 'Not an invite. Paste the whole text, starting with pelko-invite.1.',
	'no-answer': 'The hub did not answer: the invite is used, expired or wrong, or the hub is off.',
	refused: 'The hub refused this device. Ask for a new invite.',
	'no-relay': "No relay of the invite answered. Check that this computer reaches it, or ask for an invite on a relay it reaches.",
	folder: 'The app could not write the link folder.',
	failed: 'The link did not finish. See the application log.',
	unavailable: 'Only the desktop app can join a hub.'
};

// Failures after which the invite was not spent: the pasted text goes back.
// No relay took the device in, so the hub never saw the invite either.
const unspent: readonly LinkCode[] = ['caller', 'not-carried', 'busy', 'no-home', 'bad-invite', 'no-relay', 'unavailable'];
export const keepsInvite = (code: LinkCode) => unspent.includes(code);

export interface Joined {
	fingerprint: string;
	port: number;
}

export type JoinAnswer = { ok: true; joined: Joined } | { ok: false; code: LinkCode; message: string };

const linkFailure = (code: LinkCode): JoinAnswer => ({ ok: false, code, message: linkMessages[code] });

// No relay of the invite answered: the relays it names, read from the
// invite itself, and for relays on loopback that they serve only the hub's
// computer, with how that hub gets a relay this computer reaches.
export function noRelayWords(invite: string): string {
	const relays = inviteRelays(invite);
	if (!relays || relays.length === 0) return linkMessages['no-relay'];
	const tried = `No relay of the invite answered (tried ${relays.map((r) => r.at).join(', ')}).`;
	if (servesThisComputerOnly(relays)) {
		// The invite does not tell what started that hub: both ways are named.
		return `${tried} A loopback relay serves only the computer that made the invite: on that computer, give the hub a relay this computer reaches and make a new invite (for a local hub, ~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT with an address of that computer's, where the hub then runs the relay; for make run, PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run with the PORT= it runs on, and a pelko-link-relay this computer reaches at HOST:PORT; the invite page there names the command as it is typed).`;
	}
	return `${tried} Check that this computer reaches it, or ask for an invite on a relay it reaches.`;
}

export function linkCodeOf(failure: unknown): LinkCode {
	const code = typeof failure === 'object' && failure !== null ? (failure as { code?: unknown }).code : undefined;
	return typeof code === 'string' && code in linkMessages ? (code as LinkCode) : 'failed';
}

export async function joinLink(bridge: Bridge | null, invite: string): Promise<JoinAnswer> {
	if (!bridge) return linkFailure('unavailable');
	let value: unknown;
	try {
		value = await bridge.invoke('link_join', { invite });
	} catch (failure) {
		const code = linkCodeOf(failure);
		return code === 'no-relay' ? { ok: false, code, message: noRelayWords(invite) } : linkFailure(code);
	}
	const v = value as { fingerprint?: unknown; port?: unknown } | null;
	const port = v?.port;
	if (typeof v?.fingerprint !== 'string' || v.fingerprint === '' || typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) {
		return linkFailure('failed');
	}
	return { ok: true, joined: { fingerprint: v.fingerprint, port } };
}

// The hub address a joined link serves on this computer.
export function joinedAddress(port: number): HubAddress | null {
	const parsed = parseHubAddress(`http://127.0.0.1:${port}`);
	return parsed.ok ? parsed.address : null;
}

export const finishProblems = {
	address: 'Joined, but the link gave no usable address. Retry.',
	token: 'Joined, but the key store kept an old access token. Retry.'
};

// Finishing a join: the old token of the local address goes before the
// address is saved, so it never reaches the hub just joined.
export async function finishJoin(
	port: number,
	clearToken: (address: HubAddress) => Promise<void>,
	save: (origin: string) => void
): Promise<{ ok: true; origin: string } | { ok: false; message: string }> {
	const address = joinedAddress(port);
	if (!address) return { ok: false, message: finishProblems.address };
	try {
		await clearToken(address);
	} catch {
		return { ok: false, message: finishProblems.token };
	}
	save(address.origin);
	return { ok: true, origin: address.origin };
}

// Fingerprints travel as hexadecimal and show as upper-case pairs.
export function fingerprintPairs(hex: string): string {
	return /^[0-9a-f]{64}$/.test(hex) ? (hex.toUpperCase().match(/../g) ?? []).join(':') : hex;
}
