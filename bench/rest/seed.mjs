// Seeds the REST benchmark through the public API only (no private access to the database).
// Usage: node seed.mjs seed   (env KT_URL, KT_ANON, KT_EMAIL, KT_PASSWORD) → JSON on stdout
//        node seed.mjs token  (same env) → access token on stdout
const url = process.env.KT_URL;
const anon = process.env.KT_ANON;
const rows = Number(process.env.KT_ROWS || 100_000);
const workspaces = Number(process.env.KT_WORKSPACES || 10);
const chunk = 1000;

async function call(path, { method = 'GET', token = anon, body, prefer } = {}) {
  const headers = { apikey: anon, authorization: `Bearer ${token}`, 'content-type': 'application/json' };
  if (prefer) headers.prefer = prefer;
  const res = await fetch(url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path} → ${res.status}: ${text.slice(0, 300)}`);
  return text ? JSON.parse(text) : null;
}

async function signIn() {
  const s = await call('/auth/v1/token?grant_type=password', {
    method: 'POST', body: { email: process.env.KT_EMAIL, password: process.env.KT_PASSWORD },
  });
  return s.access_token;
}

async function seed() {
  const token = await signIn();
  const stamp = Date.now().toString(36);
  const ws = [];
  for (let i = 0; i < workspaces; i++) {
    const r = await call('/rest/v1/rpc/create_workspace', {
      method: 'POST', token, body: { p_name: `Last ${i}`, p_slug: `last-${stamp}-${i}`, p_kind: 'blank' },
    });
    ws.push((Array.isArray(r) ? r[0] : r).id);
  }
  const roles = await call('/rest/v1/roles?select=id,key&workspace_id=is.null', { token });
  const roleIds = roles.map((r) => r.id);
  const batches = [];
  for (let start = 0; start < rows; start += chunk) batches.push(start);
  const t0 = Date.now();
  // Two requests in flight: the machine has two cores.
  let next = 0;
  async function worker() {
    while (next < batches.length) {
      const start = batches[next++];
      const body = [];
      for (let i = start; i < Math.min(start + chunk, rows); i++) {
        body.push({
          workspace_id: ws[i % ws.length],
          email: `kunde-${i}@beispiel.de`,
          role_id: roleIds[i % roleIds.length],
          expires_at: new Date(Date.UTC(2030, 0, 1) + i * 60_000).toISOString(),
        });
      }
      await call('/rest/v1/invitations', { method: 'POST', token, body });
    }
  }
  await Promise.all([worker(), worker()]);
  const seconds = (Date.now() - t0) / 1000;
  const one = await call(`/rest/v1/invitations?select=id&workspace_id=eq.${ws[0]}&limit=1&offset=${Math.min(5000, Math.floor(rows / workspaces / 2))}`, { token });
  process.stdout.write(JSON.stringify({
    // The insert benchmark invites as "member": a workspace administrator may give that role on
    // every engine (the list above has no defined order).
    workspace_id: ws[0], role_id: roles.find((r) => r.key === 'member').id, invitation_id: one[0].id, rows, seconds,
  }) + '\n');
}

const mode = process.argv[2];
if (mode === 'seed') await seed();
else if (mode === 'token') process.stdout.write((await signIn()) + '\n');
else { console.error('usage: node seed.mjs seed|token'); process.exit(2); }
