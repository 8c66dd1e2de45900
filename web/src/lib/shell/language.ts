// A language tag Intl takes, whatever the system calls its language: a web
// view under the C locale reports "C", which Intl refuses.
export const fallbackLanguage = 'en-US';

// The canonical tag of `candidate` (a locale name such as "de_CH.UTF-8"
// counts as its tag), or American English when it makes none.
export function languageTag(candidate: string | null | undefined): string {
	const name = (candidate ?? '').replace(/[.@].*$/, '').replaceAll('_', '-');
	if (name === '' || name === 'C' || name === 'POSIX') return fallbackLanguage;
	try {
		return Intl.getCanonicalLocales(name)[0] ?? fallbackLanguage;
	} catch {
		return fallbackLanguage;
	}
}
