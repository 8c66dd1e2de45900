import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { capabilities } from '$lib/shell/capabilities';
import { operationNames } from '$lib/operations/catalogue';
import { preferenceAttributes, readPreferences, type Preferences } from '$lib/shell/preferences';
import type { Extension } from '$lib/operations/types';
import type { RetentionPeriod } from '$lib/operations/retention';
import { checkKeyForm, createFailure, dateBounds, focusAfterRevoke, isExpired, longestLifetimeMs, newKeyForm, type KeyForm } from './api-keys';
import { appearanceRows, carriesMessage, choose } from './appearance';
import { checkDefaults, defaultsFields, outOfBounds } from './defaults';
import { confirmation, extensionHint, missingNeeds, nameList, rowKind } from './extensions';
import { saveFeedback, type Feedback } from './feedback';
import { currentEntry, currentListed, navigationEntries, sections, shownSections, type Conditions } from './layout';
import { boundsText, checkPeriod, keepsText, saveFailure, shownPeriods } from './retention';
import { signOut } from './sign-out';

const everything = new Set(sections.map((s) => s.id));
const browser: Conditions = { capabilities: capabilities(false, 'Mozilla/5.0 (X11; Linux x86_64)'), localHubInstalled: false, hubListsLinkDevices: false };
const desktop: Conditions = { capabilities: capabilities(true, 'Mozilla/5.0 (Macintosh)'), localHubInstalled: true, hubListsLinkDevices: true };

describe('the settings layout', () => {
	const browserEntries = ['Account', 'Appearance', 'Notifications', 'Default check settings', 'Data retention', 'API keys', 'Extensions', 'Integrations', 'VPN'];

	it('shows a browser nine entries and none of the desktop sections', () => {
		const shown = shownSections(browser, new Set(), everything);
		expect(navigationEntries(shown).map((s) => s.title)).toEqual(browserEntries);
		expect(shown.map((s) => s.id)).not.toContain('settings-link-devices');
	});

	// The README sends the operator of a hub with a link agent to Settings >
	// Devices on the link, in a browser as in the desktop.
	it('lists the devices on the link in a browser at a hub with a link agent, after data retention', () => {
		const shown = shownSections({ ...browser, hubListsLinkDevices: true }, new Set(), everything);
		const retention = browserEntries.indexOf('Data retention') + 1;
		expect(navigationEntries(shown).map((s) => s.title)).toEqual([...browserEntries.slice(0, retention), 'Devices on the link', ...browserEntries.slice(retention)]);
	});

	it('lists every section in the desktop, keeping this computer\'s hub out of the navigation', () => {
		const shown = shownSections(desktop, new Set(), everything);
		expect(shown).toHaveLength(15);
		expect(navigationEntries(shown).map((s) => s.id)).toEqual([
			'settings-account',
			'settings-hub',
			'settings-stay-awake',
			'settings-appearance',
			'settings-notifications',
			'settings-check-defaults',
			'settings-retention',
			'settings-updates',
			'settings-link-devices',
			'settings-api-keys',
			'settings-extensions',
			'settings-integrations',
			'settings-mcp',
			'settings-vpn'
		]);
	});

	it('leaves out a section while one of its documents is pending, and one nothing draws', () => {
		const shown = shownSections(browser, new Set(['SetRetention']), new Set(['settings-account', 'settings-retention', 'settings-api-keys']));
		expect(shown.map((s) => s.id)).toEqual(['settings-account', 'settings-api-keys']);
	});

	it('names only documents of the catalogue', () => {
		const names = new Set(operationNames());
		expect(sections.flatMap((s) => s.documents).filter((d) => !names.has(d))).toEqual([]);
	});

	it.each([
		['none has reached the line yet', [200, 600, 1200], false, -1, 0],
		['the last one past the top tenth', [-500, 40, 300], false, -1, 1],
		['exactly on the line', [-500, -100, 80], false, -1, 2],
		['the bottom, though the last one is low', [-900, -300, 500], true, -1, 2],
		['the bottom after choosing a section on screen', [-900, 200, 500], true, 1, 1],
		['the bottom after choosing one scrolled past', [-900, -300, 500], true, 0, 2],
		['the bottom after choosing one below the window', [-900, 900, 950], true, 1, 2],
		['no longer the bottom after choosing', [-900, 40, 500], false, 2, 1]
	])('marks the current entry when %s', (_, tops, atBottom, chosen, index) => {
		expect(currentEntry(tops, 800, atBottom, chosen)).toBe(index);
	});

	// The desktop's sections 100 px apart, the one named at the top of the
	// window: one the navigation leaves out lights no entry, not the one
	// above it.
	it.each([
		['settings-hub', 'settings-hub'],
		['settings-local-hub', null],
		['settings-stay-awake', 'settings-stay-awake'],
		['settings-updates', 'settings-updates'],
		['settings-link-devices', 'settings-link-devices'],
		['settings-api-keys', 'settings-api-keys']
	] as const)('with %s at the top, the navigation marks %s', (top, marked) => {
		const shown = shownSections(desktop, new Set(), everything);
		const at = shown.findIndex((s) => s.id === top);
		expect(currentListed(shown, shown.map((_, i) => (i - at) * 100), 800, false)).toBe(marked);
	});
});

