import { expect, test } from './support/fixtures';

const commandNames = (calls: Array<{ command: string }>) => calls.map((c) => c.command);

test.describe('start and routing', () => {
  test('a page started at #/onboarding shows onboarding in the plain layout', async ({ open }) => {
    const app = await open({ fragment: '#/onboarding' });
    expect(await app.route()).toBe('/onboarding');
    // The tray's 设置 and a sign-in move only the main window's page.
    await app.emit('navigate', { path: '/profile/settings' });
    await app.emit('navigate', { path: '/home' });
    await app.settle();
    expect(await app.route()).toBe('/onboarding');
    await expect(app.page.getByRole('heading', { name: '欢迎使用NorvelVPN' })).toBeVisible();
    await expect(app.page.getByRole('navigation', { name: '主导航' })).toHaveCount(0);
  });

  test('signed out: the start lands on /auth/login without a query; /nodes carries redirect', async ({ open }) => {
    const app = await open();
    await expect.poll(app.route).toBe('/auth/login');
    await expect(app.page.getByRole('tab', { name: '登录', selected: true })).toBeVisible();

    await app.emit('navigate', { path: '/nodes' });
    await expect.poll(app.route).toBe('/auth/login?redirect=/nodes');
  });

  test('signed in: the start lands on /home and navigate events move the page', async ({ open, signIn }) => {
    const app = await open({ token: await signIn() });
    await expect.poll(app.route).toBe('/home');
    await expect(app.page.getByRole('navigation', { name: '主导航' })).toBeVisible();

    await app.emit('navigate', { path: '/profile/settings' });
    await expect.poll(app.route).toBe('/profile/settings');
    await expect(app.page.getByRole('heading', { name: '应用设置' })).toBeVisible();
  });

  test('a navigate event without a usable path changes nothing', async ({ open, signIn }) => {
    const app = await open({ token: await signIn() });
    await expect.poll(app.route).toBe('/home');
    for (const payload of [{ path: 'nodes' }, { path: '' }, { path: 42 }, {}, null]) {
      await app.emit('navigate', payload);
      await app.settle();
      expect(await app.route()).toBe('/home');
    }
  });

  test('the sidebar is usable from the keyboard and a kept-alive page survives a visit elsewhere', async ({
    open,
    signIn,
  }) => {
    const app = await open({ token: await signIn() });
    await expect.poll(app.route).toBe('/home');
    const nodes = app.page.getByTestId('nav-nodes');
    await nodes.focus();
    await app.page.keyboard.press('Enter');
    await expect.poll(app.route).toBe('/nodes');
    await expect(nodes).toHaveAttribute('aria-current', 'page');

    const home = app.page.getByTestId('nav-home');
    await home.focus();
    await app.page.keyboard.press('Space');
    await expect.poll(app.route).toBe('/home');
    await expect(app.page.getByTestId('connection-state')).toHaveText('未连接');
  });
});

test('token-invalidated signs the page out with one toast and only asks for the login window', async ({
  open,
  signIn,
}) => {
  const app = await open({ token: await signIn(), connection: { state: 'Connected', currentNode: 'hk', currentDelayMs: 30 } });
  await expect(app.page.getByTestId('connection-state')).toHaveText('已连接');
  await expect(app.page.getByTestId('nav-nodes')).toBeEnabled();

  await app.setToken(null); // the native side removed the token before telling the pages
  await app.clearCalls();
  await app.emit('token-invalidated', { reason: 'user_logout' });

  await expect(app.page.getByTestId('connection-state')).toHaveText('未登录');
  await expect(app.page.getByTestId('toast')).toHaveCount(1);
  await expect(app.page.getByRole('alert')).toContainText('登录已过期，请重新登录');
  await expect(app.page.getByTestId('nav-nodes')).toBeDisabled();
  expect(commandNames(await app.calls())).toEqual(['window_show_login']);
});

test('a 401 of the current session signs out once, with one toast and one login window', async ({
  open,
  signIn,
  panel,
}) => {
  const token = await signIn();
  await panel.control('POST', '/expire-token', { token });
  const app = await open({ token });
  await expect(app.page.getByRole('alert')).toContainText('登录已过期，请重新登录');
  await expect(app.page.getByTestId('nav-nodes')).toBeDisabled();
  const count = async (name: string) => commandNames(await app.calls()).filter((n) => n === name).length;
  await expect.poll(() => count('window_show_login')).toBe(1);
  await app.settle();
  expect(await count('auth_clear_token')).toBe(1);
  expect(await count('window_show_login')).toBe(1);
  await expect(app.page.getByTestId('toast')).toHaveCount(1);
});

