// Writes of one document run one after the other: two quick edits of the same cell travel as separate
// requests and could otherwise reach the server in the wrong order, leaving the older value stored.
const queues = new Map<string, Promise<unknown>>();

/** Runs fn after every earlier task of the same key has settled (failed ones included). */
export function serialized<T>(key: string, fn: () => Promise<T>): Promise<T> {
  const prev = queues.get(key) ?? Promise.resolve();
  const next = prev.then(fn);
  const tail = next.catch(() => undefined);
  queues.set(key, tail);
  void tail.then(() => { if (queues.get(key) === tail) queues.delete(key); });
  return next;
}
