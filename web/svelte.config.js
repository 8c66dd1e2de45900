// SvelteKit as a static single-page application: every route renders in the
// browser from one index.html, which the hub serves for every client path.
import adapter from '@sveltejs/adapter-static';

// The specimen build (the component gallery) goes to build-specimen, with
// its own generated files beside the shipped build's.
const specimen = process.env.PUBLIC_PELKO_SPECIMEN === '1';
const out = specimen ? 'build-specimen' : 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
	kit: {
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
		outDir: specimen ? '.svelte-kit-specimen' : '.svelte-kit',
		// The fallback page answers nested paths too, so asset paths must be absolute.
		paths: { relative: false },
		output: { bundleStrategy: 'split' }
	}
};
