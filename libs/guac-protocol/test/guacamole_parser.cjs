// Reads a JSON array of instruction texts on standard input and writes, for
// each, what guacamole-common-js's own parser makes of it: the list of
// elements (opcode first) of each instruction, or null when it throws.
'use strict';

const Guacamole = require('guacamole-common-js');

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((text) => {
    const parser = new Guacamole.Parser();
    const got = [];
    parser.oninstruction = (opcode, args) => got.push([opcode, ...args]);
    try {
      parser.receive(text);
    } catch (e) {
      return null;
    }
    return got;
  });
  process.stdout.write(JSON.stringify(out));
});
