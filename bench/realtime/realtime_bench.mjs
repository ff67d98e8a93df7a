// Realtime delivery under load: N WebSocket clients on loopback subscribed to one table, one
// committed insert every 10 ms for 10 s. Prints delivery latency (commit → receipt, p50/p99)
// and delivered events per second. Not a pass/fail test.
//
//   KT_SERVER_BIN=build/kontorra-server node bench/realtime/realtime_bench.mjs [--clients 1000] [--seconds 10] [--every-ms 10]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startInstance, createWorkspace } from '../../tests/contract/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// `ws` comes from bench/ when installed there, else from the contract tests' packages.
let WebSocket;
try {
  ({ WebSocket } = await import('ws'));
} catch {
  ({ WebSocket } = createRequire(path.join(here, '../../tests/package.json'))('ws'));
}

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const CLIENTS = arg('clients', 1000);
const SECONDS = arg('seconds', 10);
const EVERY_MS = arg('every-ms', 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The string value of "name" in a JSON text (names and values here carry no escapes).
function field(text, name) {
  const at = text.indexOf(`"${name}":"`);
  if (at < 0) return undefined;
  const start = at + name.length + 4;
  return text.slice(start, text.indexOf('"', start));
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const inst = await startInstance();
try {
  const boss = await inst.signIn(inst.owner.email, inst.owner.password);
  await createWorkspace(boss.client, 'Bench');
  const token = boss.session.access_token;
  const wsUrl = `${inst.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${encodeURIComponent(inst.anonKey)}&vsn=2.0.0`;

  const sent = new Map();     // device key → time the write was sent
  const latCommit = [];       // receipt − commit_timestamp
  const latRequest = [];      // receipt − request start
  let delivered = 0;
  let joined = 0;

  const t0 = performance.now();
  const sockets = [];
  const batch = 100;
  for (let i = 0; i < CLIENTS; i += batch) {
    await Promise.all(Array.from({ length: Math.min(batch, CLIENTS - i) }, (_, j) => new Promise((resolve, reject) => {
      const ws = new WebSocket(wsUrl);
      sockets.push(ws);
      ws.on('error', reject);
      ws.on('open', () => {
        ws.send(JSON.stringify(['1', '1', `realtime:bench-${i + j}`, 'phx_join', {
          config: { postgres_changes: [{ event: '*', schema: 'public', table: 'device_presence' }] },
          access_token: token,
        }]));
      });
      ws.on('message', (raw) => {
        const now = Date.now();
        const text = raw.toString();
        // Change events: only the two measured fields are read, so that on a small machine the
        // client's own parsing does not take the cores the server is measured on.
        if (text.startsWith('[null,null,') && text.includes('"postgres_changes"')) {
          ++delivered;
          const committed = Date.parse(field(text, 'commit_timestamp'));
          if (Number.isFinite(committed)) latCommit.push(now - committed);
          const start = sent.get(field(text, 'device_key'));
          if (start !== undefined) latRequest.push(now - start);
          return;
        }
        const f = JSON.parse(text);
        if (f[3] === 'phx_reply' && f[1] === '1') {
          if (f[4].status !== 'ok') return reject(new Error(JSON.stringify(f[4])));
          ++joined;
          return resolve();
        }
      });
    })));
  }
  const connectMs = performance.now() - t0;

  const writes = Math.floor((SECONDS * 1000) / EVERY_MS);
  let ok = 0, failed = 0, inFlight = 0, maxInFlight = 0;
  const write = async (n) => {
    const key = `bench-${n}`;
    sent.set(key, Date.now());
    ++inFlight;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      const r = await fetch(`${inst.url}/rest/v1/rpc/melde_geraet`, {
        method: 'POST',
        headers: { apikey: inst.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ p_device_key: key, p_label: 'bench' }),
      });
      await r.arrayBuffer();
      r.ok ? ++ok : ++failed;
    } catch {
      ++failed;
    } finally {
      --inFlight;
    }
  };
  const w0 = performance.now();
  const pending = [];
  for (let n = 0; n < writes; ++n) {
    const due = w0 + n * EVERY_MS;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    pending.push(write(n));
  }
  await Promise.all(pending);
  const expected = ok * CLIENTS;
  const drainEnd = Date.now() + 15_000;
  while (delivered < expected && Date.now() < drainEnd) await sleep(50);
  const windowS = (performance.now() - w0) / 1000;

  latCommit.sort((a, b) => a - b);
  latRequest.sort((a, b) => a - b);
  console.log(`realtime bench: ${CLIENTS} clients (${joined} joined in ${connectMs.toFixed(0)} ms), one write every ${EVERY_MS} ms for ${SECONDS} s`);
  console.log(`  writes: ${ok} committed, ${failed} failed, at most ${maxInFlight} in flight`);
  console.log(`  deliveries: ${delivered} of ${expected} (${(100 * delivered / Math.max(1, expected)).toFixed(2)} %), ${(delivered / windowS).toFixed(0)} events/s over ${windowS.toFixed(1)} s`);
  console.log(`  latency commit → receipt: p50 ${percentile(latCommit, 50)} ms, p99 ${percentile(latCommit, 99)} ms, max ${latCommit.at(-1)} ms`);
  console.log(`  latency request → receipt: p50 ${percentile(latRequest, 50)} ms, p99 ${percentile(latRequest, 99)} ms`);
  for (const ws of sockets) ws.terminate();
} finally {
  await inst.close();
}
