// Reads the operation catalogue (src/lib/operations/*.graphql) into the
// documents as the front end sends them: each operation printed with every
// fragment it spreads, directly or through another fragment. The build, the
// unit tests and the hub's catalogue test all read it through here, so the
// text the hub is tested with is the text the browser sends.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Kind, parse, print, visit } from 'graphql';

/** @typedef {{ name: string, kind: 'query' | 'mutation' | 'subscription' | 'fragment', area: string, rootFields: string[], text: string }} Document */

/** @param {import('graphql').DefinitionNode} definition */
function spreads(definition) {
	/** @type {Set<string>} */
	const names = new Set();
	visit(definition, {
		FragmentSpread(node) {
			names.add(node.name.value);
		}
	});
	return names;
}

/**
 * Every document of the catalogue, operations and fragments, by name.
 * @param {string} folder the folder of the .graphql files
 * @returns {Map<string, Document>}
 */
export function loadCatalogue(folder) {
	/** @type {Map<string, { area: string, definition: import('graphql').ExecutableDefinitionNode }>} */
	const definitions = new Map();
	const files = readdirSync(folder)
		.filter((name) => name.endsWith('.graphql'))
		.sort();
	for (const file of files) {
		const area = file.replace(/\.graphql$/, '');
		const document = parse(readFileSync(join(folder, file), 'utf8'), { noLocation: true });
		for (const definition of document.definitions) {
			if (definition.kind !== Kind.OPERATION_DEFINITION && definition.kind !== Kind.FRAGMENT_DEFINITION) {
				throw new Error(`${file}: only operations and fragments belong in the catalogue`);
			}
			const name = definition.name?.value;
			if (!name) {
				throw new Error(`${file}: every operation needs a name`);
			}
			if (definitions.has(name)) {
				throw new Error(`${file}: ${name} is defined twice`);
			}
			definitions.set(name, { area, definition });
		}
	}

	/** @param {string} name @param {Set<string>} seen */
	function closure(name, seen) {
		const entry = definitions.get(name);
		if (!entry || entry.definition.kind !== Kind.FRAGMENT_DEFINITION) {
			throw new Error(`the fragment ${name} is not in the catalogue`);
		}
		if (seen.has(name)) return;
		seen.add(name);
		for (const inner of spreads(entry.definition)) closure(inner, seen);
	}

	/** @type {Map<string, Document>} */
	const out = new Map();
	for (const [name, { area, definition }] of definitions) {
		/** @type {Set<string>} */
		const fragments = new Set();
		for (const inner of spreads(definition)) closure(inner, fragments);
		fragments.delete(name);
		const parts = [print(definition), ...[...fragments].sort().map((f) => print(/** @type {any} */ (definitions.get(f)).definition))];
		const kind = definition.kind === Kind.FRAGMENT_DEFINITION ? 'fragment' : definition.operation;
		const rootFields =
			definition.kind === Kind.FRAGMENT_DEFINITION
				? []
				: definition.selectionSet.selections.flatMap((s) => (s.kind === Kind.FIELD ? [s.name.value] : []));
		out.set(name, { name, kind, area, rootFields, text: parts.join('\n\n') });
	}
	return out;
}
