// Stored files: object keys, which instance holds a key, signed links, and the size text.
// Objects live in the private bucket "documents"; nothing is public, links always expire.
import { clientFor, defaultClient, type Client } from '../../core/clients';

export const BUCKET = 'documents';

/** Accents dropped, anything outside A–Z a–z 0–9 . _ - becomes "_", at most 100 characters. */
export function sanitiseName(name: string): string {
  return name
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9._-]/g, '_')
    .slice(0, 100);
}

/** workspace id + "/" + eight random hex digits + "-" + sanitised name. */
export function objectKeyFor(workspaceId: string, fileName: string, uuid: () => string = () => crypto.randomUUID()): string {
  return `${workspaceId}/${uuid().replace(/-/g, '').slice(0, 8)}-${sanitiseName(fileName)}`;
}

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** The workspace a key belongs to, when its first segment is a UUID; null means the default instance. */
export function keyWorkspace(key: string): string | null {
  const first = key.split('/')[0];
  return UUID.test(first) ? first : null;
}

function storageClient(key: string): Client {
  const ws = keyWorkspace(key);
  return ws ? clientFor(ws) : defaultClient();
}

/** "—" for 0 or none; B without decimals, KB/MB/GB with one decimal and a point. */
export function sizeText(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

export async function upload(key: string, file: Blob): Promise<void> {
  const { error } = await storageClient(key).storage.from(BUCKET).upload(key, file, {
    cacheControl: '3600',
    upsert: false,
    contentType: file.type || undefined,
  });
  if (error) throw new Error(error.message);
}

/** A link valid for `seconds`; with `download` the browser saves the object under that name. */
export async function signedUrl(key: string, seconds = 3600, download?: string): Promise<string> {
  const { data, error } = await storageClient(key).storage.from(BUCKET).createSignedUrl(key, seconds, download ? { download } : undefined);
  if (error || !data?.signedUrl) throw new Error(error?.message ?? 'Kein Link erhalten.');
  return data.signedUrl;
}

export async function remove(key: string): Promise<void> {
  const { error } = await storageClient(key).storage.from(BUCKET).remove([key]);
  if (error) throw new Error(error.message);
}
