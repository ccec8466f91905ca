import type { Page } from '@playwright/test';
import { expect, test, type AppPage, type OpenOptions } from './support/fixtures';

const toast = (page: Page) => page.getByTestId('toast');
const commandNames = async (app: AppPage) => (await app.calls()).map((c) => c.command);

async function openSettings(open: (o?: OpenOptions) => Promise<AppPage>, token: string, options: OpenOptions = {}) {
  const app = await open({ token, ...options });
  await expect.poll(app.route).toBe('/home');
  await app.emit('navigate', { path: '/profile/settings' });
  await expect(app.page.getByRole('heading', { name: '应用设置' })).toBeVisible();
  return app;
}

test.describe('settings page', () => {
  test('without the helper "TUN" is disabled; a helper gone since the page opened gives the warning', async ({
    open,
    signIn,
  }) => {
    const token = await signIn();
    const without = await openSettings(open, token);
    const mode = without.page.getByTestId('setting-mode');
    await expect(mode.getByRole('radio', { name: 'TUN' })).toBeDisabled();
    await expect(mode.getByRole('radio', { name: '系统代理' })).toHaveAttribute('aria-checked', 'true');

    const app = await openSettings(open, token, { helper: 'installed' });
    const tun = app.page.getByTestId('setting-mode').getByRole('radio', { name: 'TUN' });
    await expect(tun).toBeEnabled();
    await app.page.evaluate(() => {
      window.__NORVEL_FAKE__!.state.helper = 'not_installed';
    });
    await app.clearCalls();
    await tun.click();
    await expect(toast(app.page)).toContainText('TUN 模式需要已签名系统组件，当前请使用系统代理模式');
    await expect(tun).toHaveAttribute('aria-checked', 'false');
    await expect(tun).toBeDisabled();
    expect(await commandNames(app)).toEqual(['system_check_helper']);
  });

  test('choosing the stored close behaviour sends nothing; the other one is saved', async ({ open, signIn }) => {
    const app = await openSettings(open, await signIn(), { settings: { closeBehavior: 'quit_app' } });
    const close = app.page.getByTestId('setting-close');
    await expect(close.getByRole('radio', { name: '退出 App' })).toHaveAttribute('aria-checked', 'true');
    await app.clearCalls();
    await close.getByRole('radio', { name: '退出 App' }).click();
    await app.settle();
    expect(await commandNames(app)).toEqual([]);

    await close.getByRole('radio', { name: '最小化到托盘' }).click();
    await expect(close.getByRole('radio', { name: '最小化到托盘' })).toHaveAttribute('aria-checked', 'true');
    const calls = await app.calls();
    expect(calls.map((c) => c.command)).toEqual(['settings_get', 'settings_update']);
    expect(calls[1]?.args.settings).toMatchObject({ closeBehavior: 'minimize_to_tray' });
  });

  test('a failed switch keeps the stored value and says so', async ({ open, signIn }) => {
    const app = await openSettings(open, await signIn(), { fail: { settings_update: { kind: 'Io', message: 'disk full' } } });
    const notify = app.page.getByTestId('setting-notifyOnConnect');
    await expect(notify).toHaveAttribute('aria-checked', 'true');
    await notify.click();
    await expect(toast(app.page)).toContainText('设置保存失败，请稍后重试');
    await expect(notify).toHaveAttribute('aria-checked', 'true');
  });
});

test.describe('onboarding', () => {
  const openOnboarding = (open: (o?: OpenOptions) => Promise<AppPage>, options: OpenOptions = {}) =>
    open({ fragment: '#/onboarding', ...options });

  test('both choices left as stored send only the onboardingCompleted update, then close the window', async ({
    open,
  }) => {
    const app = await openOnboarding(open, { settings: { onboardingCompleted: false, autoStart: false } });
    const page = app.page;
    await page.getByRole('button', { name: '开始 →' }).click();
    await expect(page.getByRole('heading', { name: '安装系统组件' })).toBeVisible();
    await page.getByTestId('onboarding-install').click(); // "系统代理" chosen: straight on
    await expect(page.getByRole('heading', { name: '开机自动启动' })).toBeVisible();
    await expect(page.getByTestId('onboarding-autostart').getByRole('radio', { name: '关' })).toHaveAttribute(
      'aria-checked',
      'true',
    );
    await app.clearCalls();
    await page.getByTestId('onboarding-finish').click();
    await expect.poll(() => commandNames(app)).toContain('window_close_onboarding');
    const calls = await app.calls();
    expect(calls.map((c) => c.command)).toEqual(['settings_get', 'settings_update', 'window_close_onboarding']);
    expect(calls[1]?.args.settings).toMatchObject({ onboardingCompleted: true, autoStart: false, mode: 'system_proxy' });
  });

  test('a failed helper install switches back to "系统代理" and the main button reads "重试"', async ({ open }) => {
    const app = await openOnboarding(open, {
      settings: { onboardingCompleted: false },
      fail: { system_install_helper: { kind: 'Internal', message: 'helper unavailable' } },
    });
    const page = app.page;
    await page.getByRole('button', { name: '开始 →' }).click();
    const mode = page.getByTestId('onboarding-mode');
    await mode.getByRole('radio', { name: 'TUN 模式' }).click();
    await page.getByTestId('onboarding-install').click();
    await expect(toast(page)).toContainText('系统组件安装失败，已切换到系统代理模式');
    await expect(mode.getByRole('radio', { name: '系统代理' })).toHaveAttribute('aria-checked', 'true');
    await expect(page.getByTestId('onboarding-install')).toHaveText('重试');
    await expect(page.getByRole('heading', { name: '安装系统组件' })).toBeVisible();
  });
});

