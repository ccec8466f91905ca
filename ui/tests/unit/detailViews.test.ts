import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import { serviceRequest, type Query, type ServiceRequestOptions } from '@/api/service';
import { i18n } from '@/i18n';
import OrderDetailView from '@/views/OrderDetailView.vue';
import TicketDetailView from '@/views/TicketDetailView.vue';
import { deferred } from './native';
import { ok, pathsOf } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);

// Answers held back per request, released by the test in any order.
const held = new Map<string, ReturnType<typeof deferred<unknown>>>();
const key = (path: string, options: ServiceRequestOptions = {}) => `${path}?${JSON.stringify(options.query ?? {})}`;
function hold(path: string, query: Query) {
  const answer = deferred<unknown>();
  held.set(key(path, { query }), answer);
  return answer;
}

function plugins() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] });
  return { global: { plugins: [createPinia(), i18n, router] } };
}

const order = (tradeNo: string, status = 0) => ({ trade_no: tradeNo, plan: { name: `plan ${tradeNo}` }, status, total_amount: 100 });

beforeEach(() => {
  held.clear();
  request.mockReset();
  request.mockImplementation(async (path: string, options?: ServiceRequestOptions) => {
    const answer = held.get(key(path, options));
    if (answer) return answer.promise;
    if (path === '/user/order/getPaymentMethod') return ok([{ id: 1, name: '支付宝' }]);
    if (path === '/user/ticket/fetch' && !options?.query) return ok([]);
    throw new Error(`unexpected ${path}`);
  });
});
afterEach(() => vi.useRealTimers());

describe('order detail', () => {
  it('drops the answer for an order that has since been replaced', async () => {
    const first = hold('/user/order/detail', { trade_no: 'A' });
    const second = hold('/user/order/detail', { trade_no: 'B' });
    const view = mount(OrderDetailView, { props: { tradeNo: 'A' }, ...plugins() });
    await view.setProps({ tradeNo: 'B' });
    second.resolve(ok(order('B')));
    await flushPromises();
    first.resolve(ok(order('A', 3)));
    await flushPromises();
    expect(view.get('[data-testid="trade-no"]').text()).toBe('B');
    expect(view.text()).toContain('plan B');
  });

  it('"我已完成支付" is ignored while a payment check runs', async () => {
    vi.useFakeTimers();
    hold('/user/order/detail', { trade_no: 'A' }).resolve(ok(order('A')));
    const view = mount(OrderDetailView, { props: { tradeNo: 'A' }, ...plugins() });
    await flushPromises();
    const paidButton = () => view.findAll('button').find((b) => ['我已完成支付', '正在检查…'].includes(b.text()))!;
    const checks = () => pathsOf(request).filter((p) => p === '/user/order/check').length;

    const firstCheck = hold('/user/order/check', { trade_no: 'A' });
    await paidButton().trigger('click');
    await paidButton().trigger('click');
    await paidButton().trigger('click');
    expect(checks()).toBe(1);
    expect(paidButton().text()).toBe('正在检查…');

    firstCheck.resolve(ok(0));
    await flushPromises();
    const early = hold('/user/order/check', { trade_no: 'A' });
    await paidButton().trigger('click');
    expect(checks()).toBe(2);
    early.resolve(ok(0));
    await flushPromises();

    // one chain: one check per interval from here on
    hold('/user/order/check', { trade_no: 'A' }).resolve(ok(0));
    await vi.advanceTimersByTimeAsync(3000);
    expect(checks()).toBe(3);
    await vi.advanceTimersByTimeAsync(2999);
    expect(checks()).toBe(3);
    view.unmount();
  });
});

describe('ticket detail', () => {
  it('drops the answer for a ticket that has since been replaced', async () => {
    const first = hold('/user/ticket/fetch', { id: 1 });
    const second = hold('/user/ticket/fetch', { id: 2 });
    const view = mount(TicketDetailView, { props: { id: 1 }, ...plugins() });
    await flushPromises();
    await view.setProps({ id: 2 });
    await flushPromises();
    second.resolve(ok({ id: 2, subject: 'second', status: 0, message: [{ id: 5, message: 'two', is_me: true }] }));
    await flushPromises();
    first.resolve(ok({ id: 1, subject: 'first', status: 1, message: [{ id: 4, message: 'one', is_me: true }] }));
    await flushPromises();
    expect(view.get('h1').text()).toBe('second');
    expect(view.get('[data-testid="ticket-messages"]').text()).toContain('two');
    expect(view.get('[data-testid="ticket-messages"]').text()).not.toContain('one');
    expect(view.get('textarea').attributes('disabled')).toBeUndefined();
  });
});