describe('the save feedback', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	function watched() {
		const seen: Feedback[] = [];
		return { seen, feedback: saveFeedback((f) => seen.push(f)) };
	}
	const settle = (ms: number) => new Promise<boolean>((resolve) => setTimeout(() => resolve(true), ms));

	it('says "Saving" only after 300 ms, "Saved" on success and goes idle 1500 ms later', async () => {
		const { seen, feedback } = watched();
		const run = feedback.run(() => settle(400));
		await vi.advanceTimersByTimeAsync(299);
		expect(seen.at(-1)).toBe('idle');
		await vi.advanceTimersByTimeAsync(101);
		await run;
		expect(seen).toEqual(['idle', 'pending', 'done']);
		await vi.advanceTimersByTimeAsync(1499);
		expect(seen.at(-1)).toBe('done');
		await vi.advanceTimersByTimeAsync(1);
		expect(seen.at(-1)).toBe('idle');
	});

	it('goes straight back to idle when the save fails, and a quick save never says "Saving"', async () => {
		const { seen, feedback } = watched();
		await feedback.run(async () => false);
		await vi.advanceTimersByTimeAsync(2000);
		expect(seen).toEqual(['idle', 'idle']);
		const quick = watched();
		await quick.feedback.run(async () => true);
		await vi.advanceTimersByTimeAsync(2000);
		expect(quick.seen).toEqual(['idle', 'done', 'idle']);
	});
});

function memoryStorage(refuses = false) {
	const items = new Map<string, string>();
	return {
		items,
		getItem: (key: string) => items.get(key) ?? null,
		setItem(key: string, value: string) {
			if (refuses) throw new Error('QuotaExceededError');
			items.set(key, value);
		}
	};
}

