import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configureService } from '@/api/service';
import type { EngineNode, NativeFetchRequest, NativeFetchResponse } from '@/bridge/types';
import { useConnectionStore } from '@/stores/connection';
import { ENGINE_LIST_LIMIT_MS, useNodesStore } from '@/stores/nodes';
import { useToastStore } from '@/stores/toast';
import { deferred, installNative } from './native';

// Five catalogue servers; the account may use the second and the fourth.
const servers = [1, 2, 3, 4, 5].map((id) => ({ id, name: `节点 ${id}`, type: 'trojan', country_code: 'HK', tier: 'basic' }));
const ok = (body: unknown): NativeFetchResponse => ({ status: 200, body: JSON.stringify(body) });
const broken = (message: string): NativeFetchResponse => ({ status: 400, body: JSON.stringify({ message }) });

const answers: Record<string, () => NativeFetchResponse> = {};
const native = installNative();
window.__NORVEL__!.serviceBases = ['https://panel.test'];
window.__NORVEL__!.fetch = async (request: NativeFetchRequest) => {
  const path = new URL(request.url).pathname.replace('/api/v1', '');
  const answer = answers[path];
  if (!answer) throw new Error(`unexpected ${path}`);
  return answer();
};

let engine = deferred<EngineNode[]>();

/** Lets every answered request and its follow-ups run. */
const drain = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  setActivePinia(createPinia());
  vi.useFakeTimers();
  configureService({ token: () => 'Bearer t', onSessionInvalidated: () => undefined });
  answers['/user/server/list'] = () => ok({ status: 'success', data: servers });
  answers['/user/server/fetch'] = () => ok({ data: [servers[1], servers[3]] });
  engine = deferred<EngineNode[]>();
  native.invoke.mockClear();
  native.handlers = {
    nodes_list: () => engine.promise,
    subscription_refresh: () => null,
    nodes_test_delay: () => 20,
    nodes_test_all: () => [],
  };
});
afterEach(() => vi.useRealTimers());

const listedNames = () => useNodesStore().listed.map((n) => n.name);
const toast = () => useToastStore().current;

describe('node list refresh', () => {
  it('an engine list slower than 12 s gives way to the usable list', async () => {
    const nodes = useNodesStore();
    const refreshing = nodes.refresh();
    await drain();
    // Nothing is usable yet that could be shown.
    expect(nodes.loading).toBe(true);
    expect(listedNames()).toEqual([]);
    await vi.advanceTimersByTimeAsync(ENGINE_LIST_LIMIT_MS);
    await refreshing;
    expect(listedNames()).toEqual(['节点 2', '节点 4']);
    expect(nodes.list).toHaveLength(5);
    expect(toast()).toBeNull();
  });

  it('a failed remote refresh keeps showing the nodes last known usable and says only that', async () => {
    const nodes = useNodesStore();
    engine.resolve([]);
    await nodes.refresh();
    expect(listedNames()).toEqual(['节点 2', '节点 4']);

    answers['/user/server/fetch'] = () => broken('server busy');
    engine = deferred<EngineNode[]>();
    const refreshing = nodes.refresh({ remote: true });
    await drain();
    expect(nodes.loading).toBe(false);
    expect(listedNames()).toEqual(['节点 2', '节点 4']);
    await vi.advanceTimersByTimeAsync(ENGINE_LIST_LIMIT_MS);
    await refreshing;
    expect(listedNames()).toEqual(['节点 2', '节点 4']);
    expect(toast()).toMatchObject({ kind: 'warning', text: '已显示节点，可连接状态刷新失败', detail: 'server busy' });
    expect(native.commands()).toContain('subscription_refresh');
  });

  it('a failed catalogue leaves the nodes shown while the usable list is awaited', async () => {
    const nodes = useNodesStore();
    engine.resolve([]);
    await nodes.refresh();
    answers['/user/server/list'] = () => broken('no catalogue');
    engine = deferred<EngineNode[]>();
    const refreshing = nodes.refresh({ remote: true });
    await drain();
    expect(nodes.loading).toBe(false);
    expect(listedNames()).toEqual(['节点 2', '节点 4']);
    engine.resolve([]);
    await refreshing;
    expect(listedNames()).toEqual(['节点 2', '节点 4']);
  });

  it('a first refresh whose usable sources both fail says the nodes could not be fetched', async () => {
    answers['/user/server/fetch'] = () => broken('server busy');
    engine.reject({ kind: 'Core', message: 'engine down' });
    const nodes = useNodesStore();
    await nodes.refresh({ remote: true });
    expect(listedNames()).toEqual([]);
    expect(nodes.hasListable).toBe(false);
    expect(toast()).toMatchObject({ kind: 'error', text: '拉取节点失败', detail: 'server busy' });
  });

  it('with an empty catalogue and both usable sources failing the list is empty and the service error shows', async () => {
    answers['/user/server/list'] = () => ok({ status: 'success', data: [] });
    answers['/user/server/fetch'] = () => broken('该账户已被停止使用');
    engine.reject('engine down');
    const nodes = useNodesStore();
    await nodes.refresh();
    expect(nodes.list).toEqual([]);
    expect(nodes.error).toBe('该账户已被停止使用');
    expect(toast()).toMatchObject({ kind: 'error', text: '拉取节点失败', detail: '该账户已被停止使用' });
  });

  it('a failed catalogue still shows the usable list, merged with the engine', async () => {
    answers['/user/server/list'] = () => broken('no catalogue');
    engine.resolve([{ name: '节点 4', kind: 'Trojan', delayMs: 33, flag: null, region: '日本' }]);
    const nodes = useNodesStore();
    await nodes.refresh();
    expect(nodes.list.map((n) => [n.name, n.delayMs, n.region, n.locked])).toEqual([
      ['节点 2', null, '香港', false],
      ['节点 4', 33, '香港', false],
    ]);
    expect(toast()).toBeNull();
  });

  it('one refresh at a time', async () => {
    const nodes = useNodesStore();
    const first = nodes.refresh();
    await nodes.refresh();
    engine.resolve([]);
    await first;
    expect(native.commands().filter((c) => c === 'nodes_list')).toHaveLength(1);
  });
});

