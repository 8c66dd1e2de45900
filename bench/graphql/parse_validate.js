// The parse-plus-validate case for graphql-js: reads {"sdl", "document",
// "milliseconds"} on standard input and prints the runs per second of
// parse() followed by validate().
'use strict';
const { buildSchema, parse, validate } = require('graphql');

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const { sdl, document, milliseconds } = JSON.parse(input);
  const schema = buildSchema(sdl);
  let valid = 0;
  // Warm up so that the optimising compiler has settled.
  for (let i = 0; i < 2000; ++i) valid += validate(schema, parse(document)).length === 0 ? 1 : 0;
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    for (let i = 0; i < 100; ++i) valid += validate(schema, parse(document)).length === 0 ? 1 : 0;
    runs += 100;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  } while (elapsed < (milliseconds || 1000));
  process.stdout.write(JSON.stringify({ rate: (runs * 1000) / elapsed, valid }));
});
