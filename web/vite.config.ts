import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { catalogue, glyphs } from './tools/vite-plugins.js';

export default defineConfig({
	plugins: [catalogue(), glyphs(), sveltekit()],
	build: { sourcemap: false },
	test: { include: ['src/**/*.test.ts'], environment: 'node' }
});
