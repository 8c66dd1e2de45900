import { describe, expect, it } from 'vitest';
import type { Bridge } from '$lib/shell/capabilities';
import { floorsOffered, stateSentence, stayAwake, stayAwakeOf, StayAwakeSection, type StayAwakeAnswer, type StayAwakeStatus } from './stay-awake';

const status = (s: Partial<StayAwakeStatus> = {}): StayAwakeStatus => ({ level: 'off', batteryFloor: null, held: 'off', pause: null, lid: 'needs-set-up', ...s });

describe('stay awake', () => {
	it.each([
		[status({ pause: 'low-battery', batteryFloor: 20 }), 'Paused: battery below 20%. Resumes on mains power.'],
		[status({ pause: 'low-battery' }), 'Paused: battery below 0%. Resumes on mains power.'],
		[status({ pause: 'lid-not-ready' }), 'Lid-closed is not set up. Awake only while the lid is open.'],
		[status({ pause: 'lid-not-ready', lid: 'unsupported' }), 'This computer refused lid-closed. Awake only while the lid is open.'],
		[status({ pause: 'unavailable' }), 'This system refused stay awake. Sleeps as usual.'],
		[status(), 'Sleeps as usual.'],
		[status({ held: 'awake' }), 'No idle sleep. The display can sleep.'],
		[status({ held: 'lid-closed' }), 'Stays on with the lid closed. It gets warm: keep it on a hard surface.']
	])('%j reads %s', (s, sentence) => {
		expect(stateSentence(s)).toBe(sentence);
	});

	it('offers a floor set elsewhere among the five, in order', () => {
		expect(floorsOffered(null)).toEqual([10, 20, 30, 40, 50]);
		expect(floorsOffered(25)).toEqual([10, 20, 25, 30, 40, 50]);
		expect(floorsOffered(3)).toEqual([3, 10, 20, 30, 40, 50]);
		expect(floorsOffered(30)).toEqual([10, 20, 30, 40, 50]);
	});

	it('takes a status only of its shape and words failures by code', async () => {
		expect(stayAwakeOf(status({ batteryFloor: 25 }))).toEqual(status({ batteryFloor: 25 }));
		for (const bad of [null, { ...status(), level: 'sleep' }, { ...status(), batteryFloor: 2.5 }, { ...status(), pause: 'x' }, { ...status(), lid: undefined }]) {
			expect(stayAwakeOf(bad)).toBeUndefined();
		}
		const refusing: Bridge = { invoke: async () => Promise.reject({ code: 'refused', message: 'm' }) };
		expect(await stayAwake(refusing).lidSetUp()).toEqual({ ok: false, code: 'refused', message: 'Administrator step cancelled or unfinished. Nothing changed.' });
		const odd: Bridge = { invoke: async () => Promise.reject({ code: 'nope' }) };
		expect(await stayAwake(odd).read()).toMatchObject({ code: 'failed', message: 'Could not change stay awake.' });
		expect(await stayAwake(null).read()).toMatchObject({ code: 'unsupported' });
	});

	it('reads again when a tray change crosses a command, and keeps the old status when refused', async () => {
		let reads = 0;
		const fromTray = status({ level: 'awake', held: 'awake' });
		const section = new StayAwakeSection(async () => {
			reads++;
			return { ok: true, status: fromTray };
		});
		section.status = status();
		let finish: (a: StayAwakeAnswer) => void = () => {};
		const running = section.run(() => new Promise((resolve) => (finish = resolve)));
		expect(section.busy).toBe(true);
		// Ignored while busy.
		await section.run(async () => ({ ok: true, status: status({ level: 'lid-closed' }) }));
		section.event(fromTray);
		finish({ ok: true, status: status({ level: 'off' }) });
		await running;
		expect(reads).toBe(1);
		expect(section.status).toEqual(fromTray);

		await section.run(async () => ({ ok: false, code: 'refused', message: 'Administrator step cancelled or unfinished. Nothing changed.' }));
		expect(section.status).toEqual(fromTray);
		expect(section.problem).toBe('Administrator step cancelled or unfinished. Nothing changed.');
		section.event({ level: 'nonsense' });
		expect(section.events).toBe(1);
	});
});