describe('the appearance choices', () => {
	const start = readPreferences(undefined);

	it.each([
		['theme', 'light', 'pelko.theme', 'data-theme', 'light'],
		['palette', 'nord', 'pelko.palette', 'data-palette', 'nord'],
		['motion', 'reduce', 'pelko.motion', 'data-motion', 'reduce'],
		['motion', 'full', 'pelko.motion', 'data-motion', 'full'],
		['fontUi', 'opendyslexic', 'pelko.typeface.ui', 'data-font-ui', 'opendyslexic'],
		['fontMono', 'opendyslexic', 'pelko.typeface.mono', 'data-font-mono', 'opendyslexic']
	] as const)('stores %s %s under its key and shows it as its attribute', (key, value, storageKey, attribute, shown) => {
		const storage = memoryStorage();
		let applied: Preferences | null = null;
		const outcome = choose(start, key, value as never, (p) => (applied = p), storage);
		expect(outcome?.saved).toBe(true);
		expect(storage.items.get(storageKey)).toBe(value);
		expect(preferenceAttributes(applied!)[attribute]).toBe(shown);
		expect(readPreferences(storage)[key]).toBe(value);
	});

	it('removes the motion attribute for "System" and reads an unknown theme as dark', () => {
		const storage = memoryStorage();
		storage.setItem('pelko.motion', 'reduce');
		storage.setItem('pelko.theme', 'sepia');
		const now = readPreferences(storage);
		expect(now.theme).toBe('dark');
		let applied: Preferences | null = null;
		choose(now, 'motion', 'system', (p) => (applied = p), storage);
		expect(preferenceAttributes(applied!)['data-motion']).toBeNull();
	});

	it('applies a choice that storage refuses for this run and says it is not saved', () => {
		let applied: Preferences | null = null;
		const outcome = choose(start, 'theme', 'light', (p) => (applied = p), memoryStorage(true));
		expect(outcome).toEqual({ preferences: { ...start, theme: 'light' }, saved: false });
		expect(applied!.theme).toBe('light');
	});

	it('does nothing for the option already chosen', () => {
		expect(choose(start, 'theme', 'dark', () => expect.unreachable(), memoryStorage())).toBeNull();
	});

	it('shows the fonts\' shared message under the monospace row only', () => {
		expect(appearanceRows.filter(carriesMessage).map((r) => r.label)).toEqual(['Theme', 'Colours', 'Reduce motion', 'Monospace font']);
	});
});

describe('the API key form', () => {
	// A Wednesday afternoon, local time.
	const now = new Date(2026, 2, 4, 15, 30);
	const form = (change: Partial<KeyForm>): KeyForm => ({ ...newKeyForm(), name: 'deploy', madeFor: 'USER', ...change });
	const problemsOf = (change: Partial<KeyForm>) => {
		const checked = checkKeyForm(form(change), now);
		return 'problems' in checked ? checked.problems : {};
	};

	it.each([
		['64 emoji', { name: '😀'.repeat(64) }, {}],
		['65 emoji', { name: '😀'.repeat(65) }, { name: 'Use at most 64 characters.' }],
		['a name of blanks', { name: '   ' }, { name: 'Enter a name.' }],
		['nobody chosen to use it', { madeFor: null }, { madeFor: 'Choose who uses the key.' }],
		['30 February', { expiry: 'date', date: '2026-02-30' }, { expiry: 'Choose an expiry date.' }],
		['a date that is no date', { expiry: 'date', date: 'next week' }, { expiry: 'Choose an expiry date.' }],
		['today', { expiry: 'date', date: '2026-03-04' }, { expiry: 'Choose a date after today.' }],
		['tomorrow', { expiry: 'date', date: '2026-03-05' }, {}],
		['a date a year and a day away', { expiry: 'date', date: '2027-03-05' }, { expiry: 'Choose a date at most one year away.' }],
		['every rule at once', { name: '', madeFor: null, expiry: 'date', date: '' }, { name: 'Enter a name.', madeFor: 'Choose who uses the key.', expiry: 'Choose an expiry date.' }]
	] as const)('judges %s', (_, change, problems) => {
		expect(problemsOf(change as Partial<KeyForm>)).toEqual(problems);
	});

	it('sends the trimmed name and an expiry for each choice', () => {
		const sentAt = (change: Partial<KeyForm>) => {
			const checked = checkKeyForm(form({ name: '  deploy  ', ...change }), now);
			if (!('input' in checked)) throw new Error('refused');
			expect(checked.input.name).toBe('deploy');
			return Date.parse(checked.input.expiresAt) - now.getTime();
		};
		const day = 86_400_000;
		expect(sentAt({})).toBe(90 * day);
		expect(sentAt({ expiry: '30d' })).toBe(30 * day);
		expect(sentAt({ expiry: '1y' })).toBe(365 * day - 5 * 60_000);
		expect(new Date(now.getTime() + sentAt({ expiry: 'date', date: '2026-03-05' }))).toEqual(new Date(2026, 2, 5));
	});

	it('offers the days from today to the last one within the lifetime', () => {
		const last = new Date(now.getTime() + longestLifetimeMs);
		const two = (n: number) => String(n).padStart(2, '0');
		expect(dateBounds(now)).toEqual({ min: '2026-03-04', max: `${last.getFullYear()}-${two(last.getMonth() + 1)}-${two(last.getDate())}` });
		expect(problemsOf({ expiry: 'date', date: dateBounds(now).max })).toEqual({});
	});

	it.each([
		['CONFLICT', 'This name is taken.'],
		['VALIDATION', 'The hub refused the name or date.'],
		['FORBIDDEN', 'This sign-in cannot make API keys.'],
		['unreachable', 'The hub did not answer.'],
		['malformed', 'The hub sent an unreadable answer.'],
		['INTERNAL', 'The hub did not make the key.'],
		['UNAUTHENTICATED', 'The hub did not make the key.']
	] as const)('tells a %s failure', (code, message) => {
		expect(createFailure({ code, message: 'from the hub' })).toBe(message);
	});

	it('marks a key expired at its expiry', () => {
		expect(isExpired({ expiresAt: '2026-03-04T12:00:00Z' }, Date.parse('2026-03-04T12:00:00Z'))).toBe(true);
		expect(isExpired({ expiresAt: '2026-03-04T12:00:00Z' }, Date.parse('2026-03-04T11:59:59Z'))).toBe(false);
	});

	it.each([
		['the key now in its place', ['a', 'c'], 1, 'c'],
		['the one before it when the last went', ['a', 'b'], 2, 'b'],
		['nothing when none is left', [], 0, null]
	])('moves focus after a revoke to %s', (_, remaining, index, focus) => {
		expect(focusAfterRevoke(remaining.map((id) => ({ id })), index)).toBe(focus);
	});
});

