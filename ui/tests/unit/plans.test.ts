import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { mapPlan, periodMonths, periodOptions, periodPrice } from '@/api/plans';
import { wholeYuan, yuan } from '@/lib/format';
import { serviceRequest } from '@/api/service';
import { usePlansStore } from '@/stores/plans';
import { answerBy, failWith, ok, pathsOf } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);

describe('plan mapping', () => {
  it.each([
    ['a monthly price', { month_price: 1500, year_price: 14940 }, 1500],
    ['float cents from the plan API', { month_price: 2999.9999999999995 }, 3000],
    ['only a yearly price: a twelfth of it', { month_price: null, year_price: 12000 }, 1000],
    ['only a yearly price that does not divide by twelve', { year_price: 14940 }, 1245],
    ['only a one-off price', { onetime_price: 9900 }, 9900],
    ['a free monthly plan stays free', { month_price: 0, year_price: 12000 }, 0],
    ['no price at all', {}, 0],
  ])('%s', (_case, prices, monthlyPriceCent) => {
    expect(mapPlan({ id: 1, name: 'x', ...prices }).monthlyPriceCent).toBe(monthlyPriceCent);
  });

  it('maps the other fields', () => {
    expect(mapPlan({ id: 3, name: ' 高级套餐 ', transfer_enable: 200, is_recommend: 1 })).toEqual({
      id: 3,
      name: '高级套餐',
      monthlyPriceCent: 0,
      trafficGb: 200,
      highlighted: true,
    });
    expect(mapPlan({ id: 2, name: 'b', is_recommend: '1' }).highlighted).toBe(false);
  });

  it.each([
    [1000, '10'],
    [2999, '29.99'],
    [1245, '12.45'],
    [0, '0'],
  ])('%i cents read ¥%s', (cents, text) => {
    expect(yuan(cents)).toBe(text);
  });
});

describe('drawer prices', () => {
  const option = (id: string) => periodOptions.find((o) => o.id === id)!;
  const shown = (monthly: number, id: string) => {
    const { priceCent, savingCent } = periodPrice(monthly, option(id));
    return [wholeYuan(priceCent), wholeYuan(savingCent)];
  };

  it.each([
    [1000, 'm1', '10', '0'],
    [1000, 'm3', '29', '2'],
    [1000, 'm6', '54', '6'],
    [1000, 'm12', '100', '20'],
    // a yearly-only plan of ¥120 a year is ¥10 a month, so twelve months cost about ¥120, not ¥1440
    [mapPlan({ year_price: 12000 }).monthlyPriceCent, 'm12', '100', '20'],
  ])('%i cents a month, %s: ¥%s, saving ¥%s', (monthly, id, price, saving) => {
    expect(shown(monthly, id)).toEqual([price, saving]);
  });

  it('offers 1, 3, 6 and 12 months in that order', () => {
    expect(periodOptions.map((o) => [o.id, o.months, o.discount])).toEqual([
      ['m1', 1, 0],
      ['m3', 3, 5],
      ['m6', 6, 10],
      ['m12', 12, 17],
    ]);
  });
});

describe('plans store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    request.mockReset();
  });

  it.each([
    ['empty', () => ok([])],
    ['failing', failWith(500, 'down')],
    ['without data', () => ({ status: 'success' })],
  ])('falls back to the signed-in list when the guest list is %s', async (_case, guest) => {
    answerBy(request, { '/guest/plan/fetch': guest, '/user/plan/fetch': () => ok([{ id: 4, name: 'pro' }]) });
    const plans = usePlansStore();
    await plans.loadPlans();
    expect(plans.list.map((p) => p.id)).toEqual([4]);
    expect(plans).toMatchObject({ loaded: true, loading: false, loadError: null });
  });

  it('keeps the failure of the signed-in list and loads again only when forced', async () => {
    answerBy(request, { '/guest/plan/fetch': () => ok([]), '/user/plan/fetch': failWith(403, '未登录或登陆已过期') });
    const plans = usePlansStore();
    await plans.loadPlans();
    expect(plans.loadError).toBe('未登录或登陆已过期');
    expect(plans.loaded).toBe(false);

    answerBy(request, { '/guest/plan/fetch': () => ok([{ id: 1, name: 'a' }]) });
    await plans.loadPlans();
    await plans.loadPlans();
    expect(pathsOf(request).filter((p) => p === '/guest/plan/fetch')).toHaveLength(2);
    await plans.loadPlans(true);
    expect(pathsOf(request).filter((p) => p === '/guest/plan/fetch')).toHaveLength(3);
  });
});

describe('period names', () => {
  it.each<[string, number | null]>([
    ['m1', 1],
    ['m6', 6],
    ['m12', 12],
    ['half_year_price', 6],
    ['three_year_price', 36],
    ['onetime_price', null],
    ['', null],
  ])('%s → %s months', (id, months) => {
    expect(periodMonths(id)).toBe(months);
  });
});
