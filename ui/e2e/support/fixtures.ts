import { test as base, expect, type Page } from '@playwright/test';
import type { FakeCall, FakeConfig } from '../../src/bridge/fake';
import { startPageServer, startPanel, type Panel } from './servers';

export interface OpenOptions extends Omit<FakeConfig, 'serviceBases'> {
  fragment?: string;
}

export interface AppPage {
  page: Page;
  /** the in-memory route the page shows */
  route(): Promise<string | null>;
  /** commands sent so far, less the update check the page makes on its own timer */
  calls(): Promise<FakeCall[]>;
  clearCalls(): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  /** resolves once every event emitted so far has been delivered and handled */
  settle(): Promise<void>;
  /** the fake native side's own state, changed the way the native side would */
  setToken(token: string | null): Promise<void>;
}

interface Fixtures {
  panel: Panel;
  open(options?: OpenOptions): Promise<AppPage>;
  signIn(email?: string): Promise<string>;
}

export const test = base.extend<Fixtures, { stack: { panel: Panel; pageUrl: string } }>({
  stack: [
    // Playwright reads a fixture's dependencies from this pattern; this one has none.
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const panel = await startPanel();
      const pages = await startPageServer(panel.url);
      await use({ panel, pageUrl: pages.url });
      await pages.close();
      await panel.close();
    },
    { scope: 'worker' },
  ],

  panel: async ({ stack }, use) => {
    await stack.panel.control('POST', '/reset');
    await use(stack.panel);
  },

  signIn: async ({ panel }, use) => {
    await use(async (email = 'demo@norvelvpn.test') => (await panel.login(email)).auth_data);
  },

  open: async ({ page, stack }, use) => {
    // The page's policy must hold for everything it does: a violation fails the test.
    const violations: string[] = [];
    page.on('console', (message) => {
      if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) violations.push(message.text());
    });
    page.on('pageerror', (error) => violations.push(String(error)));

    await use(async ({ fragment = '', ...config } = {}) => {
      const fake: FakeConfig = { ...config, serviceBases: [stack.pageUrl] };
      await page.addInitScript((c) => {
        window.__NORVEL_FAKE_CONFIG__ = c;
      }, fake);
      await page.goto(`${stack.pageUrl}/${fragment}`);
      await expect(page.locator('#boot')).toHaveCount(0);
      return {
        page,
        route: () => page.locator('.cm-app').getAttribute('data-route'),
        calls: () =>
          page.evaluate(() =>
            (window.__NORVEL_FAKE__?.calls ?? []).filter((c) => c.command !== 'system_check_for_update'),
          ),
        clearCalls: () => page.evaluate(() => void window.__NORVEL_FAKE__?.calls.splice(0)),
        emit: (event, payload = null) =>
          page.evaluate(([e, p]) => window.__NORVEL_FAKE__?.emit(e as string, p), [event, payload] as const),
        // The fake delivers events on zero-delay timers, in order; one more
        // zero-delay turn therefore comes after all of them.
        settle: () => page.evaluate(() => new Promise<void>((resolve) => setTimeout(resolve, 0))),
        setToken: (token) =>
          page.evaluate((t) => {
            if (window.__NORVEL_FAKE__) window.__NORVEL_FAKE__.state.token = t;
          }, token),
      };
    });
    expect(violations).toEqual([]);
  },
});

export { expect };