describe('tests and selection', () => {
  async function loaded() {
    engine.resolve([]);
    const nodes = useNodesStore();
    await nodes.refresh();
    return nodes;
  }

  it('a single test writes its delay into the list and, for the current node, into the connection', async () => {
    const nodes = await loaded();
    useConnectionStore().currentNode = '节点 2';
    await nodes.testOne('节点 2');
    expect(nodes.list.find((n) => n.name === '节点 2')?.delayMs).toBe(20);
    expect(useConnectionStore().currentDelayMs).toBe(20);
  });

  it('a test that ends after its node left the list writes nothing', async () => {
    const nodes = await loaded();
    const answer = deferred<number>();
    native.handlers.nodes_test_delay = () => answer.promise;
    const testing = nodes.testOne('节点 4');
    expect(nodes.isTesting('节点 4')).toBe(true);
    answers['/user/server/list'] = () => ok({ status: 'success', data: servers.filter((s) => s.id !== 4) });
    answers['/user/server/fetch'] = () => ok({ data: [servers[1]] });
    await nodes.refresh();
    useConnectionStore().currentNode = '节点 4';
    answer.resolve(5);
    await testing;
    expect(nodes.isTesting('节点 4')).toBe(false);
    expect(nodes.list.map((n) => n.delayMs)).toEqual([null, null, null, null]);
    expect(useConnectionStore().currentDelayMs).toBeNull();
  });

  it('a locked node is neither tested nor selected', async () => {
    const nodes = await loaded();
    await nodes.testOne('节点 1');
    await nodes.select('节点 1');
    expect(native.commands()).not.toContain('nodes_test_delay');
    expect(native.commands()).not.toContain('nodes_select');
    expect(toast()).toMatchObject({ kind: 'warning', text: '当前套餐暂不可连接此节点' });
  });

  it('test all takes only the listed nodes from the answer, matched by name', async () => {
    const nodes = await loaded();
    useConnectionStore().currentNode = '节点 4';
    native.handlers.nodes_test_all = () => [
      { name: '节点 1', delayMs: 1 },
      { name: ' 节点 2', delayMs: 150 },
      { name: '节点 4' },
    ];
    await nodes.testAll();
    expect(nodes.list.map((n) => n.delayMs)).toEqual([null, 150, null, null, null]);
    expect(useConnectionStore().currentDelayMs).toBeNull();
    expect(toast()).toMatchObject({ kind: 'success', text: '测速完成' });
  });

  it('selecting sets the current node and its delay; a failure says so', async () => {
    const nodes = await loaded();
    await nodes.testOne('节点 4');
    native.handlers.nodes_select = () => null;
    await nodes.select('节点 4');
    expect(useConnectionStore()).toMatchObject({ currentNode: '节点 4', currentDelayMs: 20 });
    expect(toast()).toMatchObject({ kind: 'success', text: '已切换到 节点 4' });

    native.handlers.nodes_select = () => {
      throw { kind: 'Core', message: 'selector rejected' };
    };
    await nodes.select('节点 2');
    expect(useConnectionStore().currentNode).toBe('节点 4');
    expect(toast()).toMatchObject({ kind: 'error', text: '切换失败', detail: 'selector rejected' });
  });
});
