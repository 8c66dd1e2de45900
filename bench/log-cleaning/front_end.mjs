// The front end's side of bench_log_cleaning: reads its file of lines (a
// kind, a tab, the line), runs each kind's lines in order through the
// Builds screen's redactLine as the builder does, one state per kind carried
// from line to line (a key block that a line opens goes on over the next),
// and prints for each kind "count", the kind, the lines, the lines changed
// and the seconds taken; with --show also each changed line as kind, "web",
// line and what was kept.
//
//   node bench/log-cleaning/front_end.mjs FILE [--show]
//
// The TypeScript is loaded through the front end's own vite.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
const web = join(root, 'web');
const { createServer } = createRequire(join(web, 'package.json'))('vite');

const [file, flag] = process.argv.slice(2);
const show = flag === '--show';
const server = await createServer({ root: web, configFile: false, logLevel: 'silent', server: { middlewareMode: true, hmr: false } });
try {
	const { redactLine, freshState } = await server.ssrLoadModule('/src/lib/builds/redaction.ts');
	const { shownText } = await server.ssrLoadModule('/src/lib/builds/hidden-text.ts');
	const counts = new Map();
	for (const row of readFileSync(file, 'utf8').split('\n')) {
		const tab = row.indexOf('\t');
		if (tab < 0) continue;
		const kind = row.slice(0, tab);
		const line = row.slice(tab + 1);
		const c = counts.get(kind) ?? { lines: 0, changed: 0, seconds: 0, state: freshState() };
		const t0 = process.hrtime.bigint();
		const kept = redactLine(line, [], c.state);
		c.seconds += Number(process.hrtime.bigint() - t0) / 1e9;
		c.lines++;
		if (kept !== line && kept !== shownText(line)) {
			c.changed++;
			if (show) console.log(`${kind}\tweb\t${line}\t${kept}`);
		}
		counts.set(kind, c);
	}
	for (const [kind, c] of counts) console.log(`count\t${kind} ${c.lines} ${c.changed} ${c.seconds}`);
} finally {
	await server.close();
}
