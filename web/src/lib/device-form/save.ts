// Saving a new device in order: the site, the device, the SSH port check,
// then the credentials; a credential that fails leaves the device created.
import type { Requester } from '$lib/hub/client';
import { pendingDocuments } from '$lib/operations/catalogue';
import type { ApiError, FieldProblem } from '$lib/hub/errors';
import { createCheck, createDevice, createSite, listSites, setRdpCredential, setSshCredential, setVncCredential } from '$lib/operations/devices';
import { creationInput, credentialNotStored, sshPortCheck, sshPortCheckInput, type FormValues } from './rules';

export type SaveResult = { ok: true; deviceId: string; credentialProblem: string | null } | { ok: false; error: ApiError; fields: Record<string, string> };

const fieldsOf = (fields: FieldProblem[] | undefined, prefix = '') => Object.fromEntries((fields ?? []).map((f) => [`${prefix}${f.field}`, f.message]));

export async function saveNewDevice(client: Requester, v: FormValues): Promise<SaveResult> {
	let siteId = v.siteId;
	if (siteId === null) {
		const subnet = v.siteSubnet.trim();
		const existing = await listSites(client);
		if (!existing.ok) return { ok: false, error: existing.error, fields: {} };
		const same = existing.data.find((s) => s.subnet === subnet);
		if (same) siteId = same.id;
		else {
			const made = await createSite(client, v.siteName.trim(), subnet);
			if (!made.ok) return { ok: false, error: made.error, fields: fieldsOf(made.error.fields, 'site.') };
			siteId = made.data.id;
		}
	}
	const canCreateChecks = !pendingDocuments.has('CreateCheck');
	const device = await createDevice(client, creationInput(v, siteId, canCreateChecks));
	if (!device.ok) return { ok: false, error: device.error, fields: fieldsOf(device.error.fields) };
	const id = device.data.id;
	let credentialProblem: string | null = null;
	const note = (ok: boolean) => {
		if (!ok && credentialProblem === null) credentialProblem = credentialNotStored;
	};
	if (sshPortCheck(v, canCreateChecks)) await createCheck(client, sshPortCheckInput(id, v));
	if (v.ssh.enabled) {
		if (v.ssh.auth === 'PASSWORD' && v.sshPassword !== '') note((await setSshCredential(client, id, { password: v.sshPassword })).ok);
		else if (v.ssh.auth === 'PRIVATE_KEY' && v.privateKey.trim() !== '')
			note((await setSshCredential(client, id, { privateKey: { key: v.privateKey, ...(v.passphrase !== '' ? { passphrase: v.passphrase } : {}) } })).ok);
	}
	if (v.rdp.enabled && v.rdpPassword !== '') note((await setRdpCredential(client, id, v.rdpPassword)).ok);
	if (v.vnc.enabled && v.vncPassword !== '') note((await setVncCredential(client, id, v.vncPassword)).ok);
	return { ok: true, deviceId: id, credentialProblem };
}
