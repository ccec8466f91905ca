import type { MessageKey } from '@/i18n';
import { isOpenableUrl } from '@/bridge/commands';
import { serviceRequest } from './service';
import { dataOf, finite, firstText, isObject, messageOf, objects, rejectFailEnvelope, trimmed, type Json } from './reply';

export enum OrderStatus {
  Pending = 0,
  Processing = 1,
  Cancelled = 2,
  Done = 3,
  Closed = 4,
}

export interface Order {
  tradeNo: string;
  planName: string;
  period: string;
  totalAmountCents: number;
  status: OrderStatus;
  /** unix seconds */
  createdAt: number;
  paidAt: number;
  paymentMethod: string | null;
}

export interface PaymentMethod {
  id: number;
  name: string;
  icon: string | null;
}

/** A status given as a number 0–4 or as its decimal text; anything else reads as Pending. */
export function readOrderStatus(value: unknown): OrderStatus {
  const n = typeof value === 'number' ? value : typeof value === 'string' && /^\s*\d+\s*$/.test(value) ? Number(value) : NaN;
  return Number.isInteger(n) && n >= 0 && n <= 4 ? (n as OrderStatus) : OrderStatus.Pending;
}

export const isFinalStatus = (status: OrderStatus): boolean =>
  status === OrderStatus.Done || status === OrderStatus.Cancelled || status === OrderStatus.Closed;
export const isPayable = (status: OrderStatus): boolean =>
  status === OrderStatus.Pending || status === OrderStatus.Processing;

const statusKeys: Record<OrderStatus, MessageKey> = {
  [OrderStatus.Pending]: 'orders.pending',
  [OrderStatus.Processing]: 'orders.processing',
  [OrderStatus.Cancelled]: 'orders.cancelled',
  [OrderStatus.Done]: 'orders.done',
  [OrderStatus.Closed]: 'orders.closed',
};
/** Catalogue key of a status label. */
export const statusLabelKey = (status: OrderStatus): MessageKey => statusKeys[status];
/** Style group: Pending and Processing look alike. */
export const statusStyle = (status: OrderStatus): string =>
  isPayable(status) ? 'pending' : OrderStatus[status].toLowerCase();

export function mapOrder(raw: Json): Order {
  const plan = isObject(raw.plan) ? raw.plan : {};
  const method = firstText(raw.payment_method_name, raw.payment);
  return {
    tradeNo: typeof raw.trade_no === 'string' ? raw.trade_no : '',
    planName: firstText(plan.name, raw.plan_name),
    period: typeof raw.period === 'string' ? raw.period : '',
    totalAmountCents: finite(raw.total_amount),
    status: readOrderStatus(raw.status),
    createdAt: finite(raw.created_at),
    paidAt: finite(raw.paid_at),
    paymentMethod: method === '' ? null : method,
  };
}

export function mapPaymentMethod(raw: Json): PaymentMethod | null {
  const id = typeof raw.id === 'string' && raw.id.trim() !== '' ? Number(raw.id) : raw.id;
  if (typeof id !== 'number' || !Number.isFinite(id)) return null;
  const icon = trimmed(raw.icon);
  return { id, name: firstText(raw.name, raw.payment) || `Method #${id}`, icon: icon === '' ? null : icon };
}

export async function createOrder(planId: number, period: string): Promise<string> {
  const reply = await serviceRequest('/user/order/save', { method: 'POST', body: { plan_id: planId, period } });
  const data = dataOf(reply);
  const tradeNo = typeof data === 'string' ? data : isObject(data) ? data.trade_no : undefined;
  if (typeof tradeNo !== 'string' || tradeNo === '') throw new Error(messageOf(reply) ?? 'createOrder: missing trade_no');
  return tradeNo;
}

/** All orders, newest first. */
export async function fetchOrders(): Promise<Order[]> {
  const data = dataOf(await serviceRequest('/user/order/fetch'));
  return objects(Array.isArray(data) ? data : [])
    .map(mapOrder)
    .sort((a, b) => b.createdAt - a.createdAt);
}