test.describe('window mask', () => {
  const cases = [
    { role: 'main', fragment: '', stack: { loginOpen: true, onboardingOpen: false }, dimmed: true },
    { role: 'main', fragment: '', stack: { loginOpen: false, onboardingOpen: true }, dimmed: true },
    { role: 'main', fragment: '', stack: { loginOpen: false, onboardingOpen: false }, dimmed: false },
    { role: 'login', fragment: '#/auth/login', stack: { loginOpen: true, onboardingOpen: false }, dimmed: false },
    { role: 'login', fragment: '#/auth/login', stack: { loginOpen: false, onboardingOpen: true }, dimmed: true },
    { role: 'onboarding', fragment: '#/onboarding', stack: { loginOpen: true, onboardingOpen: true }, dimmed: false },
  ];
  for (const { role, fragment, stack, dimmed } of cases) {
    test(`${role} role with ${JSON.stringify(stack)} is ${dimmed ? 'dimmed' : 'clear'}`, async ({ open, signIn }) => {
      const app = await open({ fragment, token: await signIn(), windowStack: stack });
      await expect(app.page.getByTestId('window-mask')).toHaveCount(dimmed ? 1 : 0);
    });
  }

  test('follows window-stack-changed', async ({ open, signIn }) => {
    const app = await open({ token: await signIn() });
    await expect.poll(app.route).toBe('/home');
    await expect(app.page.getByTestId('window-mask')).toHaveCount(0);
    await app.emit('window-stack-changed', { loginOpen: false, onboardingOpen: true });
    await expect(app.page.getByTestId('window-mask')).toHaveCount(1);
    await app.emit('window-stack-changed', { loginOpen: false, onboardingOpen: false });
    await expect(app.page.getByTestId('window-mask')).toHaveCount(0);
  });
});

test('the profile badge adds unread notices and open tickets and caps at 99+', async ({ open, signIn, panel }) => {
  const token = await signIn();
  // The demo account has 5 notices and 2 open tickets: 93 more notices and one ticket make 98 + 3.
  await panel.control('POST', '/config', { notice_page_size: 200 });
  await panel.control('POST', '/seed', {
    notices: Array.from({ length: 93 }, (_, i) => ({ title: `通知 ${i}`, content: '<p>x</p>' })),
  });
  const saved = await panel.api('POST', '/user/ticket/save', {
    token,
    body: { subject: 'help', level: 1, message: 'please' },
  });
  expect(saved.status).toBe(200);

  const app = await open({ token });
  await expect.poll(app.route).toBe('/home');
  await expect(app.page.getByTestId('nav-badge')).toHaveCount(0);

  await app.emit('navigate', { path: '/profile/notices' });
  await expect(app.page.getByText('通知 92')).toBeVisible();
  await expect(app.page.getByTestId('nav-badge')).toHaveText('98');
  await app.emit('navigate', { path: '/profile/tickets' });
  await expect(app.page.getByTestId('nav-badge')).toHaveText('99+');
});

test.describe('support button', () => {
  test('"@" and four letters give no link and a disabled button', async ({ open, signIn, panel }) => {
    await panel.control('POST', '/config', { telegram_discuss_link: null, telegram_customer_service: '@abcd' });
    const app = await open({ token: await signIn() });
    const support = app.page.getByTestId('support');
    await expect(support).toContainText('暂无群组链接');
    await expect(support).toBeDisabled();
    await expect(support).toHaveAttribute('title', '@abcd');
  });

  test('"@" and five letters open the Telegram link', async ({ open, signIn, panel }) => {
    await panel.control('POST', '/config', { telegram_discuss_link: null, telegram_customer_service: '@abcde' });
    const app = await open({ token: await signIn() });
    const support = app.page.getByTestId('support');
    await expect(support).toContainText('点击进入群组');
    await expect(support).toHaveAttribute('title', 'Telegram 客服 - https://t.me/abcde');
    await support.click();
    await expect
      .poll(async () => (await app.calls()).filter((c) => c.command === 'system_open_url'))
      .toEqual([{ command: 'system_open_url', args: { url: 'https://t.me/abcde' } }]);
  });

  for (const link of ['file:///etc/passwd', 'mailto:support@norvelvpn.test']) {
    test(`openUrl refuses ${link.split(':')[0]}: without calling the native side`, async ({ open, signIn, panel }) => {
      await panel.control('POST', '/config', { telegram_discuss_link: link });
      const app = await open({ token: await signIn() });
      const support = app.page.getByTestId('support');
      await expect(support).toBeEnabled();
      await support.click();
      const alert = app.page.getByRole('alert');
      await expect(alert).toContainText('无法打开浏览器，请稍后重试');
      await expect(alert).toContainText('system.openUrl: only http(s) URLs are allowed');
      expect(commandNames(await app.calls())).not.toContain('system_open_url');
    });
  }
});