describe('the default check settings', () => {
	const good = { intervalSeconds: '60', retries: '0', retryIntervalSeconds: '20', degradedThresholdMs: '600000' };

	it('sends the four numbers, a retry count of " 3 " trimmed', () => {
		expect(checkDefaults({ ...good, retries: ' 3 ' })).toEqual({ values: { intervalSeconds: 60, retries: 3, retryIntervalSeconds: 20, degradedThresholdMs: 600000 } });
	});

	it.each([
		['retries', '3.0'],
		['retries', '-1'],
		['retries', '11'],
		['intervalSeconds', '9'],
		['intervalSeconds', '00000000060'],
		['retryIntervalSeconds', ''],
		['degradedThresholdMs', '0'],
		['degradedThresholdMs', '600001']
	] as const)('refuses %s "%s" with its bounds', (key, text) => {
		const field = defaultsFields.find((f) => f.key === key)!;
		expect(checkDefaults({ ...good, [key]: text })).toEqual({ problems: { [key]: outOfBounds(field) } });
	});

	it('words each bound as its lead-in, from and to', () => {
		expect(defaultsFields.map(outOfBounds)).toEqual([
			'Enter an interval in seconds from 10 to 86400.',
			'Enter the retries from 0 to 10.',
			'Enter a retry interval in seconds from 5 to 3600.',
			'Enter a threshold in ms from 1 to 600000.'
		]);
	});
});