/** The order, or null when the service has none under that number. */
export async function fetchOrder(tradeNo: string): Promise<Order | null> {
  const data = dataOf(await serviceRequest('/user/order/detail', { query: { trade_no: tradeNo } }));
  return isObject(data) ? mapOrder(data) : null;
}

export async function fetchPaymentMethods(): Promise<PaymentMethod[]> {
  const data = dataOf(await serviceRequest('/user/order/getPaymentMethod'));
  return objects(Array.isArray(data) ? data : [])
    .map(mapPaymentMethod)
    .filter((m): m is PaymentMethod => m !== null);
}

/**
 * `open`: a page to open in the browser; `scan`: anything else the gateway gave
 * (a payment-app link, a code), shown as a QR code for a phone to scan.
 */
export type CheckoutOutcome = { kind: 'completed' } | { kind: 'open'; url: string } | { kind: 'scan'; content: string };

const ADDRESS_KEYS = ['url', 'payurl', 'checkout_url', 'checkoutUrl', 'data'] as const;
const MAX_ADDRESS_DEPTH = 3;

// A non-empty string is the address; in an object the known keys are tried in
// order, at most three keys deep.
function addressIn(value: unknown, depth: number): string | null {
  if (typeof value === 'string') return value.trim() === '' ? null : value.trim();
  if (!isObject(value) || depth >= MAX_ADDRESS_DEPTH) return null;
  for (const key of ADDRESS_KEYS) {
    const found = addressIn(value[key], depth + 1);
    if (found !== null) return found;
  }
  return null;
}

/** The payment address of a checkout reply: first in its `data`, then in the whole reply. */
export function findPaymentAddress(reply: unknown): string | null {
  return addressIn(dataOf(reply), 0) ?? addressIn(reply, 0);
}

const completedWithoutPayment = (reply: unknown): boolean => {
  let value = dataOf(reply);
  for (let level = 0; level < 3; level += 1) {
    if (value === true) return true;
    value = dataOf(value);
  }
  return false;
};

/** The longest content a QR code of the lowest correction level holds (binary mode, version 40). */
export const MAX_SCAN_CONTENT = 2953;

/** Reads a checkout reply: nothing to pay, an address to open, or content to scan. Throws on a failure. */
export function readCheckout(reply: unknown): CheckoutOutcome {
  rejectFailEnvelope(reply, 'checkout failed');
  if (completedWithoutPayment(reply)) return { kind: 'completed' };
  const url = findPaymentAddress(reply);
  if (url === null) throw new Error(messageOf(reply) ?? 'checkout: missing url');
  if (isOpenableUrl(url)) return { kind: 'open', url };
  // Never handed to the system: only drawn, for the user's phone to read.
  if (new TextEncoder().encode(url).length > MAX_SCAN_CONTENT) throw new Error('checkout: payment content too long');
  return { kind: 'scan', content: url };
}

export async function checkout(tradeNo: string, methodId: number): Promise<CheckoutOutcome> {
  return readCheckout(
    await serviceRequest('/user/order/checkout', { method: 'POST', body: { trade_no: tradeNo, method: methodId } }),
  );
}

/** The order's status as the check endpoint tells it. */
export function readCheckedStatus(reply: unknown): OrderStatus {
  const data = dataOf(reply);
  return readOrderStatus(isObject(data) ? data.status : data);
}

export async function checkOrder(tradeNo: string): Promise<OrderStatus> {
  return readCheckedStatus(await serviceRequest('/user/order/check', { query: { trade_no: tradeNo } }));
}

export async function cancelOrder(tradeNo: string): Promise<void> {
  const reply = await serviceRequest('/user/order/cancel', { method: 'POST', body: { trade_no: tradeNo } });
  rejectFailEnvelope(reply, 'cancel failed');
}
