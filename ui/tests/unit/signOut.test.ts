import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import { configureService } from '@/api/service';
import type { NativeFetchRequest, NativeFetchResponse } from '@/bridge/types';
import { endRefusedSession } from '@/router/signIn';
import { useNodesStore } from '@/stores/nodes';
import { useNoticesStore } from '@/stores/notices';
import { usePlansStore } from '@/stores/plans';
import { useSessionStore } from '@/stores/session';
import { useTicketsStore } from '@/stores/tickets';
import { useUserStore } from '@/stores/user';
import { deferred, installNative } from './native';

// Account A's data, answered by path; `held` paths wait for the test to answer them.
const ok = (data: unknown): NativeFetchResponse => ({ status: 200, body: JSON.stringify({ status: 'success', data }) });
const accountA: Record<string, NativeFetchResponse> = {
  '/user/notice/fetch': ok([{ id: 1, title: 'A 的公告', content: '', created_at: 1 }]),
  '/user/ticket/fetch': ok([{ id: 7, subject: 'A 的工单', status: 0 }]),
  '/user/server/list': ok([{ id: 1, name: 'A 的节点', country_code: 'JP' }]),
  '/user/server/fetch': { status: 200, body: JSON.stringify({ data: [{ id: 1, name: 'A 的节点', country_code: 'JP' }] }) },
  '/guest/plan/fetch': ok([{ id: 1, name: '套餐', month_price: 100 }]),
  '/user/plan/fetch': ok([{ id: 1, name: '套餐', month_price: 100 }]),
};
const held = new Map<string, ReturnType<typeof deferred<NativeFetchResponse>>>();

const native = installNative();
window.__NORVEL__!.serviceBases = ['https://panel.test'];
window.__NORVEL__!.fetch = async (request: NativeFetchRequest) => {
  const path = new URL(request.url).pathname.replace('/api/v1', '');
  const wait = held.get(path);
  if (wait) return wait.promise;
  return accountA[path] ?? { status: 404, body: '{"message":"not found"}' };
};

let signedIn = true;
beforeEach(() => {
  setActivePinia(createPinia());
  held.clear();
  signedIn = true;
  native.handlers = {
    auth_get_token: () => signedIn,
    auth_token_value: () => (signedIn ? 'Bearer a' : null),
    auth_save_token: () => null,
    auth_clear_token: () => {
      signedIn = false;
    },
    nodes_list: () => [],
    subscription_refresh: () => null,
  };
  const user = useUserStore();
  const session = useSessionStore();
  configureService({ token: () => user.token, session: () => session.id, onSessionInvalidated: () => undefined });
});

async function signedInAsA() {
  const user = useUserStore();
  await user.init();
  const notices = useNoticesStore();
  const tickets = useTicketsStore();
  const nodes = useNodesStore();
  const plans = usePlansStore();
  await Promise.all([notices.load(), tickets.load(), nodes.refresh(), plans.loadPlans()]);
  nodes.searchQuery = 'A';
  nodes.regionFilter = '日本';
  return { user, notices, tickets, nodes, plans };
}

describe('sign-out', () => {
  it('leaves nothing of the account in any store', async () => {
    const { user, notices, tickets, nodes, plans } = await signedInAsA();
    expect([notices.unreadCount, tickets.processingCount, nodes.listed.length, plans.list.length]).toEqual([1, 1, 1, 1]);

    await user.logout('user');

    expect(notices.list).toEqual([]);
    expect(notices.unreadCount).toBe(0);
    expect(tickets.processingCount).toBe(0);
    expect(nodes.list).toEqual([]);
    expect([nodes.searchQuery, nodes.regionFilter]).toEqual(['', '']);
    expect(plans.list).toEqual([]);
    // The next account loads afresh instead of being told the list is already there.
    expect(notices.lastLoadedAt).toBeNull();
  });

  it("drops answers of account A's requests that land after B signed in", async () => {
    const user = useUserStore();
    await user.init();
    const notices = useNoticesStore();
    const tickets = useTicketsStore();
    const nodes = useNodesStore();
    const late = ['/user/notice/fetch', '/user/ticket/fetch', '/user/server/list', '/user/server/fetch'];
    for (const path of late) held.set(path, deferred());
    const loads = [notices.load(), tickets.load(), nodes.refresh()].map((p) => p.catch(() => undefined));

    await user.logout('user');
    await user.login('Bearer b', '');
    for (const path of late) held.get(path)!.resolve(accountA[path]!);
    await Promise.all(loads);

    expect(notices.list).toEqual([]);
    expect(tickets.list).toEqual([]);
    expect(nodes.list).toEqual([]);
    // B's own load is not held up by A's.
    held.clear();
    await notices.load();
    expect(notices.list).toHaveLength(1);
  });
});

describe('a token the service refuses', () => {
  async function onAccountPage() {
    const router = createRouter({ history: createMemoryHistory(), routes: [
      { path: '/home', component: { template: '<div/>' } },
      { path: '/auth/login', component: { template: '<div/>' } },
    ] });
    await router.push('/home');
    return router;
  }

  it.each([
    ['the sign-in window cannot be shown', {}],
    ['neither the keychain nor the window answers', { auth_clear_token: () => { throw { kind: 'Io', message: 'locked' }; } }],
  ])('leaves no account page on screen when %s', async (_case, failing) => {
    Object.assign(native.handlers, failing, {
      window_show_login: () => {
        throw { kind: 'Window', message: 'no window' };
      },
    });
    const router = await onAccountPage();
    const { user, notices } = await signedInAsA();

    await endRefusedSession(user, router);

    expect(router.currentRoute.value.path).toBe('/auth/login');
    expect(user.loggedIn).toBe(false);
    expect(notices.list).toEqual([]);
  });

  it('stays where it is when the native side brings up the sign-in page itself', async () => {
    native.handlers.window_show_login = () => null;
    const router = await onAccountPage();
    const { user } = await signedInAsA();
    await endRefusedSession(user, router);
    expect(native.commands()).toContain('window_show_login');
    expect(router.currentRoute.value.path).toBe('/home');
  });
});
