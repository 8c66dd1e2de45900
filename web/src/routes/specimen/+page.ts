// The component gallery exists only in builds made with the specimen flag;
// every other build answers "Not found" and carries none of the gallery.
import { error } from '@sveltejs/kit';

export async function load() {
	if (__PELKO_SPECIMEN__) {
		const { default: Gallery } = await import('$lib/specimen/Gallery.svelte');
		return { Gallery };
	}
	error(404, 'Not found');
}