describe('the data retention rows', () => {
	const period = (subject: string, days = 30): RetentionPeriod => ({ subject, days, minDays: 7, maxDays: 400, defaultDays: 30 });

	it('shows the four known subjects in their order and nothing beyond them', () => {
		const rows = shownPeriods([period('EVENTS'), period('SESSIONS'), period('DELIVERIES'), period('HEARTBEATS'), period('METRICS')]);
		expect(rows.map((r) => r.label)).toEqual(['Check results', 'Metrics', 'Events', 'Notification deliveries']);
	});

	it.each([
		[' 90 ', { days: 90 }],
		['7', { days: 7 }],
		['6', { problem: 'Enter 7 to 400 days.' }],
		['-30', { problem: 'Enter 7 to 400 days.' }],
		['401', { problem: 'Enter 7 to 400 days.' }],
		['30.5', { problem: 'Enter a whole number of days.' }],
		['', { problem: 'Enter a whole number of days.' }]
	])('judges "%s" within the hub\'s own bounds', (text, outcome) => {
		expect(checkPeriod(text, period('METRICS'))).toEqual(outcome);
	});

	it('words the hint, the bounds and a failed save', () => {
		expect([keepsText(1), keepsText(30), boundsText(period('EVENTS')), saveFailure('Notification deliveries')]).toEqual([
			'Keeps 1 day.',
			'Keeps 30 days.',
			'7 to 400 days, default 30',
			'Could not save the notification deliveries period.'
		]);
	});
});

describe('the extension rows', () => {
	const ext = (key: string, change: Partial<Extension> = {}): Extension => ({
		key,
		name: key[0]!.toUpperCase() + key.slice(1),
		built: true,
		fixed: false,
		on: false,
		needs: [],
		worksWith: [],
		neededBy: [],
		...change
	});
	const all = [ext('secrets', { on: false }), ext('projects', { on: true, neededBy: ['writing', 'gateway'] }), ext('writing'), ext('gateway', { needs: ['secrets', 'projects', 'vault'] })];

	it.each([
		['unbuilt', ext('map', { built: false, fixed: true }), 'Not built yet'],
		['fixed', ext('integrations', { fixed: true, neededBy: ['projects'] }), 'Always on.'],
		['needed', all[1]!, 'Writing and Gateway needs it. Set Writing and Gateway off first.'],
		['switch', all[3]!, 'Needs Secrets, Projects and vault'],
		['switch', ext('writing'), null]
	] as const)('takes a %s row with its hint', (kind, e, hint) => {
		expect(rowKind(e)).toBe(kind);
		expect(extensionHint(e, all)).toBe(hint);
	});

	it('joins one name alone and two with "and"', () => {
		expect([nameList(['secrets'], all), nameList(['secrets', 'writing'], all), nameList([], all)]).toEqual(['Secrets', 'Secrets and Writing', '']);
	});

	it('asks before switching on an extension whose needs are off, naming only those', () => {
		expect(missingNeeds(all[3]!, all)).toEqual(['secrets', 'vault']);
		expect(confirmation(all[3]!, all)).toEqual({ title: 'Set Gateway on', body: 'Gateway also sets Secrets and vault on', confirm: 'Set on' });
		expect(missingNeeds(ext('writing', { needs: ['projects'] }), all)).toEqual([]);
	});
});

describe('signing out', () => {
	const answer = (ok: boolean, code = 'UNAVAILABLE') =>
		async () => (ok ? { ok: true as const, data: true } : { ok: false as const, error: { code: code as 'UNAVAILABLE', message: 'no' } });

	it.each([
		['a confirmed sign-out', answer(true), true],
		['an answer that nobody was signed in', answer(false, 'UNAUTHENTICATED'), true],
		['any other failure', answer(false), false],
		['a thrown failure', async () => Promise.reject(new Error('gone')), false]
	])('takes %s in a browser', async (_, logout, ok) => {
		const done = await signOut({ logout, desktop: false, clearToken: async () => expect.unreachable() });
		expect(done).toEqual(ok ? { ok: true } : { ok: false, message: 'The hub did not confirm the sign-out, so this browser may still be signed in. Retry.' });
	});

	it.each([
		['a failed sign-out with the token cleared', answer(false), async () => true, null],
		['a sign-out whose token stays', answer(true), async () => false, 'Signed out, but the key store kept the access token.'],
		['neither', answer(false), async () => Promise.reject(new Error('denied')), 'The hub did not confirm the sign-out, and the key store kept the access token.']
	])('in the desktop app takes %s', async (_, logout, clearToken, message) => {
		expect(await signOut({ logout, desktop: true, clearToken })).toEqual(message === null ? { ok: true } : { ok: false, message });
	});
});
