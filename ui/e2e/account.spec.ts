import type { Page } from '@playwright/test';
import { expect, test, type AppPage } from './support/fixtures';

const DEMO = 'demo@norvelvpn.test';

async function openAt(open: (o?: { token?: string }) => Promise<AppPage>, token: string, path: string): Promise<AppPage> {
  const app = await open({ token });
  await expect.poll(app.route).toBe('/home');
  await app.emit('navigate', { path });
  await expect.poll(app.route).toBe(path);
  return app;
}

const toast = (page: Page) => page.getByTestId('toast');
const openedUrls = async (app: AppPage) =>
  (await app.calls()).filter((c) => c.command === 'system_open_url').map((c) => String(c.args.url));

test.describe('notices', () => {
  // What the notice body must never contain once rendered.
  async function hazards(page: Page) {
    return page.getByTestId('notice-body').evaluate((body) => {
      const all = [...body.querySelectorAll('*')];
      return {
        elements: all
          .map((el) => el.tagName.toLowerCase())
          .filter((tag) => ['script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'svg', 'math', 'base', 'meta', 'link'].includes(tag)),
        handlers: all.flatMap((el) => [...el.attributes].map((a) => a.name).filter((name) => /^on/i.test(name))),
        addresses: all.flatMap((el) =>
          ['href', 'src', 'xlink:href', 'action', 'formaction', 'data'].flatMap((name) => el.getAttribute(name) ?? []),
        ),
        styles: all.filter((el) => el.hasAttribute('style')).length,
      };
    });
  }

  test('the hostile notice renders with no script, no event attribute and no javascript: link', async ({ open, signIn }) => {
    const dialogs: string[] = [];
    const app = await openAt(open, await signIn(), '/profile/notices/3');
    app.page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    const body = app.page.getByTestId('notice-body');
    await expect(body).toContainText('以下内容用于检验公告渲染的安全处理。');
    await expect(body).toContainText('<script>这段是被转义的文本，应原样显示</script>');
    await body.getByText('悬停或点击这里').hover();
    await body.getByText('悬停或点击这里').click();

    const found = await hazards(app.page);
    expect(found.elements).toEqual([]);
    expect(found.handlers).toEqual([]);
    expect(found.styles).toBe(0);
    for (const address of found.addresses) expect(address).toMatch(/^(https?:|mailto:|#$)/i);
    expect(found.addresses).toContain('https://norvelvpn.example/help');
    expect(dialogs).toEqual([]);
    expect(await app.page.title()).toBe('NorvelVPN');
  });

  test('tricks that text rules miss are removed too', async ({ open, signIn, panel }) => {
    const payload = 'window.__pwned = (window.__pwned || 0) + 1';
    const tricks = [
      `<svg><g onload="${payload}"></g><a xlink:href="javascript:${payload}"><text>svg</text></a></svg>`,
      `<details open ontoggle="${payload}"><summary>详情</summary></details>`,
      `<a href="java&#x0A;script:${payload}">换行实体</a>`,
      `<a href="&#0000106avascript:${payload}">补零实体</a>`,
      '<a href="/relative/path">相对链接</a>',
      `<object data="javascript:${payload}"></object>`,
      '<base href="https://evil.invalid/"><meta http-equiv="refresh" content="0;url=https://evil.invalid/">',
      '<p style="position:fixed;inset:0">覆盖全屏</p>',
      `<img srcset="javascript:${payload} 1x" alt="srcset">`,
      '<a href="mailto:support@norvelvpn.test">写信</a>',
      '<p/style="color:red">斜杠分隔的样式</p>',
      '<p>结尾</p>',
      // an unclosed MathML mutation trick swallows the rest, so it comes last
      `<math><mtext><table><mglyph><style><img src=x onerror="${payload}">`,
    ].join('\n');
    await panel.control('POST', '/seed', { notices: [{ id: 50, title: '更多花样', content: tricks }] });
    const app = await openAt(open, await signIn(), '/profile/notices/50');
    const body = app.page.getByTestId('notice-body');
    await expect(body).toContainText('结尾');
    await body.getByText('详情').click();

    const found = await hazards(app.page);
    expect(found.elements).toEqual([]);
    expect(found.handlers).toEqual([]);
    expect(found.styles).toBe(0);
    for (const address of found.addresses) expect(address).toMatch(/^(https?:|mailto:|#$)/i);
    expect(found.addresses).toContain('mailto:support@norvelvpn.test');
    expect(await app.page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();
  });

  test('links open in the system browser and the window stays on the notice', async ({ open, signIn }) => {
    const app = await openAt(open, await signIn(), '/profile/notices/3');
    await app.page.getByRole('link', { name: '正常的帮助链接' }).click();
    await expect.poll(() => openedUrls(app)).toEqual(['https://norvelvpn.example/help']);
    expect(await app.route()).toBe('/profile/notices/3');
    expect(new URL(app.page.url()).pathname).toBe('/');

    // a neutralised link goes nowhere at all
    await app.page.getByRole('link', { name: '普通 javascript: 链接' }).click();
    await app.settle();
    expect(await openedUrls(app)).toEqual(['https://norvelvpn.example/help']);
  });

  test('a mail link goes to the system, not to an error', async ({ open, signIn, panel }) => {
    await panel.control('POST', '/seed', {
      notices: [{ id: 60, title: '联系我们', content: '<p><a href="mailto:support@norvelvpn.test?subject=help">写信给客服</a></p>' }],
    });
    const app = await openAt(open, await signIn(), '/profile/notices/60');
    await app.page.getByRole('link', { name: '写信给客服' }).click();
    await expect.poll(() => openedUrls(app)).toEqual(['mailto:support@norvelvpn.test?subject=help']);
    await app.settle();
    await expect(toast(app.page)).toHaveCount(0);
    expect(await app.route()).toBe('/profile/notices/60');
  });

  test('reading a notice lowers the badge at once, and the mark survives a restart', async ({ open, signIn, page }) => {
    const token = await signIn();
    const app = await openAt(open, token, '/profile/notices');
    const badge = page.getByTestId('nav-badge');
    await expect(badge).toHaveText('5');
    const row = page.getByTestId('notice-row').filter({ hasText: '春节假期客服安排' });
    await row.focus();
    await page.keyboard.press('Enter');
    await expect.poll(app.route).toBe('/profile/notices/1');
    await expect(page.getByText('发布于')).toBeVisible();
    await expect(badge).toHaveText('4');

    // A restart opens the plain start address; a reload would keep the route.
    const start = new URL(page.url());
    start.searchParams.delete('route');
    await page.goto(start.toString());
    await expect.poll(app.route).toBe('/home');
    await app.emit('navigate', { path: '/profile/notices' });
    await expect(page.getByTestId('notice-row')).toHaveCount(5);
    await expect(badge).toHaveText('4');
    await expect(row).toHaveClass(/row--read/);
  });
});

test('buy a plan, pay on the payment page and see the order paid', async ({ open, signIn, panel }) => {
  const app = await openAt(open, await signIn(), '/vip');
  const { page } = app;
  await expect(page.getByTestId('current-plan')).toContainText('PREMIUM');
  const basic = page.getByRole('article', { name: '基础套餐 · ¥15/ 月' });
  await basic.getByRole('button', { name: '选购' }).click();

  const drawer = page.getByRole('dialog', { name: '基础套餐' });
  await expect(drawer.getByRole('radio', { name: /6 个月/ })).toBeChecked();
  await expect(drawer.getByTestId('period-m3')).toContainText('¥43');
  await expect(drawer.getByTestId('period-m3')).toContainText('-¥2');
  await drawer.getByRole('button', { name: '立即购买' }).click();

  await expect.poll(app.route).toMatch(/^\/profile\/orders\/\d+$/);
  const tradeNo = (await app.route())!.split('/').pop()!;
  await expect(page.getByTestId('trade-no')).toHaveText(tradeNo);
  await expect(page.getByTestId('order-status')).toHaveText('待支付');
  await expect(page.getByTestId('order-amount')).toHaveText('¥81.00');
  await expect(page.getByText('6 个月', { exact: true })).toBeVisible();

  // the methods are a keyboard-usable radio group
  const alipay = page.getByRole('radio', { name: /支付宝/ });
  const wechat = page.getByRole('radio', { name: /微信支付/ });
  await expect(alipay).toBeChecked();
  await wechat.focus();
  await page.keyboard.press('Space');
  await expect(wechat).toBeChecked();
  await alipay.focus();
  await page.keyboard.press('Enter');
  await expect(alipay).toBeChecked();

  await page.getByRole('button', { name: '立即支付' }).click();
  await expect(toast(page)).toContainText('已打开浏览器，支付完成后请回到 App');
  const [opened] = await openedUrls(app);
  const payPage = new URL(opened!);
  expect(payPage.pathname).toBe(`/pay/${tradeNo}`);

  // the user pays in the system browser
  const paid = await fetch(`${panel.url}${payPage.pathname}`);
  expect(await paid.text()).toContain('支付成功');

  await expect(toast(page)).toContainText('支付成功', { timeout: 10_000 });
  await expect(page.getByTestId('order-status')).toHaveText('已完成');
  await expect(page.getByText('支付方式')).toBeVisible();
  await expect(page.getByRole('button', { name: '立即支付' })).toHaveCount(0);
});

test('cancel a pending order from the order list', async ({ open, signIn, panel }) => {
  const token = await signIn();
  const saved = await panel.api('POST', '/user/order/save', { token, body: { plan_id: 2, period: 'm1' } });
  const tradeNo = saved.json.data as string;
  const app = await openAt(open, token, '/profile/orders');
  const { page } = app;
  await expect(page.getByTestId('order-row')).toHaveCount(5);
  await page.getByRole('navigation', { name: '订单状态筛选' }).getByRole('button', { name: '待支付' }).click();
  const row = page.getByTestId('order-row');
  await expect(row).toHaveCount(1);
  await expect(row).toContainText(`#${tradeNo}`);
  await row.focus();
  await page.keyboard.press('Enter');
  await expect.poll(app.route).toBe(`/profile/orders/${tradeNo}`);

  await page.getByRole('button', { name: '取消订单' }).click();
  await expect(toast(page)).toContainText('订单已取消');
  await expect(page.getByTestId('order-status')).toHaveText('已取消');
  await expect(page.getByRole('button', { name: '取消订单' })).toHaveCount(0);
  const check = await panel.api('GET', `/user/order/check?trade_no=${tradeNo}`, { token });
  expect(check.json.data).toBe(2);
});

test('create a ticket, reply to it and close it', async ({ open, signIn, panel }) => {
  const token = await signIn();
  const app = await openAt(open, token, '/profile/tickets');
  const { page } = app;
  await expect(page.getByTestId('ticket-row')).toHaveCount(3);
  await page.getByTestId('ticket-new').click();
  await expect.poll(app.route).toBe('/profile/tickets/new');

  await page.getByTestId('ticket-subject').fill('  香港节点测速异常  ');
  await page.getByRole('radio', { name: '紧急' }).check();
  await page.getByTestId('ticket-content').fill('测速一直显示超时。');
  await page.getByRole('button', { name: '提交' }).click();
  await expect(toast(page)).toContainText('工单已创建');
  await expect.poll(app.route).toMatch(/^\/profile\/tickets\/\d+$/);
  const id = Number((await app.route())!.split('/').pop());
  await expect(page.getByRole('heading', { name: '香港节点测速异常' })).toBeVisible();
  const messages = page.getByTestId('ticket-messages');
  await expect(messages).toContainText('测速一直显示超时。');

  const reply = page.getByTestId('ticket-reply');
  await reply.fill('补充：只有晚上出现。');
  await reply.press('Control+Enter');
  await expect(messages).toContainText('补充：只有晚上出现。');
  await expect(reply).toHaveValue('');

  await page.getByRole('button', { name: '关闭工单' }).click();
  const confirm = page.getByRole('alertdialog', { name: '关闭该工单？' });
  await expect(confirm).toContainText('关闭后将无法继续回复。如有新问题请新建工单。');
  await confirm.getByRole('button', { name: '关闭工单' }).click();
  await expect(toast(page)).toContainText('工单已关闭');
  await expect(reply).toBeDisabled();
  await expect(reply).toHaveAttribute('placeholder', '工单已关闭，如需继续请新建工单');
  await expect(page.getByRole('button', { name: '关闭工单' })).toHaveCount(0);

  const stored = await panel.api('GET', `/user/ticket/fetch?id=${id}`, { token });
  expect(stored.json.data).toMatchObject({ subject: '香港节点测速异常', level: 3, status: 1 });
  expect(stored.json.data.message.map((m: { message: string }) => m.message)).toEqual([
    '测速一直显示超时。',
    '补充：只有晚上出现。',
  ]);
});

test.describe('devices', () => {
  const sessionsLeft = async (panel: { control(m: string, p: string): Promise<unknown> }) =>
    ((await panel.control('GET', `/sessions?email=${DEMO}`)) as Array<{ id: number }>).map((s) => s.id).sort((a, b) => a - b);

  test('one row per device; removing a row ends every session merged into it', async ({ open, signIn, panel }) => {
    const app = await openAt(open, await signIn(), '/profile/devices');
    const { page } = app;
    await expect(page.getByTestId('devices-online')).toHaveText('当前在线 6 台');
    await expect(page.getByTestId('device-current')).toHaveCount(1);
    const pixel = page.getByTestId('device-row').filter({ hasText: 'Pixel 8' });
    await expect(pixel).toHaveCount(1);
    await expect(page.getByTestId('device-row').filter({ hasText: '未知设备' })).toHaveCount(1);

    await pixel.getByRole('button', { name: '下线' }).click();
    const confirm = page.getByRole('alertdialog', { name: '下线该设备？' });
    await expect(confirm).toContainText('确定下线 Pixel 8 吗？该设备需要重新登录。');
    await confirm.getByRole('button', { name: '下线' }).click();
    await expect(toast(page)).toContainText('设备已下线');
    await expect(pixel).toHaveCount(0);
    const left = await sessionsLeft(panel);
    expect(left).not.toContain(1);
    expect(left).not.toContain(2);
  });

  test('remove all other devices', async ({ open, signIn, panel }) => {
    const app = await openAt(open, await signIn(), '/profile/devices');
    const { page } = app;
    await expect(page.getByTestId('device-row')).toHaveCount(6);
    await page.getByTestId('devices-remove-all').click();
    const confirm = page.getByRole('alertdialog', { name: '全部下线？' });
    await confirm.getByRole('button', { name: '确认全部下线' }).click();
    await expect(toast(page)).toContainText('已下线 5 台设备');
    await expect(page.getByTestId('device-row')).toHaveCount(1);
    await expect(page.getByTestId('device-current')).toHaveText('本机');
    await expect(page.getByTestId('devices-remove-all')).toBeDisabled();
    expect(await sessionsLeft(panel)).toHaveLength(1);
  });
});

test('profile: the account card, the redeem dialog and the withdrawal request', async ({ open, signIn }) => {
  const app = await openAt(open, await signIn(), '/profile/index');
  const { page } = app;
  await expect(page.getByTestId('account-card')).toContainText(DEMO);
  await expect(page.getByTestId('account-tier')).toHaveText('PREMIUM');

  await page.getByTestId('entry-redeem').click();
  const dialog = page.getByRole('dialog', { name: '兑换码' });
  const submit = dialog.getByRole('button', { name: '立即兑换' });
  await expect(submit).toBeDisabled();
  await dialog.getByRole('textbox').fill('NOSUCHCODE2026');
  await submit.click();
  await expect(dialog.getByTestId('redeem-error')).toHaveText('兑换码不存在');
  await dialog.getByRole('textbox').fill('NORVEL2026GIFT');
  await expect(dialog.getByTestId('redeem-error')).toHaveText('');
  for (let i = 0; i < 5; i += 1) {
    await page.keyboard.press('Tab');
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
  }
  await submit.click();
  await expect(toast(page)).toContainText('兑换成功');
  await expect(dialog).toHaveCount(0);

  await page.getByTestId('entry-invite').click();
  await expect.poll(app.route).toBe('/profile/invite');
  await expect(page.getByTestId('invite-code')).toHaveText('NV8K2QZP');
  await expect(page.getByTestId('invite-available')).toHaveText('¥68.00');
  await page.getByTestId('invite-withdraw').click();
  await expect.poll(app.route).toBe('/profile/tickets/new?prefill=withdraw');
  await expect(page.getByTestId('ticket-subject')).toHaveValue('佣金提现申请');
  await expect(page.getByTestId('ticket-content')).toHaveValue(
    '我希望提现 X 元（请填写）。\n收款方式：支付宝 / 微信（请填写）\n收款账号：（请填写）\n备注：',
  );
});

test('an account without commission or code: a code is made and withdrawal stays closed', async ({ open, signIn }) => {
  const app = await openAt(open, await signIn('free@norvelvpn.test'), '/profile/invite');
  await expect(app.page.getByTestId('invite-code')).toHaveText(/^[A-Z0-9]{8}$/);
  const withdraw = app.page.getByTestId('invite-withdraw');
  await expect(withdraw).toBeDisabled();
  await expect(withdraw).toHaveText('申请提现（最低 ¥50）');
  await expect(app.page.getByText('暂无邀请记录')).toBeVisible();
});

test('copying the invite code works where the webview refuses the page clipboard', async ({ open, signIn, page }) => {
  await page.addInitScript(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
  });
  const app = await openAt(open, await signIn(), '/profile/invite');
  await expect(page.getByTestId('invite-code')).toHaveText('NV8K2QZP');
  await page.getByRole('button', { name: '复制', exact: true }).click();
  await expect(toast(page)).toContainText('邀请码已复制');
  expect(await page.evaluate(() => window.__NORVEL_FAKE__?.state.clipboard)).toBe('NV8K2QZP');
  expect(await app.route()).toBe('/profile/invite');
});
