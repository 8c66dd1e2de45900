import { describe, expect, it } from 'vitest';
import { languageTag } from './language';

describe('the language handed to Intl', () => {
	it.each<[string | undefined, string]>([
		['C', 'en-US'],
		['POSIX', 'en-US'],
		['C.UTF-8', 'en-US'],
		['c', 'en-US'],
		['', 'en-US'],
		[undefined, 'en-US'],
		['x_?', 'en-US'],
		['en-us', 'en-US'],
		['de-CH', 'de-CH'],
		['de_CH.UTF-8@euro', 'de-CH'],
		['sr-Latn-RS', 'sr-Latn-RS']
	])('%j gives %j', (candidate, tag) => {
		expect(languageTag(candidate)).toBe(tag);
		expect(() => new Intl.NumberFormat(languageTag(candidate))).not.toThrow();
	});
});
