import type { Page } from '@playwright/test';
import { expect, test } from './support/fixtures';
import type { Panel } from './support/servers';

// Whole flows through the built page; a loaded machine needs more than the default.
test.describe.configure({ timeout: 60_000 });

const DEMO = 'demo@norvelvpn.test';
const PASSWORD = 'Demo123456';
const SKIP_EMAIL = 'newcomer@skip.norvelvpn.test';

const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });
const codeButton = (page: Page) => page.getByTestId('code-button');

async function codeFor(panel: Panel, email: string): Promise<string> {
  const entry = (await panel.control('GET', `/email-codes?email=${encodeURIComponent(email)}`)) as { code: string };
  return entry.code;
}

function commandArgs(calls: Array<{ command: string; args: Record<string, unknown> }>, command: string) {
  return calls.filter((c) => c.command === command).map((c) => c.args);
}

test.describe('sign-in', () => {
  test('with a password lands on /home with the session saved and the address remembered', async ({ open }) => {
    const app = await open();
    await expect.poll(app.route).toBe('/auth/login');
    await field(app.page, '邮箱').fill(`  ${DEMO} `);
    await field(app.page, '密码').fill(PASSWORD);
    await app.page.getByRole('button', { name: '立即登录' }).click();

    await expect.poll(app.route).toBe('/home');
    await expect(app.page.getByTestId('connection-state')).toHaveText('未连接');
    const calls = await app.calls();
    expect(commandArgs(calls, 'auth_save_token')).toEqual([
      { token: expect.stringMatching(/^Bearer /), subscribeUrl: expect.stringContaining('/client/subscribe?token=') },
    ]);
    expect(commandArgs(calls, 'window_show_main')).toEqual([{ path: '/home' }]);
    await expect.poll(async () => (await app.calls()).map((c) => c.command)).toContain('subscription_refresh');
    expect(await app.page.evaluate(() => localStorage.getItem('norvel.auth.last_email'))).toBe(DEMO);
  });

  test('with an e-mail code lands on /home', async ({ open, panel }) => {
    const app = await open();
    await expect.poll(app.route).toBe('/auth/login');
    await app.page.getByRole('button', { name: '用验证码登录' }).click();
    await field(app.page, '邮箱').fill(DEMO);
    await codeButton(app.page).click();
    await expect(codeButton(app.page)).toHaveText(/^\d+s 后重发$/);
    await expect(codeButton(app.page)).toBeDisabled();
    await field(app.page, '验证码').fill(await codeFor(panel, DEMO));
    await app.page.getByRole('button', { name: '立即登录' }).click();
    await expect.poll(app.route).toBe('/home');
  });

  test('checks fields on leaving them and clears a text when typing', async ({ open }) => {
    const app = await open();
    await field(app.page, '邮箱').fill('user@example.c');
    await field(app.page, '密码').fill('short');
    await field(app.page, '密码').blur();
    await expect(app.page.getByText('邮箱格式不正确')).toBeVisible();
    await expect(app.page.getByText('密码长度需 8-32 位')).toBeVisible();
    await field(app.page, '密码').press('a');
    await expect(app.page.getByText('密码长度需 8-32 位')).toHaveCount(0);
    await app.page.getByRole('button', { name: '立即登录' }).click();
    expect((await app.calls()).map((c) => c.command)).not.toContain('auth_save_token');
  });

  test('a time-out of the service shows the network text', async ({ page, open, panel }) => {
    await page.clock.install();
    await panel.control('POST', '/faults', { route: '/passport/auth/login', timeout: true });
    const app = await open();
    await field(page, '邮箱').fill(DEMO);
    await field(page, '密码').fill(PASSWORD);
    const sent = page.waitForRequest((r) => r.url().endsWith('/passport/auth/login'));
    await page.getByRole('button', { name: '立即登录' }).click();
    await sent;
    await expect(page.getByRole('button', { name: '请稍候…' })).toBeDisabled();
    await page.clock.runFor(5_000);
    await expect(page.getByTestId('form-banner')).toHaveText('无法连接服务器，请检查网络后重试');
    expect(await app.route()).toBe('/auth/login');
  });
});

test('the code countdown is shared between the sign-in and reset tabs', async ({ page, open }) => {
  await page.clock.install();
  const app = await open();
  await expect.poll(app.route).toBe('/auth/login');
  await page.getByRole('button', { name: '用验证码登录' }).click();
  await field(page, '邮箱').fill(DEMO);
  await codeButton(page).click();
  await expect(codeButton(page)).toHaveText(/^\d+s 后重发$/);
  await page.clock.pauseAt(Date.now() + 200);
  const shown = (await codeButton(page).textContent())?.trim() ?? '';
  const seconds = Number.parseInt(shown, 10);

  await page.getByRole('button', { name: '忘记密码？' }).click();
  await expect(page.getByRole('tab', { name: '找回密码', selected: true })).toBeVisible();
  await expect(codeButton(page)).toHaveText(shown);
  await expect(codeButton(page)).toBeDisabled();
  await page.clock.runFor(1_000);
  await expect(codeButton(page)).toHaveText(`${seconds - 1}s 后重发`);
  expect(await app.route()).toBe('/auth/login');
});

