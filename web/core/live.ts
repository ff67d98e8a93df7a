// Live invalidation: a change in a table marks every listed query key (and keys below it) stale.
import { useEffect } from 'react';
import { useQueryClient, type QueryKey } from '@tanstack/react-query';
import { reg } from './clients';

let channelCounter = 0;

/** Channel names must be unique per page: two screens on one table get two channels. */
export function nextChannelName(prefix: string, table: string): string {
  channelCounter += 1;
  return `${prefix}-${table}-${channelCounter}`;
}

export function useLive(table: string, keys: QueryKey[], workspaceId: string | null | undefined): void {
  const qc = useQueryClient();
  const keysJson = JSON.stringify(keys);
  useEffect(() => {
    const client = reg().clientFor(workspaceId);
    const parsed = JSON.parse(keysJson) as QueryKey[];
    const ch = client
      .channel(nextChannelName('live', table))
      .on('postgres_changes', { event: '*', schema: 'public', table }, () => {
        for (const k of parsed) void qc.invalidateQueries({ queryKey: k });
      })
      .subscribe();
    return () => {
      void client.removeChannel(ch);
    };
  }, [table, keysJson, workspaceId, qc]);
}

export function useLiveMulti(table: string, keys: QueryKey[], workspaceIds: string[]): void {
  const qc = useQueryClient();
  const keysJson = JSON.stringify(keys);
  const idsJson = JSON.stringify([...workspaceIds].sort());
  useEffect(() => {
    const parsed = JSON.parse(keysJson) as QueryKey[];
    const groups = reg().groupByInstance(JSON.parse(idsJson) as string[]);
    const chans = groups.map((g) => ({
      client: g.client,
      ch: g.client
        .channel(nextChannelName('live-multi', table))
        .on('postgres_changes', { event: '*', schema: 'public', table }, () => {
          for (const k of parsed) void qc.invalidateQueries({ queryKey: k });
        })
        .subscribe(),
    }));
    return () => {
      for (const { client, ch } of chans) void client.removeChannel(ch);
    };
  }, [table, keysJson, idsJson, qc]);
}
