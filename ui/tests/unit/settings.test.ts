import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppSettings } from '@/bridge/types';
import { defaultSettings, useSettingsStore } from '@/stores/settings';
import { deferred, installNative } from './native';

// What the native side holds; other windows and the tray change it too.
let stored: AppSettings;
const native = installNative({
  settings_get: () => ({ ...stored }),
  settings_update: (args) => {
    stored = { ...(args.settings as AppSettings) };
    return { ...stored };
  },
  settings_set_autostart: (args) => {
    stored.autoStart = args.enable as boolean;
  },
  settings_set_mode: (args) => {
    stored.mode = args.mode as AppSettings['mode'];
  },
});
const handlers = { ...native.handlers };

beforeEach(() => {
  setActivePinia(createPinia());
  native.handlers = { ...handlers };
  native.invoke.mockClear();
  stored = { ...defaultSettings, onboardingCompleted: true, closeBehaviorChosen: true, mode: 'tun' };
});

describe('settings store', () => {
  it('merges a change over a fresh read, so changes made elsewhere are not written back stale', async () => {
    const settings = useSettingsStore();
    await settings.init();
    stored.onboardingCompleted = false; // changed by another window after this page read
    stored.mode = 'system_proxy'; // changed by the tray
    await settings.update({ notifyOnConnect: false });
    expect(stored).toMatchObject({ onboardingCompleted: false, mode: 'system_proxy', notifyOnConnect: false });
    expect(settings.settings).toEqual(stored);
  });

  it('never writes when no read succeeds', async () => {
    native.handlers.settings_get = () => {
      throw { kind: 'Io', message: 'read failed' };
    };
    const settings = useSettingsStore();
    await expect(settings.init()).rejects.toMatchObject({ kind: 'Io' });
    await expect(settings.update({ autoStart: false })).rejects.toMatchObject({ kind: 'Io' });
    expect(native.commands()).not.toContain('settings_update');
    expect(settings.settings).toEqual(defaultSettings);
  });

  it('sends one change at a time, each over the result of the one before', async () => {
    const settings = useSettingsStore();
    await settings.init();
    const gate = deferred<void>();
    const update = handlers.settings_update!;
    native.handlers.settings_update = async (args) => {
      await gate.promise;
      return update(args);
    };
    const first = settings.update({ notifyOnConnect: false });
    const second = settings.update({ notifyOnAppUpdate: false });
    const updatesSent = () => native.commands().filter((c) => c === 'settings_update').length;
    await vi.waitFor(() => expect(updatesSent()).toBe(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(updatesSent()).toBe(1);
    gate.resolve();
    await Promise.all([first, second]);
    expect(stored).toMatchObject({ notifyOnConnect: false, notifyOnAppUpdate: false });
    expect(native.commands()).toEqual([
      'settings_get', // init
      'settings_get',
      'settings_update',
      'settings_get',
      'settings_update',
    ]);
  });

  it('a failed change leaves the record as it was and lets the next one through', async () => {
    const settings = useSettingsStore();
    await settings.init();
    const before = { ...settings.settings };
    native.handlers.settings_update = () => {
      throw { kind: 'Io', message: 'disk full' };
    };
    await expect(settings.update({ logLevel: 'error' })).rejects.toMatchObject({ message: 'disk full' });
    expect(settings.settings).toEqual(before);
    native.handlers.settings_update = handlers.settings_update!;
    await settings.setMode('system_proxy');
    expect(settings.settings.mode).toBe('system_proxy');
  });

  it('reads once however often init is called', async () => {
    const settings = useSettingsStore();
    await Promise.all([settings.init(), settings.init()]);
    await settings.init();
    expect(native.commands()).toEqual(['settings_get']);
  });
});
