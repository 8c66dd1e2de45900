// Reads {"sdl": text or null, "documents": [text...]} on standard input and
// writes, for each document, what graphql-js makes of it: the syntax error
// (message and locations), or the printed document and, with a schema, the
// messages of validate().
'use strict';
const graphql = require('graphql');

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const request = JSON.parse(input);
  const schema = request.sdl == null ? null : graphql.buildSchema(request.sdl);
  if (schema) graphql.assertValidSchema(schema);
  const out = request.documents.map((text) => {
    let doc;
    try {
      doc = graphql.parse(text);
    } catch (e) {
      return { syntax: { message: e.message, locations: e.locations || [] } };
    }
    const result = { syntax: null, printed: graphql.print(doc) };
    if (schema) {
      result.errors = graphql.validate(schema, doc).map((e) => ({
        message: e.message,
        locations: e.locations || [],
      }));
    }
    return result;
  });
  process.stdout.write(JSON.stringify(out));
});
