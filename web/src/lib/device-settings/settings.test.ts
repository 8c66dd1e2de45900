import { describe, expect, it } from 'vitest';
import { formOf, groupChange, problemsOf, SaveQueue, savedTestRequest, type Mark, type StoredDevice } from './settings';

const stored: StoredDevice = {
	id: 'd1',
	name: 'nas',
	host: '198.51.100.6',
	ip: null,
	kind: 'server',
	os: 'LINUX',
	distribution: null,
	tags: ['home'],
	maintenance: false,
	status: 'UP',
	site: { id: 's1', name: 'Local network' },
	ssh: { enabled: true, port: 22, username: 'ann', auth: 'PASSWORD', credentialStored: true, hostKey: null },
	macAddress: null,
	metricsSource: 'NONE',
	accessWarnings: [],
	rdp: {
		enabled: false,
		port: 3389,
		username: '',
		domain: null,
		security: 'NLA',
		ignoreCertificate: false,
		resizeMethod: 'DISPLAY_UPDATE',
		audioOut: true,
		microphone: false,
		sharedDrive: false,
		credentialStored: false,
		serverCertificate: null
	},
	vnc: { enabled: false, port: 5900, username: null, credentialStored: false },
	transfer: { upload: true, download: true, copy: true, paste: true },
	webInterfaces: [],
	webInterfaceSuggestions: [],
	day: null,
	week: null,
	month: null
};

describe('a saved device field by field', () => {
	it('an unchanged form sends nothing in any group', () => {
		const v = formOf(stored);
		for (const g of ['device', 'ssh', 'rdp', 'vnc', 'transfer'] as const) expect(groupChange(g, v, stored)).toBeNull();
	});

	it('a group sends only its changed fields, and SSH its whole settings', () => {
		const v = formOf(stored);
		v.name = ' vault ';
		v.macAddress = 'AA-BB-CC-DD-EE-FF';
		v.ssh.port = '2222';
		expect(groupChange('device', v, stored)).toEqual({ name: 'vault', macAddress: 'aa:bb:cc:dd:ee:ff' });
		expect(groupChange('ssh', v, stored)).toEqual({ ssh: { enabled: true, port: 2222, username: 'ann', auth: 'PASSWORD' } });
		v.transfer.download = false;
		expect(groupChange('transfer', v, stored)).toEqual({ transfer: { upload: true, download: false, copy: true, paste: true } });
	});

	it('an RDP port of "0" is refused in its group and other groups keep their silence', () => {
		const v = formOf(stored);
		v.rdp.enabled = true;
		v.rdp.username = 'ann';
		v.rdp.port = '0';
		expect(problemsOf(v, 'rdp')).toEqual({ 'rdp.port': 'Enter a port from 1 to 65535.' });
		expect(problemsOf(v, 'device')).toEqual({});
	});
});

describe("a saved device's connection test", () => {
	it('sends the id alone while the settings are as stored, with a typed password', () => {
		const v = formOf(stored);
		v.sshPassword = 'typed';
		expect(savedTestRequest(v, stored, 'SSH')).toEqual({ input: { deviceId: 'd1', credential: { password: 'typed' } }, remote: true, typedCredential: true });
		expect(savedTestRequest(formOf(stored), stored, 'SSH')).toEqual({ input: { deviceId: 'd1' }, remote: false, typedCredential: false });
	});

	it('sends the typed settings once they differ', () => {
		const v = formOf(stored);
		v.ssh.username = 'bob';
		expect(savedTestRequest(v, stored, 'SSH').input).toEqual({ host: '198.51.100.6', ssh: { enabled: true, port: 22, username: 'bob', auth: 'PASSWORD' } });
		const w = formOf(stored);
		w.host = '198.51.100.10';
		expect(savedTestRequest(w, stored, 'VNC').input).toMatchObject({ host: '198.51.100.10', protocol: 'VNC' });
	});
});

describe('the save queue', () => {
	function later() {
		let resolve: (ok: boolean) => void = () => {};
		const promise = new Promise<boolean>((r) => (resolve = r));
		return { promise, resolve };
	}

	it('saves the name then the OS in order, each marked as it goes', async () => {
		const marks: Record<string, Mark>[] = [];
		const q = new SaveQueue((m) => marks.push(m));
		const order: string[] = [];
		const name = later();
		q.save('name', () => {
			order.push('name');
			return name.promise;
		});
		q.save('os', async () => {
			order.push('os');
			return true;
		});
		expect(order).toEqual(['name']);
		expect(q.marks).toEqual({ name: 'saving', os: 'saving' });
		name.resolve(true);
		await new Promise((r) => setTimeout(r, 0));
		expect(order).toEqual(['name', 'os']);
		expect(q.marks).toEqual({ name: 'saved', os: 'saved' });
	});

	it('a new save of a waiting field takes its place', async () => {
		const q = new SaveQueue(() => {});
		const sent: string[] = [];
		const first = later();
		q.save('name', () => first.promise);
		q.save('os', async () => (sent.push('LINUX'), true));
		q.save('os', async () => (sent.push('MACOS'), false));
		first.resolve(true);
		await new Promise((r) => setTimeout(r, 0));
		expect(sent).toEqual(['MACOS']);
		expect(q.marks.os).toBe('refused');
	});
});
