// The same tool call as mcp_round_trip_bench, made with the SDK's own Client and
// SSEClientTransport: node sdk_round_trip.mjs <stream url> [seconds]. Prints
// "sdk_round_trip <calls> <mean microseconds>".
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/fixtures/mcp/package.json', import.meta.url));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { SSEClientTransport } = require('@modelcontextprotocol/sdk/client/sse.js');

const [url, seconds = '2'] = process.argv.slice(2);
const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
await client.connect(new SSEClientTransport(new URL(url)));
const call = () => client.callTool({ name: 'echo', arguments: { text: 'ping' } });
for (let i = 0; i < 200; i++) await call(); // warm-up

let calls = 0;
const start = process.hrtime.bigint();
const end = start + BigInt(Math.round(Number(seconds) * 1e9));
let now = start;
while (now < end) {
  await call();
  calls++;
  now = process.hrtime.bigint();
}
console.log(`sdk_round_trip ${calls} ${(Number(now - start) / 1e3 / calls).toFixed(1)}`);
await client.close();
