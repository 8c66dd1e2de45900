// The computer this front end runs on, as the desktop app reports it: the
// facts that fill the offer to add it as a device, whether it already is
// one, and the operator's "don't ask again".
import type { Result } from '$lib/hub/errors';
import { inVpnRange, unbracketed } from '$lib/device-form/rules';
import { callCommand, type Bridge } from '$lib/shell/capabilities';

export const dontAskKey = 'pelko.thisMachine.dontAsk';

export interface ThisMachine {
	name: string;
	user: string;
	os: 'MACOS' | 'LINUX';
	// Only a dotted IPv4 address on the mesh (100.64.0.0/10); null otherwise.
	vpnAddress: string | null;
	sshListening: boolean;
}

export const isVpnAddress = (text: string) => inVpnRange(text);

// The answer of `this_machine_read`, or null when it is not of its shape.
export function machineOf(value: unknown): ThisMachine | null {
	if (typeof value !== 'object' || value === null) return null;
	const v = value as Record<string, unknown>;
	if (typeof v.name !== 'string' || typeof v.user !== 'string' || (v.os !== 'MACOS' && v.os !== 'LINUX')) return null;
	const vpnAddress = typeof v.vpnAddress === 'string' && isVpnAddress(v.vpnAddress) ? v.vpnAddress : null;
	return { name: v.name, user: v.user, os: v.os, vpnAddress, sshListening: v.sshListening === true && vpnAddress !== null };
}

// A device is this computer when its host, brackets of an IPv6 literal
// removed, is this computer's VPN address.
export const isThisComputer = (host: string, machine: ThisMachine | null) =>
	machine?.vpnAddress != null && unbracketed(host.trim()) === machine.vpnAddress;

export const machineWord = (machine: ThisMachine) => (machine.os === 'MACOS' ? 'Mac' : 'computer');

export interface MachineParts {
	bridge: Bridge | null;
	// The desktop app can read this computer.
	thisMachine: boolean;
	loginServer(): Promise<Result<string>>;
}

// Nothing without the desktop's command or the mesh's login server.
export async function readThisMachine(parts: MachineParts): Promise<ThisMachine | null> {
	if (!parts.thisMachine || !parts.bridge) return null;
	const server = await parts.loginServer();
	if (!server.ok) return null;
	const answer = await callCommand<unknown>(parts.bridge, 'this_machine_read', { loginServer: server.data });
	return answer.ok ? machineOf(answer.value) : null;
}

// This computer, when it has a VPN address and no device has that host;
// null when it is a device already, has no address or the hosts cannot be
// listed.
export async function notYetADevice(machine: ThisMachine | null, listHosts: () => Promise<Result<string[]>>): Promise<ThisMachine | null> {
	if (machine?.vpnAddress == null) return null;
	const hosts = await listHosts();
	if (!hosts.ok) return null;
	return hosts.data.some((host) => isThisComputer(host, machine)) ? null : machine;
}

type Store = Pick<Storage, 'getItem' | 'setItem'> | undefined;

export function dontAsk(storage: Store): boolean {
	try {
		return storage?.getItem(dontAskKey) === 'true';
	} catch {
		return false;
	}
}

export function stopAsking(storage: Store) {
	try {
		storage?.setItem(dontAskKey, 'true');
	} catch {
		// A store that refuses asks again on the next page life.
	}
}

// The offer on entering the device list is made once per page life.
let entryTried = false;

export interface EntryParts extends MachineParts {
	storage: Store;
	listHosts(): Promise<Result<string[]>>;
}

export async function entryOffer(parts: EntryParts): Promise<ThisMachine | null> {
	if (entryTried || dontAsk(parts.storage)) return null;
	entryTried = true;
	return notYetADevice(await readThisMachine(parts), parts.listHosts);
}

// For the tests: a new page life.
export const newPageLife = () => {
	entryTried = false;
};
