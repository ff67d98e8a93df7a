// Realtime delivery under load: N WebSocket clients on loopback subscribed to one table, one
// committed insert every 10 ms for 10 s. Prints delivery latency (commit → receipt, p50/p99)
// and delivered events per second. Not a pass/fail test.
//
// The clients and the writes run in kt-rt-clients (one lean epoll loop, built with the server):
// on a small machine the measuring side would otherwise take the cores the server is measured
// on. This script starts the server, signs in and prints the figures.
//
//   KT_SERVER_BIN=build/kontorra-server node bench/realtime/realtime_bench.mjs [--clients 1000] [--seconds 10] [--every-ms 10]
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startInstance, createWorkspace } from '../../tests/contract/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const CLIENTS = arg('clients', 1000);
const SECONDS = arg('seconds', 10);
const EVERY_MS = arg('every-ms', 10);

const serverBin = process.env.KT_SERVER_BIN || path.join(here, '../../build/kontorra-server');
const clientsBin = process.env.KT_RT_CLIENTS_BIN || path.join(path.dirname(serverBin), 'kt-rt-clients');
if (!existsSync(clientsBin)) {
  console.error(`${clientsBin} is missing: build the target kt-rt-clients (ninja -C build kt-rt-clients)`);
  process.exit(1);
}
process.env.KT_SERVER_BIN = serverBin;

const inst = await startInstance();
try {
  const boss = await inst.signIn(inst.owner.email, inst.owner.password);
  await createWorkspace(boss.client, 'Bench');
  const token = boss.session.access_token;
  const url = new URL(inst.url);
  const target = `/realtime/v1/websocket?apikey=${encodeURIComponent(inst.anonKey)}&vsn=2.0.0`;

  const child = spawn(clientsBin, [url.hostname, url.port, target, inst.anonKey, token, String(CLIENTS),
    'device_presence', String(SECONDS), String(EVERY_MS)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  if (code !== 0) throw new Error(`kt-rt-clients ended with ${code}`);
  const r = JSON.parse(out.trim().split('\n').at(-1));

  console.log(`realtime bench: ${CLIENTS} clients (all joined in ${r.join_ms} ms), one write every ${EVERY_MS} ms for ${SECONDS} s`);
  console.log(`  writes: ${r.ok} committed, ${r.failed} failed, at most ${r.max_in_flight} in flight`);
  console.log(`  deliveries: ${r.delivered} of ${r.expected} (${(100 * r.delivered / Math.max(1, r.expected)).toFixed(2)} %), ${(r.delivered / r.window_s).toFixed(0)} events/s over ${r.window_s.toFixed(1)} s`);
  console.log(`  latency commit → receipt: p50 ${r.commit_p50} ms, p99 ${r.commit_p99} ms, max ${r.commit_max} ms`);
  console.log(`  latency request → receipt: p50 ${r.request_p50} ms, p99 ${r.request_p99} ms`);
} finally {
  await inst.close();
}
