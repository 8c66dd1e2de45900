// SvelteKit as a static single-page application: every route renders in the
// browser from one index.html, which the hub serves for every client path.
import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
	kit: {
		adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
		// The fallback page answers nested paths too, so asset paths must be absolute.
		paths: { relative: false },
		output: { bundleStrategy: 'split' }
	}
};
