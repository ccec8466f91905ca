import { createI18n } from 'vue-i18n';
import { zhCN, type MessageSchema } from './zh-CN';

export const i18n = createI18n<[MessageSchema], 'zh-CN', false>({
  legacy: false,
  locale: 'zh-CN',
  fallbackLocale: 'zh-CN',
  messages: { 'zh-CN': zhCN as unknown as MessageSchema },
});

/** Catalogue text for code outside components (stores, toasts, formatters). */
export const text = i18n.global.t;
