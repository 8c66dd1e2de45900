// Checks a stand-in module's canned answers against GitHub's own OpenAPI
// description of its REST API (@octokit/openapi, api.github.com): each
// request given is answered by the module and its answer's body, and the
// request's body where it has one, is validated with ajv against the
// operation's schema for that status. Run from tools/peers:
//
//   echo '{"module": "/abs/history.mjs", "scenario": {...},
//          "requests": [{"method": "GET", "path": "/repos/o/r/commits?page=1",
//                        "operation": "/repos/{owner}/{repo}/commits", "body": null}]}' |
//     node openapi_check.mjs
//
// Prints a JSON list of the problems found, empty when every answer fits.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';

const require = createRequire(process.cwd() + '/');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');

const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const spec = JSON.parse(fs.readFileSync(require.resolve('@octokit/openapi/generated/api.github.com.deref.json'), 'utf8'));
const module = await import(pathToFileURL(input.module).href);

const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: true });
addFormats.default ? addFormats.default(ajv) : addFormats(ajv);

// OpenAPI 3.0's `nullable` as JSON Schema: a type that also admits null.
function schemaOf(node) {
  if (Array.isArray(node)) return node.map(schemaOf);
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    if (k === 'example' || k === 'examples') continue;
    out[k] = schemaOf(v);
  }
  if (node.nullable === true) {
    delete out.nullable;
    if (typeof out.type === 'string') out.type = [out.type, 'null'];
    else if (out.enum) out.enum = [...out.enum, null];
    else return { anyOf: [out, { type: 'null' }] };
    if (out.enum && !out.enum.includes(null)) out.enum = [...out.enum, null];
  }
  return out;
}

const problems = [];
const state = {};
const world = { scenario: input.scenario, state, nowSeconds: () => input.scenario.now || 1700000000, counters: new Map() };
for (const r of input.requests) {
  const url = new URL(r.path, 'https://api.github.test');
  const body = Buffer.from(r.body === null || r.body === undefined ? '' : JSON.stringify(r.body));
  const answer = module.route({ method: r.method, headers: {} }, url, body, world);
  const where = `${r.method} ${r.path}`;
  if (!answer) {
    problems.push(`${where}: not answered`);
    continue;
  }
  const operation = (spec.paths[r.operation] || {})[r.method.toLowerCase()];
  if (!operation) {
    problems.push(`${where}: GitHub describes no ${r.method} ${r.operation}`);
    continue;
  }
  const status = String(answer.status || 200);
  const described = (operation.responses || {})[status];
  const content = described && described.content && described.content['application/json'];
  if (!described) {
    problems.push(`${where}: GitHub does not answer ${status}`);
    continue;
  }
  if (content) {
    const validate = ajv.compile(schemaOf(content.schema));
    if (!validate(answer.body)) problems.push(`${where} ${status}: ${ajv.errorsText(validate.errors)}`);
  }
  if (r.body !== null && r.body !== undefined) {
    const request = operation.requestBody && operation.requestBody.content['application/json'];
    const validate = request && ajv.compile(schemaOf(request.schema));
    if (!validate) problems.push(`${where}: GitHub takes no JSON body`);
    else if (!validate(r.body)) problems.push(`${where} request: ${ajv.errorsText(validate.errors)}`);
  }
}
process.stdout.write(JSON.stringify(problems));
