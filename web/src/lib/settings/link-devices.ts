// What the settings screen shows of the devices on the link and of a new
// invite.
import type { ApiError, Result } from '$lib/hub/errors';
import type { HubStart, LinkDevice } from '$lib/operations/link';
import { inviteRelays, servesThisComputerOnly } from './invite-relays';

// A hub without a link answers UNAVAILABLE: the section is left out.
export type ListState = 'loading' | 'listed' | 'hidden' | 'failed';

export function listState(answer: Result<LinkDevice[]> | null): ListState {
	if (answer === null) return 'loading';
	if (answer.ok) return 'listed';
	return answer.error.code === 'UNAVAILABLE' ? 'hidden' : 'failed';
}

// The section is drawn once the list is read, also when that failed.
export const linkShown = (state: ListState) => state === 'listed' || state === 'failed';

export function pathWords(device: Pick<LinkDevice, 'path' | 'relay'>): string {
	switch (device.path) {
		case 'DIRECT':
			return 'Direct';
		case 'RELAYED':
			return device.relay ? `Relayed through ${device.relay}` : 'Relayed';
		default:
			return 'Not yet connected';
	}
}

export function expiryWords(expiresAt: string | null, locale?: string): string {
	const at = expiresAt === null ? NaN : Date.parse(expiresAt);
	if (Number.isNaN(at)) return 'No expiry';
	return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at));
}

export const inviteNameProblem = 'Use 1 to 64 visible characters for the name.';

// The name sent, trimmed; null when it breaks the rule.
export function inviteName(text: string): string | null {
	const name = text.trim();
	const length = [...name].length;
	return length >= 1 && length <= 64 ? name : null;
}

export function inviteFailure(error: ApiError): string {
	switch (error.code) {
		case 'VALIDATION':
			return inviteNameProblem;
		case 'FORBIDDEN':
		case 'UNAUTHENTICATED':
			return 'Sign in again to invite a device.';
		case 'unreachable':
			return 'The hub did not answer. Retry.';
		case 'UNAVAILABLE':
			// The hub's own sentence says why its link makes no invite and what
			// to set or start: a retry as it stands meets the same answer.
			return error.message.trim() !== '' ? error.message : "Can't make an invite. Retry.";
		default:
			return "Can't make an invite. Retry.";
	}
}

// Whole seconds left, rounded up, never below zero.
export function secondsLeft(expiresAt: string, now: number): number {
	const at = Date.parse(expiresAt);
	if (Number.isNaN(at)) return 0;
	return Math.max(0, Math.ceil((at - now) / 1000));
}

// "14:59", "0:05".
export function minutesAndSeconds(seconds: number): string {
	const s = Math.max(0, Math.floor(seconds));
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// How a device on another computer is invited, by what started the hub:
// each gives its link a relay another way, in the command the hub names
// (its path, its port), else in the words of a default install. The local
// hub runs the relay itself where HOST is its computer's.
export const defaultLauncherCommand = '~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT';
export const defaultMakeRunCommand = 'PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run';
function relayWay(startedBy: HubStart | null, command: string | null): string {
	switch (startedBy) {
		case 'LOCAL_HUB':
			return `on the hub's computer, run ${command ?? defaultLauncherCommand}, with an address of that computer's that the device reaches and a free port for HOST:PORT; the hub then runs the relay there.`;
		case 'MAKE_RUN':
			return `on the hub's computer, start make run again as ${command ?? defaultMakeRunCommand}, with a pelko-link-relay that other computers reach at HOST:PORT.`;
		default:
			return 'see "The device link" in the README.';
	}
}

// What the made invite says of where to use it. An invite whose relays are
// all on loopback (a relay of the hub's own, as a local hub and `make run`
// start one) reaches the hub from this computer alone: it says so, and how to
// give the hub a relay that another computer reaches.
export function inviteWords(name: string, invite: string, startedBy: HubStart | null, relayCommand: string | null = null): { join: string; local: string | null } {
	const relays = inviteRelays(invite);
	if (!servesThisComputerOnly(relays)) {
		return { join: `On ${name}, open Pelko, choose "Join a hub", then scan or paste this. Works once.`, local: null };
	}
	const named = relays.map((r) => r.at).join(', ');
	const which = relays.length === 1 ? `its relay, ${named}, is` : `its relays, ${named}, are`;
	return {
		join: `This invite serves this computer only: ${which} on loopback. Here, open Pelko, choose "Join a hub", then paste this. Works once.`,
		local: `For ${name} on another computer, give the hub a relay it reaches, then make another invite: ${relayWay(startedBy, relayCommand)}`
	};
}
