import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia, type Pinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, KeepAlive, ref } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';
import { serviceRequest } from '@/api/service';
import type { AppSettings, ConnectionSnapshot, ConnectionState } from '@/bridge/types';
import { i18n } from '@/i18n';
import { defaultSettings } from '@/stores/settings';
import { useConnectionStore } from '@/stores/connection';
import { useToastStore } from '@/stores/toast';
import AdvancedView from '@/views/AdvancedView.vue';
import LogsView from '@/views/advanced/LogsView.vue';
import OnboardingView from '@/views/OnboardingView.vue';
import SettingsView from '@/views/SettingsView.vue';
import { deferred, installNative } from './native';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));

const snapshot = (state: ConnectionState): ConnectionSnapshot => ({ state, currentNode: null, currentDelayMs: null });
let stored: AppSettings;
let startAnswer: () => unknown = () => snapshot('Connected');
const native = installNative({
  settings_get: () => ({ ...stored }),
  settings_update: (a) => (stored = { ...(a.settings as AppSettings) }),
  settings_set_autostart: () => null,
  settings_set_mode: () => null,
  system_check_helper: () => 'not_installed',
  window_close_onboarding: () => null,
  core_status: () => ({ running: true, version: 'v1.18.1' }),
  connection_state: () => snapshot('Disconnected'),
  connection_stop: () => snapshot('Disconnected'),
  connection_start: () => startAnswer(),
  logs_start: () => null,
  logs_stop: () => null,
});
const handlers = { ...native.handlers };

let pinia: Pinia;
function plugins() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] });
  return { global: { plugins: [pinia, i18n, router] } };
}

beforeEach(() => {
  pinia = createPinia();
  setActivePinia(pinia);
  native.handlers = { ...handlers };
  native.invoke.mockClear();
  vi.mocked(serviceRequest).mockRejectedValue(new Error('offline'));
  stored = { ...defaultSettings, onboardingCompleted: false };
  startAnswer = () => snapshot('Connected');
});

const engineCommands = () => native.commands().filter((c) => c === 'connection_stop' || c === 'connection_start');

describe('engine restart', () => {
  it.each([
    { from: 'Disconnected', started: 'Connected', sent: ['connection_start'], toast: '内核已重启' },
    { from: 'Connected', started: 'Connected', sent: ['connection_stop', 'connection_start'], toast: '内核已重启' },
    { from: 'Connecting', started: 'Connected', sent: ['connection_stop', 'connection_start'], toast: '内核已重启' },
    // After a crash the dead engine is cleared out before a new one starts.
    { from: 'CoreCrashed', started: 'Connected', sent: ['connection_stop', 'connection_start'], toast: '内核已重启' },
    { from: 'CoreCrashed', started: 'CoreCrashed', sent: ['connection_stop', 'connection_start'], toast: '内核重启失败，请稍后重试' },
    { from: 'ConnectFailed', started: 'ConnectFailed', sent: ['connection_stop', 'connection_start'], toast: '内核重启失败，请稍后重试' },
  ] as const)('from $from, start ends $started → $toast', async ({ from, started, sent, toast }) => {
    const view = mount(AdvancedView, plugins());
    await flushPromises();
    useConnectionStore().apply(snapshot(from));
    startAnswer = () => snapshot(started);
    native.invoke.mockClear();
    await view.get('[data-testid="core-restart"]').trigger('click');
    await flushPromises();
    expect(engineCommands()).toEqual(sent);
    expect(useToastStore().current?.text).toBe(toast);
  });

  it('a refused start shows the error and a second press while running is ignored', async () => {
    const gate = deferred<unknown>();
    startAnswer = () => gate.promise;
    const view = mount(AdvancedView, plugins());
    await flushPromises();
    native.invoke.mockClear();
    await view.get('[data-testid="core-restart"]').trigger('click');
    await view.get('[data-testid="core-restart"]').trigger('click');
    expect(view.get('[data-testid="core-restart"]').text()).toBe('重启中…');
    gate.reject({ kind: 'NotLoggedIn', message: 'not logged in' });
    await flushPromises();
    expect(engineCommands()).toEqual(['connection_start']);
    expect(useToastStore().current?.text).toBe('not logged in');
  });
});

