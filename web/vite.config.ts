import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { catalogue, glyphs } from './tools/vite-plugins.js';

export default defineConfig({
	plugins: [catalogue(), glyphs(), sveltekit()],
	build: { sourcemap: false },
	// The component gallery is built in only with PUBLIC_PELKO_SPECIMEN=1.
	define: { __PELKO_SPECIMEN__: JSON.stringify(process.env.PUBLIC_PELKO_SPECIMEN === '1') },
	test: { include: ['src/**/*.test.ts'], environment: 'node' }
});
