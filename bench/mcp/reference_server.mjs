// The MCP SDK's own server on stdio, serving the golden tool list: what
// `pelko mcp` is measured against. node reference_server.mjs PEERS TOOLS_JSON
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [peers, golden] = process.argv.slice(2);
const sdk = (path) => import(join(peers, 'node_modules/@modelcontextprotocol/sdk/dist/esm', path));
const { McpServer } = await sdk('server/mcp.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListToolsRequestSchema } = await sdk('types.js');

const listed = JSON.parse(readFileSync(golden, 'utf8'));
const tools = Array.isArray(listed) ? listed : listed.tools;
const server = new McpServer({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
server.server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
await server.connect(new StdioServerTransport());
