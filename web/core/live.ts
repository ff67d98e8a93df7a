// Live invalidation: a change in a table marks every listed query key (and keys below it) stale.
import { useEffect } from 'react';
import { useQueryClient, type QueryClient, type QueryKey } from '@tanstack/react-query';
import { reg, type Client } from './clients';

let channelCounter = 0;

/** Channel names must be unique per page: two screens on one table get two channels. */
export function nextChannelName(prefix: string, table: string): string {
  channelCounter += 1;
  return `${prefix}-${table}-${channelCounter}`;
}

/** Opens one channel on the client for all changes of the table; returns the removal. */
export function subscribeLive(client: Client, prefix: 'live' | 'live-multi', table: string, keys: QueryKey[], qc: QueryClient): () => void {
  const ch = client
    .channel(nextChannelName(prefix, table))
    .on('postgres_changes', { event: '*', schema: 'public', table }, () => {
      for (const k of keys) void qc.invalidateQueries({ queryKey: k });
    })
    .subscribe();
  return () => {
    void client.removeChannel(ch);
  };
}

export function useLive(table: string, keys: QueryKey[], workspaceId: string | null | undefined): void {
  const qc = useQueryClient();
  // An equal key list passed anew keeps the subscription.
  const keysJson = JSON.stringify(keys);
  useEffect(
    () => subscribeLive(reg().clientFor(workspaceId), 'live', table, JSON.parse(keysJson) as QueryKey[], qc),
    [table, keysJson, workspaceId, qc],
  );
}

export function useLiveMulti(table: string, keys: QueryKey[], workspaceIds: string[]): void {
  const qc = useQueryClient();
  const keysJson = JSON.stringify(keys);
  const idsJson = JSON.stringify([...workspaceIds].sort());
  useEffect(() => {
    const parsed = JSON.parse(keysJson) as QueryKey[];
    const stops = reg()
      .groupByInstance(JSON.parse(idsJson) as string[])
      .map((g) => subscribeLive(g.client, 'live-multi', table, parsed, qc));
    return () => stops.forEach((s) => s());
  }, [table, keysJson, idsJson, qc]);
}
