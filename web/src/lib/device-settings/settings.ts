// The settings of a saved device, field by field: the form filled from the
// stored record, the group each field saves with, the change a group sends,
// and the queue that sends saves one after another.
import { newDevice, normalMac, testRequest, unbracketed, validate, validPort, type FormValues, type Problems, type TestRequest } from '$lib/device-form/rules';
import type { DeviceOs, HostKey, MetricsSource, ServerCertificate, WebInterface, WebInterfaceSuggestion } from '$lib/operations/types';

export interface StoredDevice {
	id: string;
	name: string;
	host: string;
	ip: string | null;
	kind: string;
	os: DeviceOs;
	distribution: string | null;
	tags: string[];
	maintenance: boolean;
	status: string;
	site: { id: string; name: string } | null;
	ssh: { enabled: boolean; port: number; username: string; auth: 'PASSWORD' | 'PRIVATE_KEY'; credentialStored: boolean; hostKey: HostKey | null } | null;
	macAddress: string | null;
	metricsSource: MetricsSource;
	accessWarnings: string[];
	rdp: {
		enabled: boolean;
		port: number;
		username: string;
		domain: string | null;
		security: FormValues['rdp']['security'];
		ignoreCertificate: boolean;
		resizeMethod: FormValues['rdp']['resizeMethod'];
		audioOut: boolean;
		microphone: boolean;
		sharedDrive: boolean;
		credentialStored: boolean;
		serverCertificate: ServerCertificate | null;
	} | null;
	vnc: { enabled: boolean; port: number; username: string | null; credentialStored: boolean } | null;
	transfer: { upload: boolean; download: boolean; copy: boolean; paste: boolean } | null;
	webInterfaces: WebInterface[];
	webInterfaceSuggestions: WebInterfaceSuggestion[];
	day: number | null;
	week: number | null;
	month: number | null;
}

export function formOf(d: StoredDevice): FormValues {
	const v = newDevice([]);
	v.name = d.name;
	v.host = d.host;
	v.kind = d.kind;
	v.os = d.os;
	v.tags = [...d.tags];
	v.siteId = d.site?.id ?? null;
	if (d.ssh) v.ssh = { enabled: d.ssh.enabled, port: String(d.ssh.port), username: d.ssh.username, auth: d.ssh.auth };
	if (d.rdp) {
		v.rdp = {
			enabled: d.rdp.enabled,
			port: String(d.rdp.port),
			username: d.rdp.username,
			domain: d.rdp.domain ?? '',
			security: d.rdp.security,
			ignoreCertificate: d.rdp.ignoreCertificate,
			resizeMethod: d.rdp.resizeMethod,
			audioOut: d.rdp.audioOut,
			microphone: d.rdp.microphone,
			sharedDrive: d.rdp.sharedDrive
		};
	}
	if (d.vnc) v.vnc = { enabled: d.vnc.enabled, port: String(d.vnc.port), username: d.vnc.username ?? '' };
	if (d.transfer) v.transfer = { ...d.transfer };
	v.macAddress = d.macAddress ?? '';
	v.metricsSource = d.metricsSource;
	return v;
}

export type Group = 'device' | 'ssh' | 'rdp' | 'vnc' | 'transfer';

export function groupOf(field: string): Group {
	const head = field.split('.')[0]!;
	if (head === 'ssh' || head === 'rdp' || head === 'vnc' || head === 'transfer') return head;
	return 'device';
}

const groupProblems: Record<Group, string[]> = {
	device: ['name', 'host', 'macAddress'],
	ssh: ['ssh.port', 'ssh.username'],
	rdp: ['rdp.port', 'rdp.username'],
	vnc: ['vnc.port'],
	transfer: []
};

// The rules of the whole form, keeping the problems of one group.
export function problemsOf(v: FormValues, group: Group): Problems {
	const all = validate(v, { creating: false });
	return Object.fromEntries(Object.entries(all).filter(([field]) => groupProblems[group].includes(field)));
}

const port = (text: string, kept: number | undefined, fallback: number) => (validPort(text) ? Number(text) : (kept ?? fallback));