test('a reset with the mailed code lets the new password sign in', async ({ open, panel }) => {
  const app = await open({ fragment: '#/auth/forget' });
  await expect(app.page.getByRole('tab', { name: '找回密码', selected: true })).toBeVisible();
  await field(app.page, '邮箱').fill(DEMO);
  await codeButton(app.page).click();
  await expect(codeButton(app.page)).toHaveText(/后重发$/);
  await field(app.page, '验证码').fill(await codeFor(panel, DEMO));
  await field(app.page, '新密码').fill('Another123');
  await app.page.getByRole('button', { name: '重置密码' }).click();
  await expect(app.page.getByRole('tab', { name: '登录', selected: true })).toBeVisible();
  await expect(app.page.getByRole('status')).toContainText('密码已重置，请用新密码登录');
  await expect(panel.login(DEMO, 'Another123')).resolves.toHaveProperty('auth_data');
});

test.describe('registration', () => {
  test('with skipping allowed the button reads "可注册" and the request skips the code', async ({ open }) => {
    const app = await open();
    // The start's own navigation must be over, or it can overtake the event.
    await expect.poll(app.route).toBe('/auth/login');
    await app.emit('navigate', { path: '/auth/register' });
    await expect(app.page.getByRole('tab', { name: '注册', selected: true })).toBeVisible();
    await field(app.page, '邮箱').fill(SKIP_EMAIL);
    await codeButton(app.page).click();
    await expect(codeButton(app.page)).toHaveText('可注册');

    // Another address forgets the permission; asking again for this one restores it.
    await field(app.page, '邮箱').fill(`x${SKIP_EMAIL}`);
    await expect(codeButton(app.page)).toHaveText('获取验证码');
    await field(app.page, '邮箱').fill(SKIP_EMAIL);
    await codeButton(app.page).click();
    await expect(codeButton(app.page)).toHaveText('可注册');

    await field(app.page, '密码').fill(PASSWORD);
    const request = app.page.waitForRequest((r) => r.url().endsWith('/passport/auth/register'));
    await app.page.getByRole('button', { name: '立即注册' }).click();
    expect((await request).postDataJSON()).toEqual({ email: SKIP_EMAIL, password: PASSWORD, email_verify_skip: true });
    await expect.poll(app.route).toBe('/home');
  });

  test('a 422 with a message shows that message in the banner', async ({ open, panel }) => {
    await panel.control('POST', '/config', { is_invite_force: 1 });
    const app = await open({ fragment: '#/auth/register' });
    await field(app.page, '邮箱').fill(SKIP_EMAIL);
    await codeButton(app.page).click();
    await expect(codeButton(app.page)).toHaveText('可注册');
    await field(app.page, '密码').fill(PASSWORD);
    await app.page.getByRole('button', { name: '立即注册' }).click();
    await expect(app.page.getByTestId('form-banner')).toHaveText('必须使用邀请码才可以注册');
    expect(await app.route()).toBe('/auth/register');
  });
});

test('changing the password signs out and the new password works', async ({ open, signIn, panel }) => {
  const app = await open({ token: await signIn() });
  await expect.poll(app.route).toBe('/home');
  await app.emit('navigate', { path: '/profile/settings/change-password' });
  await expect(app.page.getByRole('heading', { name: '修改密码' })).toBeVisible();

  await field(app.page, '当前密码').fill('Wrong12345');
  await field(app.page, '新密码').fill('NewPass123');
  await field(app.page, '确认新密码').fill('NewPass12');
  await field(app.page, '确认新密码').blur();
  await expect(app.page.getByText('两次输入的新密码不一致')).toBeVisible();
  await field(app.page, '确认新密码').fill('NewPass123');
  await app.page.getByRole('button', { name: '保存新密码' }).click();
  await expect(app.page.getByTestId('form-banner')).toHaveText('旧密码有误');

  await field(app.page, '当前密码').fill(PASSWORD);
  await expect(app.page.getByTestId('form-banner')).toHaveCount(0);
  await app.clearCalls();
  await app.page.getByRole('button', { name: '保存新密码' }).click();
  await expect(app.page.getByRole('status')).toContainText('密码已修改，请使用新密码重新登录');
  await expect.poll(async () => (await app.calls()).map((c) => c.command)).toEqual(['auth_clear_token', 'window_show_login']);
  await expect(field(app.page, '当前密码')).toHaveValue('');
  await expect(panel.login(DEMO, 'NewPass123')).resolves.toHaveProperty('auth_data');
});
