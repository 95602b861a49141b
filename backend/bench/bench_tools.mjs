// Prints a JSON array of <count> MCP tool definitions shaped like a real server's: snake_case
// names, a sentence of description, a small input schema. No name or description holds
// the letter "q", so a query such as "zzqx" matches none. For tools-server.mjs:
//
//   node bench_tools.mjs <count> | node ../tests/fixtures/mcp/tools-server.mjs -
const count = Number.parseInt(process.argv[2] ?? '', 10);
if (!Number.isInteger(count) || count < 0) {
  console.error('usage: node bench_tools.mjs <count>');
  process.exit(2);
}

const verbs = ['get', 'set', 'list', 'create', 'delete', 'update', 'search', 'send', 'read', 'write'];
const nouns = ['file', 'mail', 'event', 'user', 'task', 'note', 'image', 'page', 'record', 'item'];
const tools = Array.from({ length: count }, (_, i) => {
  const verb = verbs[i % verbs.length];
  const noun = nouns[Math.floor(i / verbs.length) % nouns.length];
  return {
    name: `${verb}_${noun}_store_${i}`,
    description: `Does ${verb} on a ${noun} in the store`,
    inputSchema: {
      type: 'object',
      properties: { id: { type: 'string', description: `Which ${noun}` }, limit: { type: 'integer' } },
      required: ['id'],
    },
  };
});
process.stdout.write(JSON.stringify(tools));
