// The execution case for graphql-js: reads {"sdl", "query", "milliseconds"}
// on standard input, serves the same 100 items of 10 fields (one of them an
// object of 10 fields) from memory, and prints the requests per second of
// execute() on a document parsed and validated once (as the engine keeps a
// request's parsed document), and of graphql() (parse, validate and execute
// on every call).
'use strict';
const { buildSchema, execute, graphql, parse, validate } = require('graphql');

// Calls `run` for about `milliseconds` after a warm-up; runs per second.
async function rate(run, milliseconds) {
  const first = await run();
  if (first.errors) throw new Error(JSON.stringify(first.errors));
  for (let i = 0; i < 200; ++i) await run();
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    for (let i = 0; i < 20; ++i) await run();
    runs += 20;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  } while (elapsed < milliseconds);
  return (runs * 1000) / elapsed;
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', async () => {
  const { sdl, query, milliseconds } = JSON.parse(input);
  const schema = buildSchema(sdl);
  const items = [];
  for (let i = 0; i < 100; ++i) {
    const detail = {};
    for (let f = 0; f < 10; ++f) detail['d' + f] = i * 10 + f;
    const item = { id: String(i), name: 'item ' + i, detail };
    for (let f = 0; f < 7; ++f) item['f' + f] = i + f;
    items.push(item);
  }
  const rootValue = { items: () => items };
  const document = parse(query);
  const invalid = validate(schema, document);
  if (invalid.length > 0) throw new Error(JSON.stringify(invalid));
  const executed = await rate(() => execute({ schema, document, rootValue }), milliseconds || 1000);
  const whole = await rate(() => graphql({ schema, source: query, rootValue }), milliseconds || 1000);
  process.stdout.write(JSON.stringify({ rate: executed, graphql: whole }));
});
