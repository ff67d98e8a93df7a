// Downloads of the server-made PDF and XML: the answer's bytes and its file name from Content-Disposition.
import { reg } from '../../core/clients';
import { functionErrorText } from '../../core/functions';

/** File name of a Content-Disposition header: the UTF-8 form wins over the plain one; path parts are dropped. */
export function dispositionName(header: string | null | undefined, fallback: string): string {
  if (!header) return fallback;
  let name = '';
  const ext = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header);
  if (ext) {
    try {
      name = decodeURIComponent(ext[2].trim().replace(/^"|"$/g, ''));
    } catch {
      name = '';
    }
  }
  if (!name) {
    const q = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(header);
    const plain = /filename\s*=\s*([^;"]+)/i.exec(header);
    name = q ? q[1].replace(/\\(.)/g, '$1') : plain ? plain[1].trim() : '';
  }
  // Only a bare file name is used.
  name = name.split(/[/\\]/).pop()!.replace(/[\u0000-\u001f\u007f]/g, '').trim();
  return name && name !== '.' && name !== '..' ? name : fallback;
}

export interface Fetched { blob: Blob; name: string }

/** POSTs {document_id} to the function and returns the file; failures carry the server's German text. */
export async function fetchDocumentFile(ws: string, fn: 'render-invoice-pdf' | 'invoice-xml', documentId: string, fallbackName: string,
  fetchFn: typeof fetch = fetch): Promise<Fetched> {
  const r = reg();
  const { data } = await r.clientFor(ws).auth.getSession();
  const token = data.session?.access_token;
  if (!token) throw new Error('Nicht angemeldet.');
  const fallbackText = fn === 'invoice-xml' ? 'Die E-Rechnung konnte nicht erzeugt werden.' : 'Das PDF konnte nicht erzeugt werden.';
  let res: Response;
  try {
    res = await fetchFn(r.functionUrl(ws, fn), {
      method: 'POST',
      headers: { apikey: r.publicKeyFor(ws), Authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ document_id: documentId }),
    });
  } catch {
    throw new Error(`${fallbackText} Der Server ist nicht erreichbar.`);
  }
  if (!res.ok) throw new Error(await functionErrorText({ context: res }, fallbackText));
  return { blob: await res.blob(), name: dispositionName(res.headers.get('content-disposition'), fallbackName) };
}

/** Hands a file to the browser's download. */
export function saveFile(f: Fetched): void {
  const url = URL.createObjectURL(f.blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = f.name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
