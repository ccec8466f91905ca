import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  checkout,
  createOrder,
  findPaymentAddress,
  mapOrder,
  mapPaymentMethod,
  OrderStatus,
  readCheckedStatus,
  readCheckout,
  readOrderStatus,
} from '@/api/orders';
import { serviceRequest } from '@/api/service';
import { answerBy, ok } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);
beforeEach(() => {
  request.mockReset();
});

describe('order mapping', () => {
  it.each<[unknown, OrderStatus]>([
    [0, OrderStatus.Pending],
    [1, OrderStatus.Processing],
    [2, OrderStatus.Cancelled],
    [3, OrderStatus.Done],
    [4, OrderStatus.Closed],
    ['3', OrderStatus.Done],
    [' 2 ', OrderStatus.Cancelled],
    [5, OrderStatus.Pending],
    [-1, OrderStatus.Pending],
    [2.5, OrderStatus.Pending],
    ['done', OrderStatus.Pending],
    ['', OrderStatus.Pending],
    [null, OrderStatus.Pending],
    [undefined, OrderStatus.Pending],
  ])('status %j reads as %s', (status, expected) => {
    expect(readOrderStatus(status)).toBe(expected);
  });

  it('takes the plan name from the plan, else plan_name, and the method name from either field', () => {
    expect(
      mapOrder({
        trade_no: 'T1',
        plan: { name: ' 高级套餐 ' },
        plan_name: 'ignored',
        period: 'm6',
        total_amount: 16200,
        status: '3',
        created_at: 100,
        paid_at: 200,
        payment_method_name: ' 支付宝 ',
      }),
    ).toEqual({
      tradeNo: 'T1',
      planName: '高级套餐',
      period: 'm6',
      totalAmountCents: 16200,
      status: OrderStatus.Done,
      createdAt: 100,
      paidAt: 200,
      paymentMethod: '支付宝',
    });
    expect(mapOrder({ plan: null, plan_name: ' 基础 ', payment: 'Alipay' })).toMatchObject({
      tradeNo: '',
      planName: '基础',
      period: '',
      totalAmountCents: 0,
      paymentMethod: 'Alipay',
    });
    expect(mapOrder({ payment_method_name: '  ' }).paymentMethod).toBeNull();
  });

  it.each([
    [{ id: 2, name: ' 微信支付 ', icon: ' ' }, { id: 2, name: '微信支付', icon: null }],
    [{ id: '3', payment: 'CoinPayments', icon: 'u.png' }, { id: 3, name: 'CoinPayments', icon: 'u.png' }],
    [{ id: 7 }, { id: 7, name: 'Method #7', icon: null }],
    [{ id: 'x', name: 'bad' }, null],
    [{ name: 'no id' }, null],
  ])('payment method %j', (raw, expected) => {
    expect(mapPaymentMethod(raw)).toEqual(expected);
  });
});

describe('checkout reply', () => {
  it.each<[string, unknown, ReturnType<typeof readCheckout>]>([
    ['nothing to pay', { type: -1, data: true }, { kind: 'completed' }],
    ['nothing to pay, one level down', { data: { data: true } }, { kind: 'completed' }],
    ['nothing to pay, two levels down', { data: { data: { data: true } } }, { kind: 'completed' }],
    ['a hosted checkout address', { type: 1, data: ' https://pay.test/p/1 ' }, { kind: 'open', url: 'https://pay.test/p/1' }],
    ['"payurl" inside data', { data: { payurl: 'https://pay.test/a' } }, { kind: 'open', url: 'https://pay.test/a' }],
    [
      'keys in order: url before payurl',
      { data: { payurl: 'https://pay.test/second', url: 'https://pay.test/first' } },
      { kind: 'open', url: 'https://pay.test/first' },
    ],
    [
      'three keys deep',
      { data: { data: { checkout_url: { url: 'https://pay.test/deep' } } } },
      { kind: 'open', url: 'https://pay.test/deep' },
    ],
    ['in the whole reply when data has none', { data: {}, checkoutUrl: 'http://pay.test/c' }, { kind: 'open', url: 'http://pay.test/c' }],
    // Anything but a web address is only drawn as a QR code, never opened.
    [
      "a stock gateway's QR content",
      { type: 0, data: 'weixin://wxpay/bizpayurl?pr=abc' },
      { kind: 'scan', content: 'weixin://wxpay/bizpayurl?pr=abc' },
    ],
    ['a "javascript:" address', { data: 'javascript:alert(1)' }, { kind: 'scan', content: 'javascript:alert(1)' }],
    ['a relative address', { data: '/pay/1' }, { kind: 'scan', content: '/pay/1' }],
  ])('%s', (_case, reply, expected) => {
    expect(readCheckout(reply)).toEqual(expected);
  });

  it.each([
    ['content too long for a QR code', { type: 0, data: 'x'.repeat(2954) }, 'checkout: payment content too long'],
    ['no address, with a message', { data: { url: ' ' }, message: '网关错误' }, '网关错误'],
    ['no address', { type: 0, data: null }, 'checkout: missing url'],
    ['four keys below data is too deep', { data: { data: { data: { data: { url: 'https://pay.test/x' } } } } }, 'checkout: missing url'],
    ['a fail envelope', { status: 'fail', message: '支付方式不可用', data: 'https://pay.test/x' }, '支付方式不可用'],
    ['a fail envelope without message', { status: 'fail' }, 'checkout failed'],
  ])('%s fails', (_case, reply, message) => {
    expect(() => readCheckout(reply)).toThrow(message);
  });

  it('a false data is neither completed nor an address', () => {
    expect(findPaymentAddress({ data: false })).toBeNull();
  });

  it('sends the trade number and the method id', async () => {
    answerBy(request, { '/user/order/checkout': () => ({ type: 1, data: 'https://pay.test/T1' }) });
    await expect(checkout('T1', 2)).resolves.toEqual({ kind: 'open', url: 'https://pay.test/T1' });
    expect(request).toHaveBeenCalledWith('/user/order/checkout', { method: 'POST', body: { trade_no: 'T1', method: 2 } });
  });
});

describe('order creation and checks', () => {
  it.each([
    [ok('2026T1'), '2026T1'],
    [ok({ trade_no: '2026T2' }), '2026T2'],
  ])('reads the trade number of %j', async (reply, tradeNo) => {
    answerBy(request, { '/user/order/save': () => reply });
    await expect(createOrder(3, 'm6')).resolves.toBe(tradeNo);
    expect(request).toHaveBeenCalledWith('/user/order/save', { method: 'POST', body: { plan_id: 3, period: 'm6' } });
  });

  it.each([
    [{ message: '订单创建失败', data: null }, '订单创建失败'],
    // a success envelope's "操作成功" explains nothing
    [{ status: 'success', message: '操作成功', data: null }, 'createOrder: missing trade_no'],
    [{ data: {} }, 'createOrder: missing trade_no'],
  ])('a reply without a trade number fails: %j', async (reply, message) => {
    answerBy(request, { '/user/order/save': () => reply });
    await expect(createOrder(3, 'm6')).rejects.toThrow(message);
  });

  it.each<[unknown, OrderStatus]>([
    [ok(3), OrderStatus.Done],
    [ok('2'), OrderStatus.Cancelled],
    [ok({ status: 4 }), OrderStatus.Closed],
    [ok({ status: '1' }), OrderStatus.Processing],
    [ok(null), OrderStatus.Pending],
  ])('check answer %j reads as %s', (reply, status) => {
    expect(readCheckedStatus(reply)).toBe(status);
  });
});
