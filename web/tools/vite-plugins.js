// Build-time modules of the front end: the operation catalogue, parsed and
// printed once here so the browser only looks documents up, and the icon
// glyphs taken from the Carbon set so nothing is fetched at run time.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadCatalogue } from './catalogue.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const operations = join(root, 'src/lib/operations');
const glyphNames = join(root, 'src/lib/icons/names.ts');

/** @param {string} id @param {() => string} load @param {string[]} watched */
function virtual(id, load, watched) {
	const resolved = '\0' + id;
	return {
		name: `pelko:${id}`,
		/** @param {string} source */
		resolveId(source) {
			return source === id ? resolved : undefined;
		},
		/** @this {any} @param {string} source */
		load(source) {
			if (source !== resolved) return undefined;
			for (const file of watched) this.addWatchFile(file);
			return load();
		}
	};
}

export function catalogue() {
	return virtual(
		'virtual:pelko/catalogue',
		() => {
			/** @type {Record<string, { kind: string, text: string }>} */
			const documents = {};
			for (const doc of loadCatalogue(operations).values()) {
				if (doc.kind === 'fragment') continue;
				documents[doc.name] = { kind: doc.kind, text: doc.text };
			}
			const pending = JSON.parse(readFileSync(join(operations, 'pending.json'), 'utf8'));
			return `export const documents = ${JSON.stringify(documents)};\nexport const pending = ${JSON.stringify(pending)};\n`;
		},
		[operations, join(operations, 'pending.json')]
	);
}

export function glyphs() {
	return virtual(
		'virtual:pelko/glyphs',
		() => {
			const require = createRequire(import.meta.url);
			// Carbon for the interface, Simple Icons (CC0) for the brands it lacks.
			const sets = { carbon: 'Carbon', 'simple-icons': 'Simple Icons' };
			/** @type {Record<string, { body: string, width: number, height: number }>} */
			const out = {};
			for (const [prefix, title] of Object.entries(sets)) {
				const set = JSON.parse(readFileSync(require.resolve(`@iconify-json/${prefix}/icons.json`), 'utf8'));
				const names = [...readFileSync(glyphNames, 'utf8').matchAll(new RegExp(`'${prefix}:([a-z0-9-]+)'`, 'g'))].map((m) => /** @type {string} */ (m[1]));
				for (const name of names) {
					let icon = set.icons[name];
					const alias = set.aliases?.[name];
					if (!icon && alias) icon = set.icons[alias.parent];
					if (!icon) throw new Error(`the ${title} set has no glyph ${name}`);
					out[`${prefix}:${name}`] = {
						body: icon.body,
						width: icon.width ?? set.width ?? 16,
						height: icon.height ?? set.height ?? 16
					};
				}
			}
			return `export const glyphs = ${JSON.stringify(out)};\n`;
		},
		[glyphNames]
	);
}
