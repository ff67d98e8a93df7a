// Client registry: one backend client per instance, and which instance stores which workspace.
// Every module reaches workspace data through clientFor(); nothing else creates clients.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { guestStorageKey, type InstanceInfo } from './config';

export type Client = SupabaseClient;

export interface GuestRegistration {
  workspace_id: string;
  instanz_url: string;
  anon_key: string;
}

export type ClientFactory = (url: string, key: string, guest: boolean) => Client;

const realFactory: ClientFactory = (url, key, guest) =>
  guest
    ? createClient(url, key, {
        auth: {
          persistSession: true,
          autoRefreshToken: true,
          detectSessionInUrl: false,
          storageKey: guestStorageKey(url),
        },
      })
    : createClient(url, key, {
        auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: true },
      });

export class ClientRegistry {
  private defaultInfo: InstanceInfo;
  private defaultClient: Client | null = null;
  private byUrl = new Map<string, Client>();
  private wsClient = new Map<string, Client>();
  private wsInstance = new Map<string, InstanceInfo>();

  constructor(defaultInstance: InstanceInfo, private factory: ClientFactory = realFactory) {
    this.defaultInfo = defaultInstance;
  }

  get default(): Client {
    if (!this.defaultClient) this.defaultClient = this.factory(this.defaultInfo.url, this.defaultInfo.anonKey, false);
    return this.defaultClient;
  }

  get defaultInstance(): InstanceInfo {
    return this.defaultInfo;
  }

  clientFor(workspaceId?: string | null): Client {
    return (workspaceId && this.wsClient.get(workspaceId)) || this.default;
  }

  isRemote(workspaceId: string): boolean {
    return this.wsClient.has(workspaceId);
  }

  private clientForUrl(url: string, key: string): Client {
    const norm = url.replace(/\/+$/, '');
    let c = this.byUrl.get(norm);
    if (!c) {
      c = this.factory(norm, key, true);
      this.byUrl.set(norm, c);
    }
    return c;
  }

  register(reg: GuestRegistration): Client {
    const c = this.clientForUrl(reg.instanz_url, reg.anon_key);
    this.wsClient.set(reg.workspace_id, c);
    this.wsInstance.set(reg.workspace_id, { url: reg.instanz_url.replace(/\/+$/, ''), anonKey: reg.anon_key });
    return c;
  }

  unregister(workspaceId: string): void {
    this.wsClient.delete(workspaceId);
    this.wsInstance.delete(workspaceId);
  }

  instanceFor(workspaceId?: string | null): InstanceInfo {
    return (workspaceId && this.wsInstance.get(workspaceId)) || this.defaultInfo;
  }

  functionUrl(workspaceId: string | null | undefined, name: string): string {
    return `${this.instanceFor(workspaceId).url}/functions/v1/${name}`;
  }

  publicKeyFor(workspaceId?: string | null): string {
    return this.instanceFor(workspaceId).anonKey;
  }

  /** One entry per distinct client, in order of first appearance. */
  groupByInstance(ids: string[]): { client: Client; ids: string[] }[] {
    const groups: { client: Client; ids: string[] }[] = [];
    for (const id of ids) {
      const c = this.clientFor(id);
      const g = groups.find((x) => x.client === c);
      if (g) g.ids.push(id);
      else groups.push({ client: c, ids: [id] });
    }
    return groups;
  }

  /** Runs the query once per instance in parallel; a failing instance contributes nothing. */
  async fanOut<T>(ids: string[], query: (client: Client, ids: string[]) => Promise<T[]>): Promise<T[]> {
    const groups = this.groupByInstance(ids);
    const parts = await Promise.all(
      groups.map(async (g) => {
        try {
          return await query(g.client, g.ids);
        } catch (e) {
          console.warn('Abfrage in einer Instanz fehlgeschlagen:', e instanceof Error ? e.message : String(e));
          return [] as T[];
        }
      }),
    );
    return parts.flat();
  }
}

let registry: ClientRegistry | null = null;

export function initRegistry(defaultInstance: InstanceInfo, factory?: ClientFactory): ClientRegistry {
  registry = new ClientRegistry(defaultInstance, factory);
  return registry;
}

export function reg(): ClientRegistry {
  if (!registry) throw new Error('client registry not initialised');
  return registry;
}

export const clientFor = (workspaceId?: string | null) => reg().clientFor(workspaceId);
export const defaultClient = () => reg().default;
