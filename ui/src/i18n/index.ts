import { createI18n } from 'vue-i18n';
import { zhCN, type MessageSchema } from './zh-CN';

declare module 'vue-i18n' {
  // The catalogue's shape, for the library's own typing and completion.
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  export interface DefineLocaleMessage extends MessageSchema {}
}

/** Every dotted path to a text of the catalogue ("app.name", "nodes.title", …). */
type Leaves<T, Prefix extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : Leaves<T[K], `${Prefix}${K}.`>;
}[keyof T & string];
export type MessageKey = Leaves<MessageSchema>;
export type MessageValues = Record<string, string | number>;

export const i18n = createI18n<[MessageSchema], 'zh-CN', false>({
  legacy: false,
  locale: 'zh-CN',
  fallbackLocale: 'zh-CN',
  messages: { 'zh-CN': zhCN as unknown as MessageSchema },
});

/**
 * Catalogue text by key. The key type is the catalogue's own paths, so the
 * type checker rejects a key that is not in it; keys chosen at run time go
 * through typed lookup tables.
 */
export const text = (key: MessageKey, values?: MessageValues): string => i18n.global.t(key, values ?? {});

/** The catalogue in components: `const { t } = useText()`, checked like `text`. */
export const useText = (): { t: typeof text } => ({ t: text });
