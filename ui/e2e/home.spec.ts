import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';

// Whole flows through the built page; a loaded machine needs more than the default.
test.describe.configure({ timeout: 60_000 });

const banner = (app: { page: Page }) => app.page.getByTestId('home-banner');
const nav = (app: { page: Page }, entry: string) =>
  app.page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: new RegExp(entry) });
const commands = async (calls: Promise<Array<{ command: string }>>) => (await calls).map((c) => c.command);

test('the pre-check with no usable server opens /nodes with the warning and does not connect', async ({
  open,
  signIn,
}) => {
  const app = await open({ token: await signIn('free@norvelvpn.test') });
  await expect.poll(app.route).toBe('/home');
  await app.page.getByRole('button', { name: '未连接，点击连接' }).click();
  await expect.poll(app.route).toBe('/nodes');
  await expect(app.page.getByRole('alert')).toContainText('当前账号暂无可连接节点，请先选择可用套餐');
  await expect(app.page.getByText('暂无可展示节点，请刷新或稍后重试')).toBeVisible();
  expect(await commands(app.calls())).not.toContain('connection_start');
});

test('connects, counts the connected time and disconnects', async ({ open, signIn }) => {
  const app = await open({ token: await signIn() });
  const button = app.page.getByTestId('connect-button');
  await expect(button).toHaveAccessibleName('未连接，点击连接');
  await expect(app.page.getByTestId('node-card')).toContainText('暂无节点');
  await button.click();

  await expect(button).toHaveAccessibleName('已连接，点击断开');
  await expect(app.page.getByTestId('connected-time')).toHaveText(/^\d\d:\d\d$/);
  await expect(app.page.getByTestId('node-card')).toContainText('demo');
  await expect(app.page.getByTestId('node-card')).toContainText('42ms');
  await button.click();
  await expect(button).toHaveAccessibleName('未连接，点击连接');
  await expect(app.page.getByTestId('connected-time')).toHaveCount(0);
  expect((await commands(app.calls())).filter((c) => c.startsWith('connection_s'))).toEqual([
    'connection_state',
    'connection_start',
    'connection_stop',
  ]);
});

test('the check before connecting shows that it is working and takes no second press', async ({ open, signIn, panel }) => {
  await panel.control('POST', '/faults', { route: '/user/server/fetch', delay_ms: 1500, times: 1 });
  const app = await open({ token: await signIn() });
  const button = app.page.getByTestId('connect-button');
  await expect(button).toBeEnabled();
  await button.click();
  await expect(app.page.getByTestId('connection-state')).toHaveText('连接中…');
  await expect(button).toBeDisabled();
  await expect(button).toHaveAccessibleName('已连接，点击断开');
  expect((await commands(app.calls())).filter((c) => c === 'connection_start')).toHaveLength(1);
});

test('a start that finds no proxies reads as no usable nodes', async ({ open, signIn }) => {
  const app = await open({
    token: await signIn(),
    fail: { connection_start: { kind: 'Core', message: "core exited: 'proxies' is empty" } },
  });
  await app.page.getByTestId('connect-button').click();
  const alert = app.page.getByRole('alert');
  await expect(alert).toContainText('连接失败');
  await expect(alert).toContainText('当前账号暂无可连接节点，请先选择可用套餐');
  expect(await app.route()).toBe('/home');
});

test.describe('account states', () => {
  const cases = [
    { email: 'expired@norvelvpn.test', banner: '套餐已过期，请续费', plan: '已过期', disabled: true },
    { email: 'exhausted@norvelvpn.test', banner: '流量已用完，请续费', plan: /^\d+ 天$/, disabled: true },
    { email: 'forever@norvelvpn.test', banner: null, plan: '无限', disabled: false },
    { email: 'demo@norvelvpn.test', banner: null, plan: /^\d+ 天$/, disabled: false },
  ];
  for (const { email, banner, plan, disabled } of cases) {
    test(email, async ({ open, signIn }) => {
      const app = await open({ token: await signIn(email) });
      const card = app.page.getByTestId('plan-card');
      await expect(card.locator('.card__value')).toHaveText(plan);
      const shown = app.page.getByTestId('home-banner');
      if (banner) await expect(shown).toHaveText(`⚠️ ${banner}`);
      else await expect(shown).toHaveCount(0);
      await expect(app.page.getByTestId('connect-button')).toBeEnabled({ enabled: !disabled });
      await card.click();
      await expect.poll(app.route).toBe('/vip');
    });
  }
});

