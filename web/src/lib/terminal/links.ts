// Links the device shows in the terminal: only plain http and https
// addresses without credentials reach the operator's question.

export type LinkVerdict = { ok: true; url: string; host: string } | { ok: false; message: string };

export const linkTexts = {
	scheme: 'Blocked a link from the device: not http or https.',
	credentials: 'Blocked a link from the device: it holds a user name or password.',
	long: 'Blocked a link from the device: too long to check.'
} as const;

export function checkLink(text: string): LinkVerdict {
	if (text.length > 2048) return { ok: false, message: linkTexts.long };
	let url: URL;
	try {
		url = new URL(text);
	} catch {
		return { ok: false, message: linkTexts.scheme };
	}
	if (url.protocol !== 'http:' && url.protocol !== 'https:') return { ok: false, message: linkTexts.scheme };
	if (url.username !== '' || url.password !== '') return { ok: false, message: linkTexts.credentials };
	if (url.href.length > 2048) return { ok: false, message: linkTexts.long };
	return { ok: true, url: url.href, host: url.host };
}
