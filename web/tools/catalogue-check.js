// Judges the catalogue against a schema with graphql-js: the schema's SDL
// comes on standard input, and standard output gets one JSON object with
// every document as sent, graphql-js's errors for each operation, and the
// names that pending.json lists. The hub's catalogue test runs it.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSchema, parse, validate } from 'graphql';
import { loadCatalogue } from './catalogue.js';

const operations = join(dirname(fileURLToPath(import.meta.url)), '../src/lib/operations');

let sdl = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (sdl += chunk));
process.stdin.on('end', () => {
	const schema = buildSchema(sdl);
	const documents = [];
	for (const document of loadCatalogue(operations).values()) {
		const errors =
			document.kind === 'fragment' ? [] : validate(schema, parse(document.text)).map((error) => error.message);
		documents.push({ ...document, errors });
	}
	const pending = JSON.parse(readFileSync(join(operations, 'pending.json'), 'utf8'));
	process.stdout.write(JSON.stringify({ documents, pending }));
});
