// Page benchmark: gzip size of the JavaScript the sign-in screen needs, and the time from navigation
// to an interactive sign-in form in headless Chromium against a local kontorra-server.
// Run: node bench/web/run.mjs [runs]   (KT_SERVER_BIN picks the server binary)
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import os from 'node:os';
import { buildPage, Instance, openProfile, serveDist, freePort } from '../../tests/e2e/env.mjs';

const runs = Number(process.argv[2] || 7);
const dist = buildPage('dist');

// Scripts the entry page loads, plus the modules they import statically (the sign-in chain).
function signInScripts() {
  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
  const seen = new Set();
  const queue = [...html.matchAll(/<script[^>]+src="\/([^"]+)"/g), ...html.matchAll(/<link[^>]+rel="modulepreload"[^>]+href="\/([^"]+)"/g)].map((m) => m[1]);
  while (queue.length) {
    const f = queue.shift();
    if (seen.has(f)) continue;
    seen.add(f);
    const src = fs.readFileSync(path.join(dist, f), 'utf8');
    // Static imports only: `import ... from "./x.js"` and bare `import "./x.js"`; dynamic import() chunks load later.
    for (const m of src.matchAll(/(?:^|[;\n}])\s*import\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) queue.push(path.posix.join(path.posix.dirname(f), m[1]));
  }
  return [...seen];
}

const files = signInScripts();
let raw = 0;
let gz = 0;
for (const f of files) {
  const b = fs.readFileSync(path.join(dist, f));
  raw += b.length;
  gz += zlib.gzipSync(b, { level: 9 }).length;
}
const allJs = fs.readdirSync(path.join(dist, 'assets')).filter((f) => f.endsWith('.js'));
const allGz = allJs.reduce((s, f) => s + zlib.gzipSync(fs.readFileSync(path.join(dist, 'assets', f)), { level: 9 }).length, 0);
console.log(`sign-in JS: ${files.length} file(s), ${(raw / 1024).toFixed(1)} KB raw, ${(gz / 1024).toFixed(1)} KB gzip (budget 200 KB)`);
console.log(`all JS: ${allJs.length} chunk(s), ${(allGz / 1024).toFixed(1)} KB gzip`);

const pagePort = await freePort();
const pageUrl = `http://127.0.0.1:${pagePort}`;
const inst = await new Instance().start(pageUrl);
const site = await serveDist(dist, { url: inst.url, anon_key: inst.anonKey }, pagePort);
const times = [];
const inPage = [];
try {
  for (let i = 0; i < runs; i++) {
    const p = await openProfile(); // cold profile: nothing cached
    try {
      const t0 = Date.now();
      await p.page.goto(pageUrl, { waitUntil: 'commit' });
      const btn = p.page.getByRole('button', { name: 'Anmelden' });
      await btn.waitFor();
      await p.page.getByLabel('E-Mail').fill('x'); // interactive: the field takes input
      times.push(Date.now() - t0);
      // The page's own clock: from navigation start to now, without the browser's process overhead.
      inPage.push(Math.round(await p.page.evaluate(() => performance.now())));
    } finally {
      await p.close();
    }
  }
} finally {
  await site.close();
  await inst.close();
}
const summary = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `min ${s[0]} ms, median ${s[Math.floor(s.length / 2)]} ms, max ${s.at(-1)} ms`;
};
console.log(`navigation → interactive sign-in form, cold profile, ${runs} runs: ${summary(times)}`);
console.log(`  same, by the page's clock (performance.now at interactive): ${summary(inPage)}`);
console.log(`  load average during the run: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
