import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OrderStatus } from '@/api/orders';
import { PaymentPoller, POLL_INTERVAL_MS, POLL_MAX_CHECKS } from '@/lib/paymentPoller';
import { deferred } from './native';

// A check whose answers the test hands out one by one.
function scriptedCheck() {
  const pending: Array<{ tradeNo: string; answer: ReturnType<typeof deferred<OrderStatus>> }> = [];
  const check = vi.fn((tradeNo: string) => {
    const answer = deferred<OrderStatus>();
    pending.push({ tradeNo, answer });
    return answer.promise;
  });
  return { check, pending };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('PaymentPoller', () => {
  const events = { settled: vi.fn(), timedOut: vi.fn() };
  beforeEach(() => {
    vi.useFakeTimers();
    events.settled.mockReset();
    events.timedOut.mockReset();
  });
  afterEach(() => vi.useRealTimers());

  it('checks at once, then every three seconds, and times out after twenty checks', async () => {
    const check = vi.fn(async () => OrderStatus.Pending);
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    await flush();
    expect(check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS - 1);
    expect(check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(check).toHaveBeenCalledTimes(2);

    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 30);
    expect(check).toHaveBeenCalledTimes(POLL_MAX_CHECKS);
    expect(events.timedOut).toHaveBeenCalledExactlyOnceWith('T1');
    expect(events.settled).not.toHaveBeenCalled();
    expect(poller.polling.value).toBe(false);
  });

  it('a failed check only uses up its tick', async () => {
    const check = vi.fn(async () => {
      throw new Error('offline');
    });
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 25);
    expect(check).toHaveBeenCalledTimes(20);
    expect(events.timedOut).toHaveBeenCalledOnce();
  });

  it.each([OrderStatus.Done, OrderStatus.Cancelled, OrderStatus.Closed])('settles on final status %s', async (final) => {
    const check = vi.fn().mockResolvedValueOnce(OrderStatus.Processing).mockResolvedValueOnce(final);
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await flush();
    expect(events.settled).toHaveBeenCalledExactlyOnceWith('T1', final);
    expect(poller.polling.value).toBe(false);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(check).toHaveBeenCalledTimes(2);
  });

  it('a second start while polling is ignored', async () => {
    const { check } = scriptedCheck();
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    poller.start('T2');
    expect(check.mock.calls).toEqual([['T1']]);
  });

  it('checking early while a check is out sends nothing, so only one chain runs', async () => {
    const { check, pending } = scriptedCheck();
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    poller.checkNow();
    poller.checkNow();
    expect(check).toHaveBeenCalledTimes(1);

    pending[0]!.answer.resolve(OrderStatus.Pending);
    await flush();
    // between checks, an early check replaces the timer instead of adding a chain
    poller.checkNow();
    expect(check).toHaveBeenCalledTimes(2);
    pending[1]!.answer.resolve(OrderStatus.Pending);
    await flush();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(check).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS - 1);
    expect(check).toHaveBeenCalledTimes(3);
  });

  it('drops an answer that arrives after a stop, or after a restart on another order', async () => {
    const { check, pending } = scriptedCheck();
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    poller.stop();
    poller.start('T2');
    pending[0]!.answer.resolve(OrderStatus.Done);
    await flush();
    expect(events.settled).not.toHaveBeenCalled();
    expect(poller.polling.value).toBe(true);
    expect(poller.watching).toBe('T2');

    pending[1]!.answer.resolve(OrderStatus.Pending);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    // the old chain scheduled nothing: one check per interval
    expect(check.mock.calls).toEqual([['T1'], ['T2'], ['T2']]);
  });

  it('a restart of the same order drops the old chain too', async () => {
    const { check, pending } = scriptedCheck();
    const poller = new PaymentPoller(check, events);
    poller.start('T1');
    poller.stop();
    poller.start('T1');
    pending[0]!.answer.resolve(OrderStatus.Pending);
    pending[1]!.answer.resolve(OrderStatus.Pending);
    await flush();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(check).toHaveBeenCalledTimes(3);
  });

  it('checkNow without a watched order does nothing', () => {
    const check = vi.fn(async () => OrderStatus.Pending);
    new PaymentPoller(check, events).checkNow();
    expect(check).not.toHaveBeenCalled();
  });
});
