import { defineStore } from 'pinia';
import { ref } from 'vue';
import { settingsApi } from '@/bridge/commands';
import type { AppSettings, ProxyMode } from '@/bridge/types';

export const defaultSettings: Readonly<AppSettings> = {
  mode: 'system_proxy',
  autoStart: true,
  autoConnectOnStart: true,
  closeBehavior: 'minimize_to_tray',
  autoReconnectOnNetworkChange: true,
  autoReconnectOnWake: true,
  updateCheckFrequency: 'on_each_start',
  notifyOnConnect: true,
  notifyOnPlanExpiring: true,
  notifyOnAppUpdate: true,
  logLevel: 'info',
  onboardingCompleted: false,
  closeBehaviorChosen: false,
};

/**
 * The settings record as this page last saw it. Other windows and the tray
 * change settings too, so a change is merged over a fresh read taken just
 * before it is sent, and changes go out one at a time.
 */
export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<AppSettings>({ ...defaultSettings });
  let initialising: Promise<void> | null = null;
  let queue: Promise<unknown> = Promise.resolve();

  function oneAtATime<T>(change: () => Promise<T>): Promise<T> {
    const run = queue.then(change, change);
    queue = run.catch(() => undefined);
    return run;
  }

  function init(): Promise<void> {
    initialising ??= settingsApi.get().then((record) => {
      settings.value = record;
    });
    return initialising;
  }

  function update(partial: Partial<AppSettings>): Promise<AppSettings> {
    return oneAtATime(async () => {
      const fresh = await settingsApi.get();
      const stored = await settingsApi.update({ ...fresh, ...partial });
      settings.value = stored;
      return stored;
    });
  }

  function setAutostart(enable: boolean): Promise<void> {
    return oneAtATime(async () => {
      await settingsApi.setAutostart(enable);
      settings.value = { ...settings.value, autoStart: enable };
    });
  }

  function setMode(mode: ProxyMode): Promise<void> {
    return oneAtATime(async () => {
      await settingsApi.setMode(mode);
      settings.value = { ...settings.value, mode };
    });
  }

  return { settings, init, update, setAutostart, setMode };
});
