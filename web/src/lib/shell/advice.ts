// Why a loopback hub address is not used: the title and advice that sign-in
// and the welcome flows show when the listener gate refuses an address.
import { callCommand, type Bridge } from './capabilities';
import type { Verdict, VerdictCache } from '$lib/hub/tokens';
import { isLoopbackHost, isLoopbackOrigin } from '$lib/hub/address';

export interface Advice {
	title: string;
	advice: string;
}

// The device link's status as the advice reads it (`link_status`).
export interface LinkStatus {
	joined: boolean;
	state: 'stopped' | 'starting' | 'up' | 'down';
	port?: number;
	reason?: 'port-taken' | 'ended' | 'not-carried' | 'no-port';
	path?: 'direct' | 'relayed' | 'none';
	latencyMs?: number;
}

const linkStates = ['stopped', 'starting', 'up', 'down'];
const linkReasons = ['port-taken', 'ended', 'not-carried', 'no-port'];
const linkPaths = ['direct', 'relayed', 'none'];
const isPort = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535;

// The answer of `link_status`, or null when it is not of that shape.
export function linkStatusOf(value: unknown): LinkStatus | null {
	if (typeof value !== 'object' || value === null) return null;
	const v = value as Record<string, unknown>;
	if (typeof v.joined !== 'boolean' || typeof v.state !== 'string' || !linkStates.includes(v.state)) return null;
	if (v.port !== undefined && !isPort(v.port)) return null;
	if (v.reason !== undefined && !(typeof v.reason === 'string' && linkReasons.includes(v.reason))) return null;
	if (v.path !== undefined && !(typeof v.path === 'string' && linkPaths.includes(v.path))) return null;
	if (v.latencyMs !== undefined && typeof v.latencyMs !== 'number') return null;
	return v as unknown as LinkStatus;
}

export async function readLinkStatus(bridge: Bridge | null): Promise<LinkStatus | null> {
	if (!bridge) return null;
	const answer = await callCommand<unknown>(bridge, 'link_status', {});
	return answer.ok ? linkStatusOf(answer.value) : null;
}

function portOf(origin: string): number | null {
	try {
		const url = new URL(origin);
		if (url.port !== '') return Number(url.port);
		return url.protocol === 'https:' ? 443 : 80;
	} catch {
		return null;
	}
}

export const otherUsersPort =
	'The hub on this port runs as another user of this computer, so Pelko sends it nothing. The desktop signs in only to a loopback hub of your own user (pelko-local-hub) or to an https hub.';

// The texts for a verdict: nothing for a safe one, else the first rule
// that matches. `running` is the address of this computer's hub while it
// runs (pelko-local-hub's), which an address where nothing answers names.
export function adviceFor(verdict: Verdict, origin: string, link: LinkStatus | null, running: string | null = null): Advice | null {
	if (verdict.safe) return null;
	if (link?.joined && link.port !== undefined && link.port === portOf(origin)) {
		if (link.reason === 'port-taken') return { title: 'Link to the hub is down', advice: `Another program holds the link's port ${link.port}. Close it.` };
		if (link.reason === 'not-carried') return { title: 'Link to the hub is down', advice: 'This build does not carry the link program.' };
		if (link.state === 'starting') return { title: 'Link to the hub is starting', advice: 'Check again in a moment.' };
		if (link.state !== 'up') return { title: 'Link to the hub is down', advice: "Check this computer's network." };
	}
	switch (verdict.listener) {
		case 'other':
			// Typically a hub started by another user (`make run` as root):
			// no token goes to a listener this user does not own.
			return { title: "Another program holds the hub's port", advice: otherUsersPort };
		case 'none': {
			const start = "Start this computer's hub, or the link to your hub.";
			if (running === null || running === origin) return { title: 'Nothing answers at the hub address', advice: start };
			return { title: 'Nothing answers at the hub address', advice: `${start} This computer's hub runs at ${running}: use that address.` };
		}
		default:
			return { title: "Can't check the hub address", advice: 'Nothing is sent to an unchecked address.' };
	}
}

// Whether the listener gate applies: in the desktop, to plain-http origins
// (and to text that does not parse).
export function gateApplies(bridge: Bridge | null, origin: string): boolean {
	if (!bridge) return false;
	try {
		return new URL(origin).protocol === 'http:';
	} catch {
		return true;
	}
}

// The combined check: the cached verdict is dropped and asked afresh, the
// link's status read only when the verdict is not safe.
export async function checkAddress(bridge: Bridge | null, verdicts: VerdictCache, origin: string, running: string | null = null): Promise<Advice | null> {
	if (!gateApplies(bridge, origin)) return null;
	verdicts.drop(origin);
	const verdict = await verdicts.verdict(origin);
	if (verdict.safe) return null;
	return adviceFor(verdict, origin, await readLinkStatus(bridge), running);
}

// What to do when the hub at `origin` does not answer: a hub of this
// computer is not running, or another is this user's own (`own`, where the
// desktop has one), at the address it names; one elsewhere is behind the
// VPN.
export function unreachableAdvice(origin: string, own: string | null): string {
	if (!isLoopbackOrigin(origin)) return 'Check the VPN client.';
	if (own !== null && own !== origin) return `Check that the hub is running, or use your own hub's address ${own}.`;
	return 'Check that the hub is running.';
}

// An address typed without its scheme is read as https. When that address
// is this computer's (127.0.0.1, or another of its names, which a hub of its
// own is reached by only at 127.0.0.1) and the port answers in plain HTTP at
// 127.0.0.1, the advice is to type http://127.0.0.1 instead of that nothing
// answers; unless the listener there is another user's, which the http
// address would be refused for: that is said at once. The address stays as
// typed.
export async function plainHttpAdvice(bridge: Bridge | null, origin: string): Promise<Advice | null> {
	let url: URL;
	try {
		url = new URL(origin);
	} catch {
		return null;
	}
	if (!bridge || url.protocol !== 'https:' || !isLoopbackHost(url.hostname)) return null;
	const port = url.port === '' ? '' : `:${url.port}`;
	const answer = await callCommand<unknown>(bridge, 'hub_plain_http_check', { origin: `https://127.0.0.1${port}` });
	if (!answer.ok || answer.value !== true) return null;
	const title = `The hub at ${url.host} answers over plain HTTP.`;
	const plain = `http://127.0.0.1:${url.port || '443'}`;
	const holder = await callCommand<unknown>(bridge, 'hub_listener_check', { origin: plain });
	if (holder.ok && holder.value === 'other') return { title, advice: otherUsersPort };
	return { title, advice: `Use ${plain}.` };
}