describe('logs page', () => {
  const Other = defineComponent({ render: () => h('p', 'elsewhere') });
  const Host = defineComponent({
    setup() {
      const shown = ref(true);
      return { shown };
    },
    render() {
      return h(KeepAlive, null, [this.shown ? h(LogsView, { key: 'logs' }) : h(Other, { key: 'other' })]);
    },
  });
  const logLine = (payload: string) => ({ ts: Date.now(), kind: 'info', payload });
  const count = (view: ReturnType<typeof mount>) => view.get('[data-testid="logs-count"]').text();

  it('runs the stream only while shown and keeps the lines it already has', async () => {
    const view = mount(Host, plugins());
    await flushPromises();
    expect(native.commands().filter((c) => c.startsWith('logs_'))).toEqual(['logs_start']);
    native.emit('mihomo-log', logLine('first'));
    await flushPromises();
    expect(count(view)).toBe('1/500 条');

    (view.vm as unknown as { shown: boolean }).shown = false;
    await flushPromises();
    expect(native.commands().filter((c) => c.startsWith('logs_'))).toEqual(['logs_start', 'logs_stop']);
    native.emit('mihomo-log', logLine('unseen'));

    (view.vm as unknown as { shown: boolean }).shown = true;
    await flushPromises();
    expect(native.commands().filter((c) => c.startsWith('logs_'))).toEqual(['logs_start', 'logs_stop', 'logs_start']);
    expect(count(view)).toBe('1/500 条');
    expect(view.text()).toContain('first');
    expect(view.text()).not.toContain('unseen');
    view.unmount();
    await flushPromises();
    expect(native.commands().filter((c) => c.startsWith('logs_')).at(-1)).toBe('logs_stop');
  });

  it('pausing drops lines; a level change empties the list and restarts the stream at that level', async () => {
    const view = mount(LogsView, plugins());
    await flushPromises();
    native.emit('mihomo-log', logLine('kept'));
    await view.get('[data-testid="logs-pause"]').trigger('click');
    native.emit('mihomo-log', logLine('while paused'));
    await flushPromises();
    expect(count(view)).toBe('1/500 条');
    native.invoke.mockClear();
    await view.get('[data-testid="logs-level"]').setValue('debug');
    await flushPromises();
    expect(count(view)).toBe('0/500 条');
    expect(native.invoke.mock.calls.map(([c, a]) => [c, a])).toEqual([
      ['logs_stop', {}],
      ['logs_start', { level: 'debug' }],
    ]);
    view.unmount();
  });

  it.each([
    ['during the level change', 'logs_stop'],
    ['while the new stream is starting', 'logs_start'],
  ])('leaving %s leaves no stream running', async (_case, slow) => {
    const view = mount(Host, plugins());
    await flushPromises();
    // The native side's stream: on after a start completes, off after a stop completes.
    let running = true;
    const gate = deferred<void>();
    const original = { logs_start: native.handlers.logs_start!, logs_stop: native.handlers.logs_stop! };
    native.handlers.logs_start = async () => {
      if (slow === 'logs_start') await gate.promise;
      running = true;
      return null;
    };
    native.handlers.logs_stop = async () => {
      if (slow === 'logs_stop') await gate.promise;
      running = false;
      return null;
    };
    const select = view.get('[data-testid="logs-level"]');
    (select.element as HTMLSelectElement).value = 'debug';
    await select.trigger('change');
    if (slow === 'logs_start') await flushPromises();
    (view.vm as unknown as { shown: boolean }).shown = false;
    await flushPromises();
    gate.resolve();
    await flushPromises();
    Object.assign(native.handlers, original);
    expect(running).toBe(false);
    view.unmount();
  });
});

describe('onboarding', () => {
  async function atStepThree() {
    const view = mount(OnboardingView, plugins());
    await flushPromises();
    await view.get('[data-testid="onboarding-step-1"] button').trigger('click');
    await view.get('[data-testid="onboarding-skip"]').trigger('click');
    return view;
  }

  it('finishes once at a time and closes the window after the save', async () => {
    const gate = deferred<void>();
    const update = handlers.settings_update!;
    native.handlers.settings_update = async (a) => {
      await gate.promise;
      return update(a);
    };
    const view = await atStepThree();
    native.invoke.mockClear();
    const finish = view.get('[data-testid="onboarding-finish"]');
    await finish.trigger('click');
    await finish.trigger('click');
    expect(finish.text()).toBe('正在保存…');
    gate.resolve();
    await flushPromises();
    expect(native.commands().filter((c) => c === 'settings_update')).toHaveLength(1);
    expect(native.commands().at(-1)).toBe('window_close_onboarding');
    expect(stored.onboardingCompleted).toBe(true);
  });

  it('a failed save keeps the window open for another try; a failed autostart goes on', async () => {
    native.handlers.settings_update = () => {
      throw { kind: 'Io', message: 'disk full' };
    };
    native.handlers.settings_set_autostart = () => {
      throw { kind: 'Internal', message: 'HOME not set' };
    };
    const view = await atStepThree();
    await view.get('[data-testid="onboarding-autostart"] [role="radio"]:last-child').trigger('click');
    await view.get('[data-testid="onboarding-finish"]').trigger('click');
    await flushPromises();
    expect(native.commands()).toContain('settings_set_autostart');
    expect(native.commands()).not.toContain('window_close_onboarding');
    expect(useToastStore().current?.text).toBe('首次设置保存失败，请重启 App 重试');
    expect(view.get('[data-testid="onboarding-finish"]').attributes('disabled')).toBeUndefined();
  });
});

describe('sign-out from the settings page', () => {
  it.each([
    { case: 'login window opens', stopFails: false, showLoginFails: false, route: '/profile/settings' },
    { case: 'stop fails, login window opens', stopFails: true, showLoginFails: false, route: '/profile/settings' },
    { case: 'login window cannot open', stopFails: false, showLoginFails: true, route: '/auth/login' },
  ])('$case → ends on $route', async ({ stopFails, showLoginFails, route }) => {
    native.handlers.auth_clear_token = () => null;
    native.handlers.connection_stop = () => {
      if (stopFails) throw { kind: 'Internal', message: 'stop failed' };
      return snapshot('Disconnected');
    };
    native.handlers.window_show_login = () => {
      if (showLoginFails) throw { kind: 'Internal', message: 'no window' };
      return null;
    };
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] });
    await router.push('/profile/settings');
    const view = mount(SettingsView, { global: { plugins: [pinia, i18n, router] }, attachTo: document.body });
    await flushPromises();
    await view.get('[data-testid="setting-logout"]').trigger('click');
    await flushPromises();
    const confirm = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '退出登录');
    confirm!.click();
    await flushPromises();
    expect(native.commands().filter((c) => ['connection_stop', 'auth_clear_token', 'window_show_login'].includes(c))).toEqual([
      'connection_stop',
      'auth_clear_token',
      'window_show_login',
    ]);
    expect(router.currentRoute.value.fullPath).toBe(route);
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    view.unmount();
  });
});
