import { afterEach, describe, expect, it, vi } from 'vitest';

// The program's build has no fake bridge: without the native one, commands fail
// and the page says what is wrong instead of pretending to connect.
describe('without the native bridge', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
    vi.resetModules();
    document.body.replaceChildren();
    delete window.__NORVEL__;
    delete window.__NORVEL_FAKE__;
  });

  it('the production build refuses every command and shows an error', async () => {
    vi.stubEnv('MODE', 'production');
    vi.resetModules();
    const { invoke, FAKE_BRIDGE_ALLOWED, NO_BRIDGE } = await import('@/bridge');
    expect(FAKE_BRIDGE_ALLOWED).toBe(false);
    await expect(invoke('connection_start')).rejects.toThrow(NO_BRIDGE);
    expect(window.__NORVEL_FAKE__).toBeUndefined();

    const root = document.createElement('div');
    root.append(document.createElement('span'));
    document.body.append(root);
    const { showNoBridge } = await import('@/lib/noBridge');
    showNoBridge(root);
    expect(root.querySelector('[role="alert"]')?.textContent).toBe('界面未能连接到 NorvelVPN 程序，请退出后重新打开');
    expect(root.children).toHaveLength(1);
  });

  it('tests and the browser preview get the fake', async () => {
    vi.stubEnv('MODE', 'preview');
    vi.resetModules();
    const { invoke } = await import('@/bridge');
    await expect(invoke('auth_get_token')).resolves.toBe(false);
    expect(window.__NORVEL_FAKE__).toBeDefined();
  });
});
