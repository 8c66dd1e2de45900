// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	namespace App {}
	// Set at build time: PUBLIC_PELKO_SPECIMEN=1 builds the component gallery in.
	const __PELKO_SPECIMEN__: boolean;
}

export {};
