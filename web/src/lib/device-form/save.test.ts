import { describe, expect, it } from 'vitest';
import type { Requester } from '$lib/hub/client';
import type { Data, Result } from '$lib/hub/errors';
import { newDevice, type FormValues } from './rules';
import { saveNewDevice } from './save';

type Answer = (variables: Record<string, unknown>) => Result<Data>;

function hub(answers: Record<string, Answer>) {
	const sent: { name: string; variables: Record<string, unknown> }[] = [];
	const client: Requester = {
		address: { origin: 'https://hub.example.org', http: 'https://hub.example.org/graphql', socket: 'wss://hub.example.org/graphql' },
		async request(document: string, variables: object = {}) {
			const name = /^(?:query|mutation) (\w+)/.exec(document)![1]!;
			sent.push({ name, variables: variables as Record<string, unknown> });
			const answer = answers[name];
			if (!answer) throw new Error(`unexpected ${name}`);
			return answer(variables as Record<string, unknown>);
		}
	};
	return { client, sent };
}

const ok = (data: Data): Result<Data> => ({ ok: true, data });
const stored = (root: string): Answer => () => ok({ [root]: { credentialStored: true } });

function form(change: (v: FormValues) => void): FormValues {
	const v = newDevice([]);
	v.name = 'pi';
	v.host = '198.51.100.7';
	change(v);
	return v;
}

describe('saving a new device', () => {
	it('reuses a listed site with the same subnet, then stores the credentials in order', async () => {
		const { client, sent } = hub({
			Sites: () => ok({ sites: [{ id: 's9', name: 'Local network', subnet: '198.51.100.0/24' }] }),
			CreateDevice: () => ok({ createDevice: { id: 'd1', name: 'pi', host: '198.51.100.7' } }),
			SetSshCredential: stored('setSshCredential'),
			SetVncCredential: stored('setVncCredential')
		});
		const v = form((v) => {
			Object.assign(v, { siteName: 'Local network', siteSubnet: ' 198.51.100.0/24 ' });
			Object.assign(v.ssh, { enabled: true, username: 'pi' });
			v.sshPassword = 'pw';
			Object.assign(v.vnc, { enabled: true });
			v.vncPassword = 'vnc';
			v.rdpPassword = 'unused: RDP is off';
		});
		expect(await saveNewDevice(client, v)).toEqual({ ok: true, deviceId: 'd1', credentialProblem: null });
		expect(sent.map((s) => s.name)).toEqual(['Sites', 'CreateDevice', 'SetSshCredential', 'SetVncCredential']);
		expect(sent[1]!.variables).toMatchObject({ input: { siteId: 's9' } });
		expect(sent[2]!.variables).toEqual({ deviceId: 'd1', credential: { password: 'pw' } });
	});

	it('creates a new site and reports its field errors under site.', async () => {
		const { client, sent } = hub({
			Sites: () => ok({ sites: [] }),
			CreateSite: () => ({ ok: false, error: { code: 'VALIDATION', message: 'Check.', fields: [{ field: 'subnet', message: 'Overlaps Office.' }] } })
		});
		const result = await saveNewDevice(client, form((v) => Object.assign(v, { siteName: 'Lab', siteSubnet: '10.9.0.0/24' })));
		expect(result).toMatchObject({ ok: false, fields: { 'site.subnet': 'Overlaps Office.' } });
		expect(sent.map((s) => s.name)).toEqual(['Sites', 'CreateSite']);
	});

	it('keeps the device when a credential is not stored and says so', async () => {
		const { client } = hub({
			CreateDevice: () => ok({ createDevice: { id: 'd2', name: 'pi', host: 'x' } }),
			SetRdpCredential: () => ({ ok: false, error: { code: 'INTERNAL', message: 'Vault.' } })
		});
		const v = form((v) => {
			v.siteId = 's1';
			Object.assign(v.rdp, { enabled: true, username: 'ada' });
			v.rdpPassword = 'pw';
		});
		expect(await saveNewDevice(client, v)).toEqual({ ok: true, deviceId: 'd2', credentialProblem: 'The hub did not store the password.' });
	});
});
