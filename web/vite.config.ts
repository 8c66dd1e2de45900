import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { catalogue, glyphs } from './tools/vite-plugins.js';

export default defineConfig({
	plugins: [catalogue(), glyphs(), sveltekit()],
	build: {
		sourcemap: false,
		// The front end comes from the hub itself, on loopback or the
		// operator's own network, and its root layout (the shell every page
		// shares) is one piece of about 600 kB: a warning past 500 kB says
		// nothing anyone building it acts on. A chunk past this one still
		// warns.
		chunkSizeWarningLimit: 1024,
		// Rolldown's report of slow plugins is for those tuning the bundler,
		// and it comes whenever the machine is busy.
		rolldownOptions: { checks: { bundlerTimings: false } }
	},
	// The component gallery is built in only with PUBLIC_PELKO_SPECIMEN=1.
	define: { __PELKO_SPECIMEN__: JSON.stringify(process.env.PUBLIC_PELKO_SPECIMEN === '1') },
	test: { include: ['src/**/*.test.ts'], environment: 'node' }
});
