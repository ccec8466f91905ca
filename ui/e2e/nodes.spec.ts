import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';

// Whole flows through the built page; a loaded machine needs more than the default.
test.describe.configure({ timeout: 60_000 });

// The demo account may use six of the eleven catalogue servers.
const USABLE = ['🇭🇰 香港 01', '🇭🇰 香港 02 高速', '🇯🇵 日本 01', '🇸🇬 新加坡 01', '🇺🇸 美国 01', '🇹🇼 台湾 01'];

const rows = (page: Page) => page.getByRole('listbox', { name: '节点' }).getByRole('option');
const answered = (page: Page, path: string) => page.waitForResponse((r) => r.url().includes(path));

test('an engine list slower than 12 s still shows the usable list, and a failed refresh keeps it', async ({
  page,
  open,
  signIn,
  panel,
}) => {
  await page.clock.install();
  const app = await open({ token: await signIn(), hang: ['nodes_list'] });
  await expect.poll(app.route).toBe('/home');
  const usable = answered(page, '/user/server/fetch');
  const catalogue = answered(page, '/user/server/list');
  await page.getByTestId('nav-nodes').click();
  await Promise.all([usable, catalogue]);
  await expect(page.getByText('正在加载…')).toBeVisible();

  await page.clock.runFor(12_000);
  await expect(rows(page)).toHaveText(USABLE.map((name) => new RegExp(name)));
  await expect(page.getByTestId('nodes-total')).toHaveText('总节点数 6');
  await expect(page.getByTestId('toast')).toHaveCount(0);

  // The service's usable list now fails and the engine still hangs: the list stays as it was.
  await panel.control('POST', '/faults', { route: '/user/server/fetch', status: 500 });
  const failed = answered(page, '/user/server/fetch');
  await page.getByTestId('nodes-refresh').click();
  await failed;
  await expect(rows(page)).toHaveCount(6);
  await page.clock.runFor(12_000);
  const alert = page.getByRole('alert');
  await expect(alert).toContainText('已显示节点，可连接状态刷新失败');
  await expect(alert).toContainText('Server Error');
  await expect(rows(page)).toHaveCount(6);
  expect((await app.calls()).map((c) => c.command)).toContain('subscription_refresh');
});

test('lists, filters, tests and selects nodes from the keyboard', async ({ open, signIn }) => {
  const app = await open({
    token: await signIn(),
    delays: { '🇭🇰 香港 01': 120, '🇯🇵 日本 01': 250, '🇸🇬 新加坡 01': 60, '🇺🇸 美国 01': null },
  });
  await expect.poll(app.route).toBe('/home');
  await app.page.getByTestId('nav-nodes').click();
  await expect(rows(app.page)).toHaveCount(6);
  await expect(app.page.getByRole('option', { name: /IEPL/ })).toHaveCount(0);
  await expect(app.page.getByRole('tablist', { name: '地区筛选' }).getByRole('tab')).toHaveText([
    '全部',
    '台湾',
    '新加坡',
    '日本',
    '美国',
    '香港',
  ]);

  await app.page.getByRole('tab', { name: '日本' }).click();
  await expect(rows(app.page)).toHaveText([/日本 01/]);
  await app.page.getByRole('tab', { name: '全部' }).click();
  await app.page.getByPlaceholder('搜索节点…').fill('香港');
  await expect(rows(app.page)).toHaveCount(2);
  await app.page.getByPlaceholder('搜索节点…').fill('没有');
  await expect(app.page.getByText('没有匹配的节点')).toBeVisible();
  await app.page.getByPlaceholder('搜索节点…').fill('');

  const hongKong = app.page.getByRole('option', { name: /香港 01/ });
  await app.clearCalls();
  await hongKong.getByRole('button', { name: '测速此节点' }).click();
  await expect(hongKong.getByTestId('node-delay')).toHaveText('120ms');
  expect(await app.calls()).toEqual([{ command: 'nodes_test_delay', args: { name: '🇭🇰 香港 01' } }]);

  await hongKong.focus();
  await app.page.keyboard.press('Enter');
  await expect(hongKong).toHaveAttribute('aria-selected', 'true');
  await expect(app.page.getByRole('status')).toContainText('已切换到 🇭🇰 香港 01');
  await app.page.keyboard.press('Space');
  await app.settle();
  expect((await app.calls()).filter((c) => c.command === 'nodes_select')).toEqual([
    { command: 'nodes_select', args: { name: '🇭🇰 香港 01' } },
  ]);

  await app.page.getByRole('button', { name: '全部测速' }).click();
  await expect(app.page.getByRole('status')).toContainText('测速完成');
  await expect(app.page.getByRole('option', { name: /日本 01/ }).getByTestId('node-delay')).toHaveText('250ms');
  await expect(app.page.getByRole('option', { name: /美国 01/ }).getByTestId('node-delay')).toHaveText('—');

  await app.page.getByTestId('nav-home').click();
  await expect(app.page.getByTestId('node-card')).toContainText('🇭🇰 香港 01');
  await expect(app.page.getByTestId('node-card')).toContainText('120ms');
});

test('the node list is one stop in the tab order; arrows move through it and Enter chooses', async ({ open, signIn }) => {
  const app = await open({ token: await signIn() });
  await expect.poll(app.route).toBe('/home');
  await app.page.getByTestId('nav-nodes').click();
  const options = rows(app.page);
  await expect(options).toHaveCount(6);
  // Only the active row and its own test button can be reached with Tab.
  const reachable = app.page.getByRole('listbox', { name: '节点' }).locator('[tabindex="0"]');
  await expect(reachable).toHaveCount(2);

  await options.first().focus();
  await app.page.keyboard.press('ArrowDown');
  await expect(options.nth(1)).toBeFocused();
  await app.page.keyboard.press('End');
  await expect(options.nth(5)).toBeFocused();
  await app.page.keyboard.press('ArrowDown');
  await expect(options.nth(5)).toBeFocused();
  await app.page.keyboard.press('Home');
  await app.page.keyboard.press('ArrowDown');
  await app.page.keyboard.press('ArrowDown');
  await expect(options.nth(2)).toBeFocused();
  await expect(reachable).toHaveCount(2);
  const name = (await options.nth(2).getAttribute('aria-label'))!.split(' ').slice(0, -1).join(' ');
  await app.clearCalls();
  await app.page.keyboard.press('Enter');
  await expect(options.nth(2)).toHaveAttribute('aria-selected', 'true');
  expect((await app.calls()).filter((c) => c.command === 'nodes_select')).toEqual([{ command: 'nodes_select', args: { name } }]);

  // Tab leaves the list after the row's own button.
  await app.page.keyboard.press('Tab');
  await expect(options.nth(2).getByRole('button')).toBeFocused();
  await app.page.keyboard.press('Tab');
  await expect(app.page.getByRole('listbox', { name: '节点' }).locator(':focus')).toHaveCount(0);
});
