export interface SupportConfig {
  telegram_discuss_link?: unknown;
  telegram_customer_service?: unknown;
}

const TELEGRAM_SHORT_LINK = 'https://t.me/';

/** The support group's address: the discussion link, else one made from the customer-service value. */
export function supportLink(config: SupportConfig | null | undefined): string | null {
  const discuss = config?.telegram_discuss_link;
  if (typeof discuss === 'string' && discuss.trim() !== '') return discuss.trim();
  const service = config?.telegram_customer_service;
  if (typeof service !== 'string') return null;
  if (/^https?:\/\//i.test(service)) return service;
  const name = service.startsWith('@') ? service.slice(1) : service;
  return /^[A-Za-z0-9_]{5,32}$/.test(name) ? TELEGRAM_SHORT_LINK + name : null;
}
