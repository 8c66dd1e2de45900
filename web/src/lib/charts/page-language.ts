// The chart library formats numbers in navigator.language, read once as it
// loads; this module is imported before it, so that the library gets a tag
// Intl takes even where the page's language is not one.
import { languageTag } from '$lib/shell/language';

if (typeof navigator !== 'undefined') {
	const tag = languageTag(navigator.language);
	if (tag !== navigator.language) Object.defineProperty(navigator, 'language', { value: tag, configurable: true });
}