test.describe('update prompt', () => {
  test('a forced offer from the automatic check shows progress and cannot be put off', async ({ open, signIn }) => {
    const update = {
      forceUpdate: true,
      latestVersionName: '1.2.0',
      latestVersionCode: 10200,
      fileSize: 4096,
      changelog: ['修复连接问题'],
      downloadSiteUrl: 'https://norvelvpn.example/download',
    };
    const app = await open({ token: await signIn(), update });
    const dialog = app.page.getByRole('dialog', { name: '发现新版本' });
    await expect(dialog).toBeVisible({ timeout: 10_000 });
    await expect(dialog).toContainText('需要升级后继续使用');
    await expect(dialog).toContainText('修复连接问题');
    await expect(dialog.getByRole('button', { name: '稍后再说' })).toHaveCount(0);
    await app.page.keyboard.press('Escape');
    await expect(dialog).toBeVisible();

    await dialog.getByRole('button', { name: '立即更新' }).click();
    await app.emit('update-download-progress', { sourceName: 'mirror-a', downloaded: 3072, total: 4096 });
    await expect(dialog.getByTestId('update-percent')).toHaveText('75%');
    await expect(dialog).toContainText('下载源: mirror-a');
  });
});

test.describe('about and advanced pages', () => {
  test('about names the runtime; the advanced pages load and read the running engine', async ({ open, signIn }) => {
    const app = await open({
      token: await signIn(),
      connection: { state: 'Connected', currentNode: 'demo', currentDelayMs: 40 },
      // laid over the fake engine's flat `GET /configs` answer
      runtimeConfig: { 'mixed-port': 0, 'unified-delay': true, sniffing: true },
    });
    await expect.poll(app.route).toBe('/home');
    const page = app.page;
    await app.emit('navigate', { path: '/profile/settings/about' });
    await expect(page.getByTestId('about-runtime')).toHaveText('Qt WebEngine 6');
    await expect(page.getByTestId('about-version')).toHaveText('v1.0.0 (dev)');

    await app.emit('navigate', { path: '/profile/settings/advanced' });
    await expect(page.getByTestId('core-version')).toHaveText('fake');
    await expect(page.getByTestId('proxy-status')).toHaveText('✓ 已启用');

    await page.getByRole('button', { name: 'Network Settings' }).click();
    await expect(page.getByTestId('runtime-mode')).toHaveText('rule');
    await expect(page.getByTestId('runtime-allow-lan')).toHaveText('关');
    await expect(page.getByTestId('runtime-mixed-port')).toHaveText('未监听');
    await expect(page.getByTestId('runtime-unified-delay')).toHaveText('开');
    await expect(page.getByTestId('runtime-tun.enable')).toHaveText('关');
    // The engine's answer has no DNS section, so the page has no DNS rows.
    await expect(page.locator('[data-testid^="runtime-dns"]')).toHaveCount(0);

    await app.emit('navigate', { path: '/profile/settings/advanced/meta-feature' });
    await expect(page.getByTestId('runtime-sniffing')).toHaveText('开');
    await expect(page.getByTestId('runtime-geox-url.geo-ip')).toHaveText(/^https:\/\/.+geoip\.dat$/);
    await expect(page.getByTestId('runtime-geo-update-interval')).toHaveText('24');

    await app.emit('navigate', { path: '/profile/settings/advanced/logs' });
    await expect(page.getByTestId('logs-count')).toHaveText('0/500 条');
    await app.emit('mihomo-log', { ts: Date.now(), kind: 'info', payload: 'engine says hello' });
    await expect(page.getByTestId('logs-lines')).toContainText('engine says hello');
    await expect.poll(() => page.evaluate(() => window.__NORVEL_FAKE__!.state.logStreamLevel)).toBe('info');
    await app.emit('navigate', { path: '/profile/settings/advanced' });
    await expect.poll(() => page.evaluate(() => window.__NORVEL_FAKE__!.state.logStreamLevel)).toBeNull();
  });
});

test('controls and scrollbars follow the dark theme and the page font', async ({ open, signIn }) => {
  const app = await open({ token: await signIn() });
  await expect.poll(app.route).toBe('/home');
  await app.emit('navigate', { path: '/profile/settings/advanced/logs' });
  const select = app.page.getByTestId('logs-level');
  await expect(select).toBeVisible();
  const looks = await select.evaluate((el) => {
    const body = getComputedStyle(document.body);
    const scrollbar = getComputedStyle(document.querySelector('.main-layout__view')!, '::-webkit-scrollbar');
    const thumb = getComputedStyle(document.querySelector('.main-layout__view')!, '::-webkit-scrollbar-thumb');
    return {
      selectFont: getComputedStyle(el).fontFamily,
      bodyFont: body.fontFamily,
      scrollbarWidth: scrollbar.width,
      thumb: thumb.backgroundColor,
    };
  });
  expect(looks.selectFont).toBe(looks.bodyFont);
  // Chinese faces are named before the generic fallback, and no serif face is.
  expect(looks.bodyFont).toMatch(/Noto Sans CJK SC/);
  expect(looks.bodyFont.replace(/sans-serif/g, '')).not.toMatch(/serif/i);
  expect(looks.scrollbarWidth).toBe('8px');
  expect(looks.thumb).toBe('rgb(42, 58, 92)');
});