// The change one group sends: only its fields that differ from the record,
// null when nothing differs.
export function groupChange(group: Group, v: FormValues, d: StoredDevice): Record<string, unknown> | null {
	const out: Record<string, unknown> = {};
	if (group === 'device') {
		if (v.name.trim() !== d.name) out.name = v.name.trim();
		const host = unbracketed(v.host.trim());
		if (host !== d.host) out.host = host;
		if (v.kind.trim() !== d.kind) out.kind = v.kind.trim();
		if (v.os !== d.os) out.os = v.os;
		const tags = [...new Set(v.tags.map((t) => t.trim()).filter((t) => t !== ''))];
		if (tags.join('\n') !== d.tags.join('\n')) out.tags = tags;
		if (v.siteId !== null && v.siteId !== (d.site?.id ?? null)) out.siteId = v.siteId;
		const mac = v.macAddress.trim() === '' ? '' : normalMac(v.macAddress);
		if (mac !== (d.macAddress ?? '')) out.macAddress = mac;
		if (v.metricsSource !== d.metricsSource && v.metricsSource !== 'AGENT') out.metricsSource = v.metricsSource;
	} else if (group === 'ssh') {
		const ssh = { enabled: v.ssh.enabled, port: port(v.ssh.port, d.ssh?.port, 22), username: v.ssh.username.trim(), auth: v.ssh.auth };
		const was = d.ssh;
		if (!was || was.enabled !== ssh.enabled || was.port !== ssh.port || was.username !== ssh.username || was.auth !== ssh.auth) out.ssh = ssh;
	} else if (group === 'rdp') {
		const r = v.rdp;
		const rdp = {
			enabled: r.enabled,
			port: port(r.port, d.rdp?.port, 3389),
			username: r.username.trim(),
			domain: r.domain.trim() === '' ? null : r.domain.trim(),
			security: r.security,
			ignoreCertificate: r.ignoreCertificate,
			resizeMethod: r.resizeMethod,
			audioOut: r.audioOut,
			microphone: r.microphone,
			sharedDrive: r.sharedDrive
		};
		const was = d.rdp;
		const same =
			was !== null &&
			(Object.keys(rdp) as (keyof typeof rdp)[]).every((k) => (was as Record<string, unknown>)[k] === rdp[k]);
		if (!same) out.rdp = rdp;
	} else if (group === 'vnc') {
		const vnc = { enabled: v.vnc.enabled, port: port(v.vnc.port, d.vnc?.port, 5900), username: v.vnc.username.trim() === '' ? null : v.vnc.username.trim() };
		const was = d.vnc;
		if (!was || was.enabled !== vnc.enabled || was.port !== vnc.port || (was.username ?? null) !== vnc.username) out.vnc = vnc;
	} else {
		const t = v.transfer;
		const was = d.transfer ?? { upload: true, download: true, copy: true, paste: true };
		if (t.upload !== was.upload || t.download !== was.download || t.copy !== was.copy || t.paste !== was.paste) out.transfer = { ...t };
	}
	return Object.keys(out).length === 0 ? null : out;
}

export type Mark = 'saving' | 'saved' | 'refused';
export const markTexts: Record<Mark, string> = { saving: 'Saving…', saved: 'Saved', refused: 'Not saved' };

interface Job {
	field: string;
	run: () => Promise<boolean>;
}

// Saves run one after another; a new save of a field whose earlier save
// still waits takes that one's place.
export class SaveQueue {
	marks: Record<string, Mark> = {};
	private waiting: Job[] = [];
	private running = false;

	// A "Saved" mark fades after `fadeMs`; none fades without it.
	constructor(
		private onmarks: (marks: Record<string, Mark>) => void,
		private fadeMs: number | null = null
	) {}

	private mark(field: string, mark: Mark | null) {
		const next = { ...this.marks };
		if (mark === null) delete next[field];
		else next[field] = mark;
		this.marks = next;
		this.onmarks(next);
	}

	refuse(field: string) {
		this.mark(field, 'refused');
	}

	clear(field: string) {
		this.mark(field, null);
	}

	save(field: string, run: () => Promise<boolean>): void {
		const at = this.waiting.findIndex((j) => j.field === field);
		if (at >= 0) this.waiting[at] = { field, run };
		else this.waiting.push({ field, run });
		this.mark(field, 'saving');
		void this.drain();
	}

	get idle() {
		return !this.running && this.waiting.length === 0;
	}

	private async drain() {
		if (this.running) return;
		this.running = true;
		while (this.waiting.length > 0) {
			const job = this.waiting.shift()!;
			let ok = false;
			try {
				ok = await job.run();
			} catch {
				ok = false;
			}
			if (!this.waiting.some((j) => j.field === job.field)) {
				this.mark(job.field, ok ? 'saved' : 'refused');
				if (ok && this.fadeMs !== null) setTimeout(() => this.marks[job.field] === 'saved' && this.mark(job.field, null), this.fadeMs);
			}
		}
		this.running = false;
	}
}

export const sessionLimitTexts = {
	hint: 'Live sessions at once, 1 to 100. File tunnels do not count.',
	problem: 'Use a whole number from 1 to 100.',
	loadFailed: 'Sessions did not load.',
	saveFailed: 'Sessions were not saved.',
	partly: 'Sessions saved; the device was not.'
} as const;

export const settingsIntro = 'Changes save at once. Text saves when you leave the field or press Return.';

// A saved device's connection test: only its id (with the protocol for RDP
// and VNC, and a typed credential) while the host and that protocol's
// settings are as stored, else the settings as typed.
export function savedTestRequest(v: FormValues, d: StoredDevice, protocol: 'SSH' | 'RDP' | 'VNC'): TestRequest {
	const group = protocol === 'SSH' ? 'ssh' : protocol === 'RDP' ? 'rdp' : 'vnc';
	const typed = testRequest(v, protocol);
	const hostSame = unbracketed(v.host.trim()) === d.host;
	if (!hostSame || groupChange(group, v, d) !== null) return typed;
	const input: Record<string, unknown> = { deviceId: d.id };
	if (protocol !== 'SSH') input.protocol = protocol;
	for (const key of ['credential', 'password'] as const) if (key in typed.input) input[key] = typed.input[key];
	return { input, remote: typed.remote, typedCredential: typed.typedCredential };
}
