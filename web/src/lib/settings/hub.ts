// Settings' Hub section: what "Test connection" tells, the line of this
// computer's link to its hub, and leaving that hub.
import type { HubAddress } from '$lib/hub/address';
import { sentences, type Result } from '$lib/hub/errors';
import type { Verdict } from '$lib/hub/tokens';
import type { LinkStatus } from '$lib/shell/advice';
import { joinedAddress, linkMessages, type LinkCode } from '$lib/welcome/join';

export const hubTexts = {
	testing: 'Testing the hub…',
	answered: 'The hub answered.',
	noToken: "Can't read Pelko's token.",
	noAnswer: 'The hub did not answer.',
	odd: 'The hub sent an odd answer.'
} as const;

// Whether no token was read: the key store failed, or the listener gate
// held it back (whose verdict then says why).
export const tokenUnread = (answer: Result<unknown>) => !answer.ok && answer.error.code === 'UNAUTHENTICATED' && answer.error.message === sentences.tokenUnreadable;

// Any answer of the hub, a refusal included, shows that it answered; the
// client's own failures say why none came. A token held back because
// nothing listens at a loopback hub's port is a hub that did not answer.
export function hubTestOutcome(answer: Result<unknown>, verdict: Verdict | null = null): string {
	if (answer.ok) return hubTexts.answered;
	const { code } = answer.error;
	if (tokenUnread(answer)) return verdict?.safe === false && verdict.listener === 'none' ? hubTexts.noAnswer : hubTexts.noToken;
	if (code === 'unreachable') return hubTexts.noAnswer;
	if (code === 'malformed') return hubTexts.odd;
	return hubTexts.answered;
}

const paths = { direct: 'direct', relayed: 'relayed', none: 'not yet connected' } as const;

export function linkHint(status: LinkStatus): string {
	switch (status.state) {
		case 'up': {
			const latency = status.latencyMs === undefined ? '' : `, ${Math.round(status.latencyMs)} ms`;
			return `Up: ${paths[status.path ?? 'none']}${latency}.`;
		}
		case 'starting':
			return 'Starting.';
		case 'stopped':
			return 'Stopped.';
		case 'down':
			if (status.reason === 'port-taken' && status.port !== undefined) return `Down: another program holds port ${status.port}.`;
			if (status.reason === 'not-carried') return 'Down: this build does not carry the link program.';
			return 'Down: the link ended. Restarting in 10 seconds.';
	}
}

export const leaveTexts = {
	button: 'Leave this hub',
	title: 'Leave this hub?',
	body: 'This device stops its link and removes its key. Rejoining needs a new invite.',
	retry: 'Retry',
	tokenKept: 'Left the hub, but the key store kept the access token. Retry.'
} as const;

export interface LeaveParts {
	// `link_leave`: null once left, else the failure's code.
	leave(): Promise<LinkCode | null>;
	dropVerdict(origin: string): void;
	clearToken(address: HubAddress): Promise<void>;
	forgetAddress(origin: string): void;
	// Off to the welcome.
	done(): void;
}

// Leaving: the link goes first; a retry after that only finishes the
// clean-up of the local address the link served.
export class Leaving {
	left = false;
	private address: HubAddress | null = null;

	constructor(private readonly parts: LeaveParts) {}

	// The failure's sentence, or null once on the way to the welcome.
	async confirm(port: number | undefined): Promise<string | null> {
		if (!this.left) {
			this.address = port === undefined ? null : joinedAddress(port);
			const failure = await this.parts.leave();
			if (failure !== null) return linkMessages[failure];
			this.left = true;
		}
		if (this.address) {
			const origin = this.address.origin;
			this.parts.dropVerdict(origin);
			try {
				await this.parts.clearToken(this.address);
			} catch {
				return leaveTexts.tokenKept;
			}
			this.parts.forgetAddress(origin);
		}
		this.parts.done();
		return null;
	}
}
