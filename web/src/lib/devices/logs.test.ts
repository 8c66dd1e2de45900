import { describe, expect, it } from 'vitest';
import type { HubEvent, Severity } from '$lib/operations/types';
import { appendOlder, chipOn, countText, eventFilter, minSeverity, passes, prependNew, toggleSeverity, defaultLogFilter } from './logs';

const event = (id: string, extra: Partial<HubEvent> = {}): HubEvent => ({
	id,
	at: '2026-01-01T12:00:00Z',
	severity: 'INFO',
	source: 'ACCESS',
	deviceId: null,
	deviceName: null,
	message: id,
	...extra
});
const now = Date.parse('2026-01-01T13:00:00Z');

describe('logs filter', () => {
	it('ends with no severity filter after choosing Error, Warning and Info one after another', () => {
		let selected: Severity[] = ['ERROR'];
		selected = toggleSeverity(selected, 'WARNING');
		expect(selected).toEqual(['ERROR', 'WARNING']);
		selected = toggleSeverity(selected, 'INFO');
		expect(selected).toEqual([]);
	});

	it.each([
		[['ERROR'], 'ERROR', ['ERROR']],
		[[], 'INFO', ['ERROR', 'WARNING']],
		[['ERROR', 'INFO'], 'INFO', ['ERROR']]
	] as [Severity[], Severity, Severity[]][])('toggling %s with %j gives %j', (selected, severity, next) => {
		expect(toggleSeverity(selected, severity)).toEqual(next);
	});

	it('shows every chip on when nothing is chosen', () => {
		expect(chipOn([], 'WARNING')).toBe(true);
		expect(chipOn(['ERROR'], 'WARNING')).toBe(false);
	});

	it.each([
		[[], 'INFO'],
		[['ERROR'], 'ERROR'],
		[['ERROR', 'WARNING'], 'WARNING']
	] as [Severity[], Severity][])('asks the live feed from the lowest of %j: %s', (selected, min) => {
		expect(minSeverity(selected)).toBe(min);
	});

	it.each([
		[{ ...defaultLogFilter, since: 'all' as const }, {}],
		[defaultLogFilter, { since: '2025-12-31T13:00:00.000Z' }],
		[{ since: '1h' as const, severities: ['ERROR' as const], sources: ['HUB' as const], deviceId: 'd1' }, { severity: ['ERROR'], source: ['HUB'], deviceId: 'd1', since: '2026-01-01T12:00:00.000Z' }]
	])('asks the hub with %j', (filter, variables) => {
		expect(eventFilter(filter, now)).toEqual(variables);
	});

	it.each([
		['a matching event', event('a'), true],
		['an event before the bound', event('a', { at: '2025-12-30T00:00:00Z' }), false],
		['another severity', event('a', { severity: 'WARNING' }), false]
	])('lets in %s', (_, e, joins) => {
		expect(passes(e, { ...defaultLogFilter, severities: ['INFO'] }, now)).toBe(joins);
	});
});

describe('logs list', () => {
	const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => event(`e${i + from}`));
	it('appends older pages without repeats up to 500', () => {
		expect(appendOlder(many(2), [event('e1'), event('x')]).map((e) => e.id)).toEqual(['e0', 'e1', 'x']);
		expect(appendOlder(many(450), many(100, 450))).toHaveLength(500);
	});

	it('drops the oldest when new events fill the list', () => {
		const { list, dropped } = prependNew(many(500), [event('new')]);
		expect(list).toHaveLength(500);
		expect(list[0]!.id).toBe('new');
		expect(list[499]!.id).toBe('e498');
		expect(dropped).toBe(true);
		expect(prependNew(many(1), [event('e0')]).list).toHaveLength(1);
	});

	it.each([
		[1, 'error', '1 error'],
		[2, 'warning', '2 warnings'],
		[0, 'event', '0 events']
	])('counts %i %s as %s', (count, word, text) => {
		expect(countText(count, word)).toBe(text);
	});
});
