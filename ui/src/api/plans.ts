import { serviceRequest } from './service';
import { dataOf, finite, objects, trimmed, type Json } from './reply';

export interface Plan {
  id: number;
  name: string;
  /** integer cents */
  monthlyPriceCent: number;
  trafficGb: number;
  highlighted: boolean;
}

const price = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;

// The plan API sends prices as float cents (2999.9999999999995), so they are
// rounded. A plan sold only by the year is shown at a twelfth of its yearly
// price per month, so it reads the same as a monthly plan.
export function mapPlan(raw: Json): Plan {
  const monthly = price(raw.month_price);
  const yearly = price(raw.year_price);
  const onetime = price(raw.onetime_price);
  const cents = monthly ?? (yearly !== null ? yearly / 12 : onetime) ?? 0;
  return {
    id: finite(raw.id),
    name: trimmed(raw.name),
    monthlyPriceCent: Math.round(cents),
    trafficGb: finite(raw.transfer_enable),
    highlighted: raw.is_recommend === 1,
  };
}

export interface PeriodOption {
  /** what the order sends as `period` */
  id: 'm1' | 'm3' | 'm6' | 'm12';
  months: number;
  /** percent shown as the discount */
  discount: number;
}

export const periodOptions: readonly PeriodOption[] = [
  { id: 'm1', months: 1, discount: 0 },
  { id: 'm3', months: 3, discount: 5 },
  { id: 'm6', months: 6, discount: 10 },
  { id: 'm12', months: 12, discount: 17 },
];
export const DEFAULT_PERIOD: PeriodOption['id'] = 'm6';

// The panel's own period names, for orders placed elsewhere (its web page, another client).
const LEGACY_MONTHS: Readonly<Record<string, number>> = {
  month_price: 1,
  quarter_price: 3,
  half_year_price: 6,
  year_price: 12,
  two_year_price: 24,
  three_year_price: 36,
};

/** How many months a period id stands for, or null when it is not a span of months. */
export function periodMonths(id: string): number | null {
  const months = periodOptions.find((option) => option.id === id)?.months ?? LEGACY_MONTHS[id];
  return months ?? null;
}

/** Price and saving the drawer shows for one period, in cents. */
export function periodPrice(monthlyCent: number, option: PeriodOption): { priceCent: number; savingCent: number } {
  const full = monthlyCent * option.months;
  const priceCent = Math.round(full * (1 - option.discount / 100));
  return { priceCent, savingCent: full - priceCent };
}

const planRows = (reply: unknown): Json[] => {
  const data = dataOf(reply);
  return Array.isArray(data) ? objects(data) : [];
};

/** The guest list when it has plans, else the signed-in list (whose failure is the failure). */
export async function fetchPlans(): Promise<Plan[]> {
  let rows: Json[];
  try {
    rows = planRows(await serviceRequest('/guest/plan/fetch'));
  } catch {
    rows = [];
  }
  if (rows.length === 0) rows = planRows(await serviceRequest('/user/plan/fetch'));
  return rows.map(mapPlan);
}