test("today's traffic ignores yesterday's counters, adds events and stores every tenth", async ({ page, open, signIn }) => {
  await page.addInitScript(() => {
    const day = new Date(Date.now() - 86_400_000);
    const two = (n: number) => String(n).padStart(2, '0');
    const date = `${day.getFullYear()}-${two(day.getMonth() + 1)}-${two(day.getDate())}`;
    localStorage.setItem('norvel.traffic.today', JSON.stringify({ date, up: 5e9, down: 5e9 }));
  });
  const app = await open({ token: await signIn() });
  await expect.poll(app.route).toBe('/home');
  await expect(app.page.getByTestId('today-usage').locator('.card__value')).toHaveText('0 B');
  for (let i = 0; i < 10; i += 1) await app.emit('traffic-update', { up: 1024, down: 2048 });
  await app.settle();
  await expect(app.page.getByTestId('today-usage').locator('.card__value')).toHaveText('30.0 KB');
  await expect(app.page.getByTestId('speed-up')).toContainText('1.00 KB/s');
  await expect(app.page.getByTestId('speed-down')).toContainText('2.00 KB/s');
  const stored = await app.page.evaluate(() => JSON.parse(localStorage.getItem('norvel.traffic.today') ?? 'null'));
  expect(stored).toMatchObject({ up: 10_240, down: 20_480 });
});

test('the notice bell opens the notices page', async ({ open, signIn }) => {
  const app = await open({ token: await signIn() });
  await app.page.getByRole('button', { name: '查看公告' }).click();
  await expect.poll(app.route).toBe('/profile/notices');
});

test.describe('renewals take effect at once', () => {
  test('a redeemed code lifts the expired banner and unlocks connecting', async ({ open, signIn }) => {
    const app = await open({ token: await signIn('expired@norvelvpn.test') });
    await expect(banner(app)).toHaveText('⚠️ 套餐已过期，请续费');
    await nav(app, '我的').click();
    await app.page.getByTestId('entry-redeem').click();
    const dialog = app.page.getByRole('dialog', { name: '兑换码' });
    await dialog.getByRole('textbox').fill('EXTEND7DAYS2026');
    await dialog.getByRole('button', { name: '立即兑换' }).click();
    await expect(dialog).toHaveCount(0);
    await nav(app, '首页').click();
    await expect(banner(app)).toHaveCount(0);
    await expect(app.page.getByTestId('connect-button')).toBeEnabled();
  });

  test('a renewal made elsewhere shows when home is shown again', async ({ open, signIn, panel }) => {
    const app = await open({ token: await signIn('expired@norvelvpn.test') });
    await expect(banner(app)).toHaveText('⚠️ 套餐已过期，请续费');
    await panel.control('POST', '/seed', { users: [{ email: 'expired@norvelvpn.test', expires_in_days: 30 }] });
    await nav(app, '节点').click();
    await nav(app, '首页').click();
    await expect(banner(app)).toHaveCount(0);
    await expect(app.page.getByTestId('plan-card').locator('.card__value')).toHaveText(/^\d+ 天$/);
  });
});

test('a connected user whose plan ran out can still disconnect', async ({ open, signIn }) => {
  const app = await open({
    token: await signIn('expired@norvelvpn.test'),
    connection: { state: 'Connected', currentNode: 'demo', currentDelayMs: 42 },
  });
  const button = app.page.getByTestId('connect-button');
  await expect(button).toHaveAccessibleName('已连接，点击断开');
  await expect(banner(app)).toHaveText('⚠️ 套餐已过期，请续费');
  await button.click();
  await expect(button).toHaveAccessibleName('未连接，点击连接');
  await expect(button).toBeDisabled();
});

test('connected without a system proxy: never "已连接", and the address to set by hand can be copied', async ({
  open,
  signIn,
}) => {
  const app = await open({
    token: await signIn(),
    connection: { state: 'Connected', currentNode: 'demo', currentDelayMs: 42, manualProxy: '127.0.0.1:7890' },
  });
  const button = app.page.getByTestId('connect-button');
  await expect(button).toHaveAccessibleName('代理已就绪，点击断开');
  const manual = app.page.getByTestId('manual-proxy');
  await expect(manual).toContainText('系统代理未能设置');
  await expect(app.page.getByTestId('manual-proxy-address')).toHaveText('127.0.0.1:7890');
  await manual.getByRole('button', { name: '复制地址' }).click();
  await expect(app.page.getByText('代理地址已复制')).toBeVisible();
  await button.click();
  await expect(button).toHaveAccessibleName('未连接，点击连接');
  await expect(manual).toHaveCount(0);
});
