import { describe, expect, it } from 'vitest';
import type { WebInterface } from '$lib/operations/types';
import { openInBrowser, webChoice } from '$lib/devices/web';
import { webFormOf, webInput, webTexts, webUnchanged, webUrlProblem } from './web-interfaces';

const nas: WebInterface = {
	id: 'w1',
	deviceId: 'd1',
	label: '198.51.100.6',
	url: 'http://198.51.100.6:8080/',
	openIn: 'PELKO_TAB',
	pinnedFingerprintSha256: null,
	pinnedAt: null
};
const pin = 'ab'.repeat(32);

describe('the web interface form', () => {
	it.each([
		['', webTexts.noUrl],
		['   ', webTexts.noUrl],
		['192.168.1.20:8080', webTexts.badUrl],
		['ftp://198.51.100.6/', webTexts.badUrl],
		['javascript:alert(1)', webTexts.badUrl],
		['http://', webTexts.badUrl],
		['http://198.51.100.6:8080', null],
		[' https://router.lan/admin ', null]
	])('judges the address %j', (url, problem) => {
		expect(webUrlProblem(url)).toBe(problem);
	});

	it('sends no label when it is left empty, and trims what it sends', () => {
		expect(webInput({ label: '  ', url: ' http://198.51.100.6/ ', openIn: 'SYSTEM_BROWSER' })).toEqual({ url: 'http://198.51.100.6/', openIn: 'SYSTEM_BROWSER' });
		expect(webInput({ label: ' NAS ', url: 'http://198.51.100.6/', openIn: 'PELKO_TAB' })).toEqual({ label: 'NAS', url: 'http://198.51.100.6/', openIn: 'PELKO_TAB' });
	});

	it.each([
		['the stored form', {}, true],
		['an emptied label, which the hub fills with the same host', { label: '' }, true],
		['an emptied label of a named interface', { label: '' }, false, 'NAS'],
		['a new label', { label: 'NAS' }, false],
		['a new address', { url: 'http://198.51.100.6:8081/' }, false],
		['the system browser', { openIn: 'SYSTEM_BROWSER' as const }, false]
	])('counts %s as unchanged: %j', (_, change, same, label = nas.label) => {
		const named = { ...nas, label };
		expect(webUnchanged({ ...webFormOf(named), ...change }, named)).toBe(same);
	});
});

describe('the Web action', () => {
	const second: WebInterface = { ...nas, id: 'w2', label: 'Printer', url: 'https://198.51.100.7/' };

	it.each([
		['no interface', [], false, 'none'],
		['one interface', [nas], false, 'open'],
		['one pinned interface in a browser', [{ ...nas, pinnedFingerprintSha256: pin }], false, 'menu'],
		['one pinned interface with web tabs', [{ ...nas, pinnedFingerprintSha256: pin }], true, 'open'],
		['a malformed pin', [{ ...nas, pinnedFingerprintSha256: 'not a pin' }], false, 'open'],
		['two interfaces', [nas, second], false, 'menu']
	])('with %s gives %s', (_, interfaces, webViewTabs, kind) => {
		expect(webChoice(interfaces, webViewTabs).kind).toBe(kind);
	});

	it('shows a pin as upper-case pairs in the menu', () => {
		const choice = webChoice([{ ...nas, pinnedFingerprintSha256: pin }, second], false);
		expect(choice.kind === 'menu' && choice.entries.map((e) => [e.label, e.url, e.pin])).toEqual([
			['198.51.100.6', 'http://198.51.100.6:8080/', Array(32).fill('AB').join(':')],
			['Printer', 'https://198.51.100.7/', null]
		]);
	});

	it('opens http and https addresses without opener or referrer, and nothing else', () => {
		const opened: string[][] = [];
		const open = (...args: string[]) => opened.push(args);
		expect(openInBrowser('http://198.51.100.6:8080/', open)).toBe(true);
		expect(openInBrowser('javascript:alert(1)', open)).toBe(false);
		expect(openInBrowser('file:///etc/passwd', open)).toBe(false);
		expect(opened).toEqual([['http://198.51.100.6:8080/', '_blank', 'noopener,noreferrer']]);
	});
});
