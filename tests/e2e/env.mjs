// Shared pieces of the browser tests and the page benchmark: a live kontorra-server with a fresh
// data folder, the built page served by a small static server, and headless Chromium.
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const webDir = path.join(repoRoot, 'web');
const webRequire = createRequire(path.join(webDir, 'package.json'));
export const { chromium } = webRequire('playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const randomPassword = () => 'pw-' + Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);

function findServerBin() {
  if (process.env.KT_SERVER_BIN) return path.resolve(repoRoot, process.env.KT_SERVER_BIN);
  const candidates = ['build/kontorra-server', 'build-web/kontorra-server'].map((p) => path.join(repoRoot, p));
  const found = candidates.filter((p) => fs.existsSync(p));
  if (!found.length) throw new Error(`no kontorra-server binary (set KT_SERVER_BIN); looked at ${candidates.join(', ')}`);
  return found.sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0];
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * Builds the page once per run into outDir (env: the Vite build settings).
 * The browser tests build with preview views so module switches can be tried before the modules exist.
 */
export function buildPage(outDir, env = {}) {
  execFileSync('npx', ['vite', 'build', '--logLevel', 'error'], {
    cwd: webDir,
    env: { ...process.env, KT_OUT_DIR: outDir, ...env },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return path.join(webDir, outDir);
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json', '.png': 'image/png' };

/** Serves dist with a history fallback and answers /kontorra-config.json with the instance's url and key. */
export async function serveDist(distDir, config, port) {
  port = port || (await freePort());
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname === '/kontorra-config.json') {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(config));
      return;
    }
    let file = path.join(distDir, path.normalize(decodeURIComponent(u.pathname)).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(distDir, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export class Instance {
  constructor() {
    this.bin = findServerBin();
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-e2e-'));
    this.dataDir = path.join(this.root, 'data');
    this.logFile = path.join(this.root, 'server.log');
    this.owner = { email: 'inhaber@kontorra.test', password: randomPassword() };
  }

  async admin(...args) {
    try {
      const { stdout } = await execFileP(this.bin, args, { timeout: 60_000 });
      return stdout;
    } catch (e) {
      throw new Error(`kontorra-server ${args.join(' ')}: ${e.stderr || e.message}`);
    }
  }

  /** pageOrigin: where the page is served; the server must accept it for CORS and reset links. */
  async start(pageOrigin) {
    fs.mkdirSync(this.dataDir, { recursive: true });
    await this.admin('admin', 'create-owner', '--data', this.dataDir, '--email', this.owner.email, '--password', this.owner.password);
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    const keys = JSON.parse((await this.admin('admin', 'keys', '--data', this.dataDir)).trim());
    this.anonKey = keys.anon_key;
    const log = fs.openSync(this.logFile, 'a');
    this.proc = spawn(this.bin, ['serve', '--data', this.dataDir, '--listen', `127.0.0.1:${this.port}`, '--public-url', this.url,
      '--allow-origin', pageOrigin, '--redirect-origin', pageOrigin, '--no-access-log'], { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`server exited:\n${this.logTail()}`);
      try {
        if ((await fetch(`${this.url}/health`)).ok) return this;
      } catch { /* not yet */ }
      await sleep(100);
    }
    throw new Error(`server did not start:\n${this.logTail()}`);
  }

  logTail(n = 30) {
    try { return fs.readFileSync(this.logFile, 'utf8').split('\n').slice(-n).join('\n'); } catch { return ''; }
  }

  async close() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await Promise.race([new Promise((r) => this.proc.once('exit', r)), sleep(8000)]);
      if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    }
    if (!process.env.KT_KEEP_DATA) fs.rmSync(this.root, { recursive: true, force: true });
  }

  addMember(workspaceId, email, role, password) {
    return this.admin('admin', 'add-member', '--data', this.dataDir, '--workspace', workspaceId, '--email', email, '--role', role, '--password', password);
  }

  outboxTexts() {
    const dir = path.join(this.dataDir, 'outbox');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).sort().map((f) => {
      const raw = fs.readFileSync(path.join(dir, f), 'utf8');
      const qp = raw.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
      const b64 = [...raw.matchAll(/\r?\n\r?\n([A-Za-z0-9+/=\r\n]{40,})/g)].map((m) => Buffer.from(m[1].replace(/\s+/g, ''), 'base64').toString('utf8'));
      return [raw, qp, ...b64].join('\n');
    });
  }

  /** The newest link in a mail to `email` that matches the pattern. */
  linkInMail(email, pattern) {
    for (const t of this.outboxTexts().reverse()) {
      if (!t.toLowerCase().includes(email.toLowerCase())) continue;
      const m = t.match(pattern);
      if (m) return m[0].replace(/&amp;/g, '&');
    }
    return null;
  }

  /** Plain REST/RPC call with a user's token. */
  async rest(pathAndQuery, { method = 'GET', token, body } = {}) {
    const res = await fetch(this.url + pathAndQuery, {
      method,
      headers: { apikey: this.anonKey, authorization: `Bearer ${token || this.anonKey}`, 'content-type': 'application/json', prefer: 'return=representation' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
    return { status: res.status, json, text };
  }

  async signIn(email, password) {
    const r = await fetch(`${this.url}/auth/v1/token?grant_type=password`, {
      method: 'POST',
      headers: { apikey: this.anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email, password }),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`sign-in ${email}: ${JSON.stringify(j)}`);
    return j.access_token;
  }
}

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

/** A browser profile of its own (fresh user-data-dir); close() removes it. */
export async function openProfile(opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: 'de-DE',
    ...opts,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
