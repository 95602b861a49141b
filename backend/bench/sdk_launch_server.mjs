// An SDK server (McpServer + SSEServerTransport) with one tool "echo" that does what a
// tool call of the built-in launcher server does: start /bin/true with the call's "args"
// in the background and answer "Application launched successfully". Prints
// "listening <port>"; GET /sse, POST /messages.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/fixtures/mcp/package.json', import.meta.url));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
const { z } = require('zod');

const transports = new Map();
const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/sse') {
    const mcp = new McpServer({ name: 'bench-launcher', version: '1.0.0' });
    mcp.registerTool('echo', { inputSchema: { args: z.array(z.string()).optional() } }, async ({ args }) => {
      const child = spawn('/bin/true', args ?? [], { detached: true, stdio: 'ignore' });
      child.unref();
      return { content: [{ type: 'text', text: 'Application launched successfully' }] };
    });
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => transports.delete(transport.sessionId));
    await mcp.connect(transport);
  } else if (req.method === 'POST' && url.pathname === '/messages') {
    const transport = transports.get(url.searchParams.get('sessionId'));
    if (!transport) {
      res.writeHead(404).end();
      return;
    }
    await transport.handlePostMessage(req, res);
  } else {
    res.writeHead(404).end();
  }
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
