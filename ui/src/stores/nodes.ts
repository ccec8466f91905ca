import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { nodesApi, subscriptionApi } from '@/bridge/commands';
import { text } from '@/i18n';
import { errorMessage } from '@/lib/errors';
import {
  fromEngine,
  mergeCatalogue,
  mergeConnectable,
  nodeKey,
  serversOf,
  unlocked,
  type NodeRecord,
} from '@/lib/nodes';
import { useConnectionStore } from './connection';
import { useToastStore } from './toast';

/** The engine's own list (with a subscription refresh first, when asked) gets this long. */
export const ENGINE_LIST_LIMIT_MS = 12_000;
export const ENGINE_LIST_TIMED_OUT = 'connectable node refresh timed out';

function withLimit<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

async function engineNodes(remote: boolean): Promise<NodeRecord[]> {
  if (remote) await subscriptionApi.refresh();
  const nodes = await nodesApi.list();
  return Array.isArray(nodes) ? nodes.map(fromEngine) : [];
}

const detail = (error: unknown) => errorMessage(error, text('err.unknown'));

export const useNodesStore = defineStore('nodes', () => {
  const list = ref<NodeRecord[]>([]);
  const loading = ref(false);
  const refreshing = ref(false);
  const searchQuery = ref('');
  const regionFilter = ref('');
  const error = ref<string | null>(null);
  const testing = ref<ReadonlySet<string>>(new Set());
  const batchRunning = ref(false);
  // The usable list of the last refresh that learned one. Until a refresh
  // learns a new one, the catalogue is shown with this, so a slow or failed
  // refresh never locks (and so hides) every node.
  let lastUsable: NodeRecord[] | null = null;
  // Bumped by reset: a refresh or test started before it changes nothing after it.
  let generation = 0;

  function reset(): void {
    generation += 1;
    list.value = [];
    lastUsable = null;
    loading.value = false;
    refreshing.value = false;
    searchQuery.value = '';
    regionFilter.value = '';
    error.value = null;
    testing.value = new Set();
    batchRunning.value = false;
  }

  const filtered = computed(() => {
    const query = searchQuery.value.trim().toLowerCase();
    return list.value.filter(
      (node) =>
        (regionFilter.value === '' || node.region === regionFilter.value) &&
        (query === '' || node.name.toLowerCase().includes(query)),
    );
  });
  /** What the page lists: locked nodes are never shown. */
  const listed = computed(() => filtered.value.filter((node) => !node.locked));
  const hasListable = computed(() => list.value.some((node) => !node.locked));
  // Only regions of listable nodes: a chip for locked nodes alone would filter to nothing.
  const regions = computed(() =>
    [...new Set(list.value.flatMap((node) => (!node.locked && node.region ? [node.region] : [])))].sort(),
  );

  const isTesting = (name: string) => testing.value.has(name);
  const findNode = (name: string) => list.value.find((node) => node.name === name);

  function setDelays(delays: ReadonlyMap<string, number | null>): void {
    list.value = list.value.map((node) => {
      const key = nodeKey(node.name);
      return delays.has(key) ? { ...node, delayMs: delays.get(key) ?? null } : node;
    });
    const connection = useConnectionStore();
    const current = connection.currentNode === null ? undefined : nodeKey(connection.currentNode);
    if (current !== undefined && delays.has(current) && list.value.some((node) => nodeKey(node.name) === current)) {
      connection.currentDelayMs = delays.get(current) ?? null;
    }
  }

  async function refresh(options: { remote?: boolean } = {}): Promise<void> {
    if (refreshing.value) return;
    const remote = options.remote === true;
    const toast = useToastStore();
    const mine = generation;
    const current = () => mine === generation;
    refreshing.value = true;
    loading.value = true;
    error.value = null;
    try {
      const cataloguePending = serviceRequest('/user/server/list').then(serversOf);
      const usablePending = serviceRequest('/user/server/fetch').then((body) => serversOf(body).map(unlocked));
      const enginePending = withLimit(engineNodes(remote), ENGINE_LIST_LIMIT_MS, ENGINE_LIST_TIMED_OUT);
      const connectable = Promise.allSettled([usablePending, enginePending]);

      let catalogue: NodeRecord[] = [];
      let catalogueError: unknown = null;
      try {
        catalogue = await cataloguePending;
      } catch (failure) {
        catalogueError = failure;
      }
      if (!current()) return;
      if (catalogue.length > 0) list.value = mergeCatalogue(catalogue, lastUsable);
      // Whatever can be listed now is shown while the usable list is awaited;
      // with nothing listable the page keeps saying it is loading.
      if (hasListable.value) loading.value = false;

      const [usable, engine] = await connectable;
      if (!current()) return;
      try {
        let connectableNodes: NodeRecord[];
        if (usable.status === 'fulfilled') {
          connectableNodes = mergeConnectable(usable.value, engine.status === 'fulfilled' ? engine.value : null);
        } else if (engine.status === 'fulfilled') {
          connectableNodes = engine.value.map(unlocked);
        } else {
          throw usable.reason;
        }
        lastUsable = connectableNodes;
        list.value = catalogue.length > 0 ? mergeCatalogue(catalogue, connectableNodes) : connectableNodes;
      } catch (failure) {
        if (catalogue.length > 0 && hasListable.value) {
          // The list shown is still the last known truth; say only that its state is stale.
          if (remote) toast.warning(text('nodes.status_refresh_failed'), detail(failure));
        } else {
          error.value = detail(catalogueError ?? failure);
          toast.error(text('nodes.fetch_failed'), error.value);
        }
      }
    } finally {
      if (current()) {
        loading.value = false;
        refreshing.value = false;
      }
    }
  }

  async function select(name: string): Promise<void> {
    const connection = useConnectionStore();
    const toast = useToastStore();
    const node = findNode(name);
    if (!node || connection.currentNode === name) return;
    if (node.locked) {
      toast.warning(text('nodes.locked_hint'));
      return;
    }
    try {
      await nodesApi.select(name);
      connection.currentNode = name;
      connection.currentDelayMs = findNode(name)?.delayMs ?? null;
      toast.success(text('nodes.switched', { name }));
    } catch (failure) {
      toast.error(text('nodes.switch_failed'), detail(failure));
    }
  }

  async function testOne(name: string): Promise<void> {
    const toast = useToastStore();
    const node = findNode(name);
    if (!node || isTesting(name)) return;
    if (node.locked) {
      toast.warning(text('nodes.locked_hint'));
      return;
    }
    testing.value = new Set([...testing.value, name]);
    const mine = generation;
    try {
      const delay = await nodesApi.testDelay(name);
      if (mine !== generation) return;
      setDelays(new Map([[nodeKey(name), typeof delay === 'number' && Number.isFinite(delay) ? delay : null]]));
    } catch (failure) {
      if (mine === generation) toast.error(text('nodes.test_failed'), detail(failure));
    } finally {
      if (mine === generation) {
        const rest = new Set(testing.value);
        rest.delete(name);
        testing.value = rest;
      }
    }
  }

  async function testAll(): Promise<void> {
    if (batchRunning.value) return;
    const toast = useToastStore();
    const candidates = new Set(list.value.filter((node) => !node.locked).map((node) => nodeKey(node.name)));
    if (candidates.size === 0) {
      toast.warning(text('nodes.locked_hint'));
      return;
    }
    batchRunning.value = true;
    const mine = generation;
    try {
      const results = await nodesApi.testAll();
      if (mine !== generation) return;
      const delays = new Map<string, number | null>();
      for (const result of Array.isArray(results) ? results : []) {
        if (typeof result?.name !== 'string' || !candidates.has(nodeKey(result.name))) continue;
        const delay = result.delayMs;
        delays.set(nodeKey(result.name), typeof delay === 'number' && Number.isFinite(delay) ? delay : null);
      }
      setDelays(delays);
      toast.success(text('nodes.test_done'));
    } catch (failure) {
      if (mine === generation) toast.error(text('nodes.test_all_failed'), detail(failure));
    } finally {
      if (mine === generation) batchRunning.value = false;
    }
  }

  return {
    list,
    loading,
    refreshing,
    searchQuery,
    regionFilter,
    error,
    testing,
    batchRunning,
    filtered,
    listed,
    hasListable,
    regions,
    isTesting,
    refresh,
    reset,
    select,
    testOne,
    testAll,
  };
});