test.describe('close and quit prompts', () => {
  test('the close prompt opens ticked every time, keeps focus inside and returns it', async ({ open, signIn }) => {
    const app = await open({ token: await signIn() });
    await expect.poll(app.route).toBe('/home');
    const home = app.page.getByTestId('nav-home');
    await home.focus();

    await app.emit('close-prompt');
    const dialog = app.page.getByRole('dialog', { name: '关闭主窗口' });
    const remember = dialog.getByRole('checkbox', { name: '记住我的选择，下次不再询问' });
    await expect(remember).toBeChecked();
    await remember.uncheck();
    for (let i = 0; i < 6; i += 1) {
      await app.page.keyboard.press('Tab');
      expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    }
    await app.page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(home).toBeFocused();

    await app.emit('close-prompt');
    await expect(remember).toBeChecked();
    await app.clearCalls();
    await dialog.getByRole('button', { name: '最小化到托盘' }).click();
    await expect(dialog).toHaveCount(0);
    await expect
      .poll(app.calls)
      .toEqual([{ command: 'window_apply_close_choice', args: { behavior: 'minimize_to_tray', remember: true } }]);
  });

  test('a failed close choice shows the error and leaves the prompt closed', async ({ open, signIn }) => {
    const app = await open({ token: await signIn(), fail: { window_apply_close_choice: null } });
    await app.emit('close-prompt');
    const dialog = app.page.getByRole('dialog', { name: '关闭主窗口' });
    await dialog.getByRole('checkbox').uncheck();
    await dialog.getByRole('button', { name: '退出应用' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(app.page.getByRole('alert')).toContainText('操作失败，请稍后重试');
    expect((await app.calls()).find((c) => c.command === 'window_apply_close_choice')?.args).toEqual({
      behavior: 'quit_app',
      remember: false,
    });
  });

  test('Escape and cancel are ignored while quitting', async ({ open, signIn }) => {
    const app = await open({ token: await signIn(), hang: ['app_quit_clean'] });
    await app.emit('quit-prompt');
    const dialog = app.page.getByRole('alertdialog', { name: '退出NorvelVPN' });
    await dialog.getByRole('button', { name: '退出' }).click();
    await expect(dialog.getByRole('button', { name: '取消' })).toBeDisabled();
    await app.page.keyboard.press('Escape');
    await app.page.mouse.click(5, 300);
    await expect(dialog).toBeVisible();
    expect(commandNames(await app.calls()).filter((n) => n === 'app_quit_clean')).toHaveLength(1);
  });

  test('a failed quit closes the prompt and shows the error', async ({ open, signIn }) => {
    const app = await open({
      token: await signIn(),
      fail: { app_quit_clean: { kind: 'Internal', message: 'engine did not stop' } },
    });
    await app.emit('quit-prompt');
    const dialog = app.page.getByRole('alertdialog', { name: '退出NorvelVPN' });
    await dialog.getByRole('button', { name: '退出' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(app.page.getByRole('alert')).toContainText('engine did not stop');
  });

  test('only the main window page answers close and quit prompts', async ({ open, signIn }) => {
    const app = await open({ fragment: '#/onboarding', token: await signIn() });
    await app.emit('close-prompt');
    await app.emit('quit-prompt');
    await app.settle();
    await expect(app.page.getByRole('dialog')).toHaveCount(0);
    await expect(app.page.getByRole('alertdialog')).toHaveCount(0);
  });
});
