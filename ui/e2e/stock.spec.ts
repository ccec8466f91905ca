import type { Page } from '@playwright/test';
import { expect, test, type AppPage } from './support/fixtures';

// The same page against the panel as shipped: the stand-in's stock flavour.
test.describe.configure({ timeout: 60_000 });
test.beforeEach(async ({ panel }) => {
  await panel.control('POST', '/config', { flavour: 'stock' });
});

const DEMO = 'demo@norvelvpn.test';
const toast = (page: Page) => page.getByTestId('toast');

async function openAt(open: (o?: { token?: string }) => Promise<AppPage>, token: string, path: string): Promise<AppPage> {
  const app = await open({ token });
  await expect.poll(app.route).toBe('/home');
  await app.emit('navigate', { path });
  await expect.poll(app.route).toBe(path);
  return app;
}

test('a 403 for the current token signs out once', async ({ open, signIn, panel }) => {
  const token = await signIn();
  const app = await openAt(open, token, '/profile/notices');
  await panel.control('POST', '/expire-token', { token });
  await app.page.getByRole('button', { name: /刷新/ }).first().click();
  await expect(app.page.getByRole('alert')).toContainText('登录已过期，请重新登录');
  await expect(app.page.getByTestId('nav-nodes')).toBeDisabled();
  const names = (await app.calls()).map((c) => c.command);
  expect(names.filter((n) => n === 'auth_clear_token')).toHaveLength(1);
  expect(names.filter((n) => n === 'window_show_login')).toHaveLength(1);
});

test('bare sessions: one row each, this one never offered; removing all others keeps this client signed in', async ({
  open,
  signIn,
  panel,
}) => {
  const token = await signIn();
  const sessions = (await panel.control('GET', `/sessions?email=${DEMO}`)) as unknown[];
  const app = await openAt(open, token, '/profile/devices');
  const rows = app.page.getByTestId('device-row');
  await expect(rows).toHaveCount(sessions.length);
  await expect(app.page.getByTestId('device-current')).toHaveCount(1);
  await expect(rows.getByRole('button', { name: '下线' })).toHaveCount(sessions.length - 1);

  await app.page.getByTestId('devices-remove-all').click();
  await app.page.getByRole('alertdialog', { name: '全部下线？' }).getByRole('button', { name: '确认全部下线' }).click();
  await expect(toast(app.page)).toContainText(`已下线 ${sessions.length - 1} 台设备`);
  expect(await panel.control('GET', `/sessions?email=${DEMO}`)).toHaveLength(1);
  expect((await panel.api('GET', '/user/info', { token })).status).toBe(200);
});

test('a new ticket whose save answers only true opens the ticket just filed', async ({ open, signIn }) => {
  const app = await openAt(open, await signIn('free@norvelvpn.test'), '/profile/tickets/new');
  await app.page.getByTestId('ticket-subject').fill('无法连接');
  await app.page.getByTestId('ticket-content').fill('所有节点超时。');
  await app.page.getByRole('button', { name: '提交' }).click();
  await expect(toast(app.page)).toContainText('工单已创建');
  await expect.poll(app.route).toMatch(/^\/profile\/tickets\/\d+$/);
  await expect(app.page.getByText('所有节点超时。')).toBeVisible();
});

test('a checkout answered with content to scan shows a QR code and watches the order', async ({ open, signIn, panel }) => {
  const token = await signIn('free@norvelvpn.test');
  const saved = await panel.api('POST', '/user/order/save', { token, body: { plan_id: 2, period: 'month_price' } });
  const tradeNo = saved.json.data as string;
  const app = await openAt(open, token, `/profile/orders/${tradeNo}`);
  await expect(app.page.getByText('1 个月', { exact: true })).toBeVisible();
  await app.page.getByRole('button', { name: '立即支付' }).click();
  const qr = app.page.getByTestId('payment-qr');
  await expect(qr.getByRole('img', { name: '支付二维码' })).toBeVisible();
  await expect(qr).toContainText('请使用手机扫描二维码完成支付');
  expect((await app.calls()).filter((c) => c.command === 'system_open_url')).toEqual([]);

  await panel.control('POST', '/orders/status', { trade_no: tradeNo, status: 3 });
  await expect(toast(app.page)).toContainText('支付成功', { timeout: 10_000 });
  await expect(qr).toHaveCount(0);
});

test("invite records read the commission from the stock panel's get_amount", async ({ open, signIn }) => {
  const app = await openAt(open, await signIn(), '/profile/invite');
  const amounts = app.page.locator('.record__amount');
  await expect(amounts).toHaveCount(3);
  await expect(amounts).toHaveText(['+¥29.88', '+¥4.28', '+¥1.50']);
});
