import { describe, expect, it } from 'vitest';
import { OPEN_URL_REFUSED, systemApi } from '@/bridge/commands';
import { supportLink } from '@/lib/support';
import { installNative } from './native';

describe('openUrl', () => {
  const native = installNative({ system_open_url: () => null });

  it.each([
    ['file:///etc/passwd'],
    ['mailto:support@norvelvpn.test'],
    ['javascript:alert(1)'],
    ['//example.com/relative'],
    ['/relative/path'],
    ['http://'],
    ['ftp://example.com/'],
    [''],
  ])('refuses %j without calling the native side', async (url) => {
    native.invoke.mockClear();
    await expect(systemApi.openUrl(url)).rejects.toThrow(OPEN_URL_REFUSED);
    expect(native.invoke).not.toHaveBeenCalled();
  });

  it.each([['https://t.me/norvel_support'], ['HTTP://Example.com/a?b=1']])('passes %j on', async (url) => {
    native.invoke.mockClear();
    await systemApi.openUrl(url);
    expect(native.invoke).toHaveBeenCalledWith('system_open_url', { url });
  });
});

describe('supportLink', () => {
  it.each([
    [{ telegram_discuss_link: ' https://t.me/+group ', telegram_customer_service: '@someone' }, 'https://t.me/+group'],
    [{ telegram_discuss_link: '   ', telegram_customer_service: '@abcde' }, 'https://t.me/abcde'],
    [{ telegram_customer_service: '@abcd' }, null],
    [{ telegram_customer_service: 'abcde' }, 'https://t.me/abcde'],
    [{ telegram_customer_service: '@' + 'a'.repeat(32) }, 'https://t.me/' + 'a'.repeat(32)],
    [{ telegram_customer_service: '@' + 'a'.repeat(33) }, null],
    [{ telegram_customer_service: '@norvel-support' }, null],
    [{ telegram_customer_service: 'HTTPS://t.me/desk' }, 'HTTPS://t.me/desk'],
    [{ telegram_customer_service: 42 }, null],
    [{}, null],
    [null, null],
  ])('%j → %s', (config, expected) => {
    expect(supportLink(config)).toBe(expected);
  });
});
