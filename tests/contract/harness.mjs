// Test harness: runs a real kontorra-server on a free port with a fresh data folder.
// It builds nothing; the binary comes from $KT_SERVER_BIN (default build/kontorra-server).
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { createClient } from '@supabase/supabase-js';
import { WebSocket } from 'ws';

const execFileP = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const serverBin = path.resolve(repoRoot, process.env.KT_SERVER_BIN || 'build/kontorra-server');

// Passwords are generated per run; none is built in.
export function randomPassword() {
  return 'pw-' + Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
}
export function uniq(prefix = 'x') {
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Instance {
  // peerOf: another server process on the same data folder and database as that instance (it
  // owns only its log; closing it leaves the instance's data alone).
  // database: a libpq conninfo to run on regardless of KT_DATABASE ('' forces SQLite).
  constructor({ peerOf, database } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-contract-'));
    this.dataDir = peerOf ? peerOf.dataDir : path.join(this.root, 'data');
    this.peerOf = peerOf || null;
    this.logFile = path.join(this.root, 'server.log');
    this.proc = null;
    this.port = 0;
    this.url = '';
    this.anonKey = '';
    this.owner = { email: 'inhaber@kontorra.test', password: randomPassword() };
    this.clients = [];
    // KT_DATABASE=CONNINFO runs the instance on PostgreSQL, in a database of its own per instance.
    this.pgBase = database ?? (process.env.KT_DATABASE || '');
    this.pgName = this.pgBase ? `kt_c_${process.pid}_${Math.random().toString(36).slice(2, 10)}` : '';
    if (peerOf) {
      this.pgBase = database ?? peerOf.pgBase;
      this.pgName = peerOf.pgName;
      this.owner = peerOf.owner;
      this.anonKey = peerOf.anonKey;
    }
  }

  // Starts another server on this instance's data folder and database, on a port of its own.
  async startPeer() {
    const peer = new Instance({ peerOf: this });
    try {
      peer.port = await freePort();
      peer.url = `http://127.0.0.1:${peer.port}`;
      await peer.start();
    } catch (e) {
      await peer.close().catch(() => {});
      throw e;
    }
    return peer;
  }

  dbArgs() {
    return this.pgBase ? ['--database', `${this.pgBase} dbname=${this.pgName}`] : [];
  }

  // Runs one admin/backup command to completion; throws with its output on failure.
  async admin(...args) {
    try {
      const { stdout } = await execFileP(serverBin, [...args, ...this.dbArgs()], { timeout: 60_000, maxBuffer: 16 << 20 });
      return stdout;
    } catch (e) {
      throw new Error(`kontorra-server ${args.join(' ')} failed (${e.code ?? e.signal}): ${e.stderr || e.stdout || e.message}`);
    }
  }

  async init() {
    if (!fs.existsSync(serverBin)) throw new Error(`server binary not found: ${serverBin} (set KT_SERVER_BIN)`);
    fs.mkdirSync(this.dataDir, { recursive: true });
    if (this.pgBase) await execFileP('psql', [this.pgBase, '-qc', `CREATE DATABASE ${this.pgName}`]);
    await this.admin('admin', 'create-owner', '--data', this.dataDir, '--email', this.owner.email, '--password', this.owner.password);
    const keys = JSON.parse((await this.admin('admin', 'keys', '--data', this.dataDir)).trim());
    if (typeof keys.anon_key !== 'string' || keys.anon_key.length < 20) throw new Error('admin keys gave no anon_key');
    this.anonKey = keys.anon_key;
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    await this.start();
    return this;
  }

  async start() {
    const log = fs.openSync(this.logFile, 'a');
    this.proc = spawn(serverBin, ['serve', '--data', this.dataDir, '--listen', `127.0.0.1:${this.port}`, ...this.dbArgs()], {
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    const proc = this.proc;
    let exited = null;
    proc.once('exit', (code, sig) => { exited = { code, sig }; });
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline) {
      if (exited) throw new Error(`server exited during start (${exited.code ?? exited.sig}):\n${this.logTail()}`);
      try {
        const r = await fetch(`${this.url}/health`);
        if (r.status === 200) return;
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    throw new Error(`server did not answer /health within 20 s:\n${this.logTail()}`);
  }

  logTail(n = 40) {
    try { return fs.readFileSync(this.logFile, 'utf8').split('\n').slice(-n).join('\n'); } catch { return ''; }
  }

  async #waitExit(proc, ms) {
    if (proc.exitCode !== null || proc.signalCode !== null) return true;
    return Promise.race([
      new Promise((r) => proc.once('exit', () => r(true))),
      sleep(ms).then(() => false),
    ]);
  }

  // Graceful stop; returns the exit code (or signal name).
  async stop() {
    const proc = this.proc;
    if (!proc) return null;
    this.proc = null;
    if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode ?? proc.signalCode;
    proc.kill('SIGTERM');
    if (!(await this.#waitExit(proc, 10_000))) {
      proc.kill('SIGKILL');
      await this.#waitExit(proc, 5_000);
      return 'SIGKILL after timeout';
    }
    return proc.exitCode ?? proc.signalCode;
  }

  async kill9() {
    const proc = this.proc;
    this.proc = null;
    if (!proc) return;
    proc.kill('SIGKILL');
    await this.#waitExit(proc, 5_000);
  }

  async restart() {
    await this.start();
  }

  async close() {
    await this.stop();
    if (!process.env.KT_KEEP_DATA) fs.rmSync(this.root, { recursive: true, force: true });
    if (this.pgBase && !this.peerOf && !process.env.KT_KEEP_DATA)
      await execFileP('psql', [this.pgBase, '-qc', `DROP DATABASE IF EXISTS ${this.pgName} WITH (FORCE)`]).catch(() => {});
  }

  async addMember(workspaceId, email, role, password) {
    const args = ['admin', 'add-member', '--data', this.dataDir, '--workspace', workspaceId, '--email', email, '--role', role];
    if (password) args.push('--password', password);
    return this.admin(...args);
  }

  outboxFiles() {
    const dir = path.join(this.dataDir, 'outbox');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).map((f) => path.join(dir, f));
  }

  client() {
    return createClient(this.url, this.anonKey, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      realtime: { transport: WebSocket },
    });
  }

  // Signs in with the official client; returns { client, session, user }.
  async signIn(email, password) {
    const client = this.client();
    const { data, error } = await client.auth.signInWithPassword({ email, password });
    if (error) throw new Error(`sign-in of ${email} failed: ${error.message}`);
    return { client, session: data.session, user: data.user, email, password };
  }

  // Plain HTTP against the server, for what the client cannot express.
  async fetch(pathAndQuery, { method = 'GET', headers = {}, body, token, redirect } = {}) {
    const h = { apikey: this.anonKey, authorization: `Bearer ${token || this.anonKey}`, ...headers };
    if (body !== undefined && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['content-type'] = 'application/json';
    const res = await fetch(this.url + pathAndQuery, {
      method, headers: h, redirect,
      body: body === undefined ? undefined : (typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body)),
    });
    const text = await res.text();
    let json;
    try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
    return { status: res.status, headers: res.headers, text, json };
  }
}

export async function startInstance() {
  const inst = new Instance();
  try {
    await inst.init();
  } catch (e) {
    await inst.close().catch(() => {});
    throw e;
  }
  return inst;
}

// create_workspace answers the row; tolerate an array here so that a wrong shape fails only its
// own contract test and not every fixture.
export function oneRow(data) {
  return Array.isArray(data) ? data[0] : data;
}

export async function createWorkspace(client, name, kind = 'blank') {
  const slug = uniq(name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'bereich').slice(0, 60);
  const { data, error } = await client.rpc('create_workspace', { p_name: name, p_slug: slug, p_kind: kind });
  if (error) throw new Error(`create_workspace ${name}: ${error.message}`);
  const row = oneRow(data);
  if (!row?.id) throw new Error(`create_workspace ${name} returned no id: ${JSON.stringify(data)}`);
  return row;
}

// Two workspaces A and B created by the instance owner, with one user per built-in role in A,
// a member of B only, and a user who belongs to neither (member of a third workspace C).
export async function buildWorld(inst) {
  const boss = await inst.signIn(inst.owner.email, inst.owner.password);
  const A = await createWorkspace(boss.client, 'Bereich A');
  const B = await createWorkspace(boss.client, 'Bereich B');
  const C = await createWorkspace(boss.client, 'Bereich C');
  const spec = [
    ['owner', A], ['admin', A], ['member', A], ['guest', A], ['bonly', B], ['outsider', C],
  ];
  const users = {};
  for (const [name, ws] of spec) {
    const email = `${name}@kontorra.test`;
    const password = randomPassword();
    const role = name === 'bonly' || name === 'outsider' ? 'member' : name;
    await inst.addMember(ws.id, email, role, password);
    users[name] = { email, password, role, workspace: ws };
  }
  for (const name of Object.keys(users)) {
    Object.assign(users[name], await inst.signIn(users[name].email, users[name].password));
  }
  return { boss, A, B, C, users, anon: inst.client() };
}

// Shorthand for assertions: the rows' values of one key, as a sorted list.
export function pluck(rows, key) {
  return (rows || []).map((r) => r[key]).sort();
}
