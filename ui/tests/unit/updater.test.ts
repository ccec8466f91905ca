import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { serviceRequest } from '@/api/service';
import type { UpdateInfo } from '@/bridge/types';
import UpdateDialog from '@/components/UpdateDialog.vue';
import { i18n } from '@/i18n';
import { progressPercent, reportPlatform, updateReport, useUpdater } from '@/stores/updater';
import { useToastStore } from '@/stores/toast';
import { deferred, installNative } from './native';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);

const offer = (code: number, extra: Partial<UpdateInfo> = {}): UpdateInfo => ({
  forceUpdate: false,
  latestVersionName: `${Math.floor(code / 10000)}.${Math.floor(code / 100) % 100}.${code % 100}`,
  latestVersionCode: code,
  fileSize: 1024,
  changelog: ['修复若干问题'],
  downloadSiteUrl: 'https://norvelvpn.example/download',
  ...extra,
});

let answer: () => unknown = () => null;
const native = installNative({
  system_check_for_update: () => answer(),
  system_install_update: () => null,
  system_open_download_site: () => null,
  system_open_url: () => null,
});
const handlers = { ...native.handlers };
const sent = (command: string) => native.commands().filter((c) => c === command);

beforeEach(() => {
  setActivePinia(createPinia());
  native.handlers = { ...handlers };
  native.invoke.mockClear();
  request.mockReset();
  request.mockResolvedValue({ status: 'success' });
  answer = () => null;
});

describe('update checks', () => {
  it.each([
    { case: 'put off, automatic', putOff: true, manual: false, forced: false, opens: false },
    { case: 'put off, manual', putOff: true, manual: true, forced: false, opens: true },
    { case: 'put off, forced, automatic', putOff: true, manual: false, forced: true, opens: true },
    { case: 'not put off, automatic', putOff: false, manual: false, forced: false, opens: true },
  ])('$case → opens: $opens', async ({ putOff, manual, forced, opens }) => {
    const updater = useUpdater();
    answer = () => offer(10100, { forceUpdate: forced });
    if (putOff) {
      await updater.check(true);
      updater.dismiss();
      expect(updater.open).toBe(false);
    }
    const found = await updater.check(manual);
    expect(found?.latestVersionCode).toBe(10100);
    expect(updater.open).toBe(opens);
  });

  it('two checks started together make one native call and both get the answer', async () => {
    const updater = useUpdater();
    const gate = deferred<UpdateInfo | null>();
    answer = () => gate.promise;
    const first = updater.check(false);
    const second = updater.check(false);
    gate.resolve(offer(10100));
    expect(await Promise.all([first, second])).toEqual([offer(10100), offer(10100)]);
    expect(sent('system_check_for_update')).toHaveLength(1);
    expect(updater.checking).toBe(false);
  });

  it('a manual check during the automatic one waits for its answer, not "nothing new" at once', async () => {
    const updater = useUpdater();
    const gate = deferred<UpdateInfo | null>();
    answer = () => gate.promise;
    const automatic = updater.check(false);
    let manualResult: UpdateInfo | null | undefined;
    const manual = updater.check(true).then((r) => (manualResult = r));
    await flushPromises();
    expect(manualResult).toBeUndefined();
    gate.resolve(offer(10100));
    await Promise.all([automatic, manual]);
    expect(manualResult?.latestVersionCode).toBe(10100);
    expect(sent('system_check_for_update')).toHaveLength(1);
  });

  it('a failure is thrown to a manual caller only; a joined automatic one gets null', async () => {
    const updater = useUpdater();
    const gate = deferred<UpdateInfo | null>();
    answer = () => gate.promise;
    const automatic = updater.check(false);
    const manual = updater.check(true);
    gate.reject({ kind: 'Network', message: 'getVersion → 502' });
    await expect(manual).rejects.toMatchObject({ kind: 'Network' });
    await expect(automatic).resolves.toBeNull();
    expect(updater.open).toBe(false);
  });

  it('the automatic check runs once per page, however often the main layout mounts', async () => {
    vi.useFakeTimers();
    try {
      const updater = useUpdater();
      updater.scheduleAutomaticCheck();
      updater.cancelAutomaticCheck(); // the layout went away before the delay
      updater.scheduleAutomaticCheck();
      await vi.advanceTimersByTimeAsync(4999);
      expect(sent('system_check_for_update')).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      updater.scheduleAutomaticCheck();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(sent('system_check_for_update')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('progress percentage', () => {
  it.each([
    [0, 0, 0],
    [50, 0, 0],
    [50, -1, 0],
    [1, 3, 33],
    [2, 3, 67],
    [100, 100, 100],
    [150, 100, 100],
  ])('%i of %i → %i %%', (downloaded, total, percent) => {
    expect(progressPercent({ downloaded, total })).toBe(percent);
  });
});

describe('update reports', () => {
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15';
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0.5005.177';
  it.each([
    [windows, 'windows', 'windows'],
    [mac, 'macos', 'macos'],
    [linux, 'linux', 'linux'],
    [linux, 'unknown', null], // a plain Linux browser is not this program
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'linux', null],
  ])('%s in shell %s → %s', (agent, shell, word) => {
    expect(reportPlatform(agent, shell)).toBe(word);
  });

  it('this program on Linux posts the report with the Linux word; a failed post is swallowed', async () => {
    const bridge = window.__NORVEL__!;
    bridge.platform = 'linux';
    request.mockRejectedValue(new Error('offline'));
    try {
      updateReport('check_failed', 'boom');
      await flushPromises();
      expect(request).toHaveBeenCalledWith('/client/app/update/report', {
        method: 'POST',
        body: { event: 'check_failed', platform: 'linux', versionName: '1.0.0', versionCode: 10000, errorCode: 'boom' },
      });
    } finally {
      bridge.platform = 'macos';
    }
  });
});

describe('installing', () => {
  it.each([
    { case: 'site opened', site: 'https://norvelvpn.example/download', siteFails: null, openUrl: 0 },
    {
      case: 'site command fails otherwise → browser',
      site: 'https://norvelvpn.example/download',
      siteFails: { kind: 'Internal', message: 'shell.open: boom' },
      openUrl: 1,
    },
    {
      case: 'plain http refused → no browser fallback',
      site: 'http://norvelvpn.example/download',
      siteFails: { kind: 'Permission', message: 'download site must be https' },
      openUrl: 0,
    },
  ])('a failed install opens the download site: $case', async ({ site, siteFails, openUrl }) => {
    const updater = useUpdater();
    const toast = useToastStore();
    answer = () => offer(10100, { downloadSiteUrl: site });
    native.handlers.system_install_update = () => {
      throw { kind: 'Network', message: 'all update sources failed' };
    };
    if (siteFails) {
      native.handlers.system_open_download_site = () => {
        throw siteFails;
      };
    }
    await updater.check(true);
    await updater.installNow();
    expect(sent('system_open_download_site')).toEqual(['system_open_download_site']);
    expect(sent('system_open_url')).toHaveLength(openUrl);
    const refused = siteFails?.kind === 'Permission';
    expect(toast.current?.text).toBe(refused ? '无法打开浏览器，请稍后重试' : '下载失败，已为你打开下载站点');
  });
});

describe('pressing "立即更新" while the download runs', () => {
  it('starts no second install, reports no failure and keeps the button disabled until the answer', async () => {
    const pinia = createPinia();
    setActivePinia(pinia);
    const updater = useUpdater();
    const toast = useToastStore();
    const download = deferred<null>();
    answer = () => offer(10100);
    native.handlers.system_install_update = () => download.promise;
    await updater.check(true);
    const view = mount(UpdateDialog, { global: { plugins: [pinia, i18n] }, attachTo: document.body });
    const button = view.get('[data-testid="update-now"]');

    await button.trigger('click');
    await flushPromises();
    expect(button.attributes('disabled')).toBeDefined();
    await updater.installNow();
    await flushPromises();
    expect(sent('system_install_update')).toHaveLength(1);
    expect(sent('system_open_download_site')).toEqual([]);
    expect(toast.current?.text).toBe('正在下载新版本，请勿关闭应用…');

    download.resolve(null);
    await flushPromises();
    expect(button.attributes('disabled')).toBeUndefined();
    view.unmount();
  });

  it('an automatic check ending meanwhile leaves the dialog and its progress as they are', async () => {
    const updater = useUpdater();
    const download = deferred<null>();
    answer = () => offer(10100);
    native.handlers.system_install_update = () => download.promise;
    await updater.check(true);
    const installing = updater.installNow();
    updater.setProgress({ sourceName: 'mirror-a', downloaded: 512, total: 2048 });

    answer = () => offer(10100);
    await updater.check(false);
    expect(updater.open).toBe(true);
    expect(updater.progress).toEqual({ sourceName: 'mirror-a', downloaded: 512, total: 2048 });

    download.resolve(null);
    await installing;
  });
});

describe('update dialog', () => {
  async function showDialog(forced: boolean) {
    const pinia = createPinia();
    setActivePinia(pinia);
    const updater = useUpdater();
    answer = () => offer(10100, { forceUpdate: forced });
    await updater.check(false);
    const view = mount(UpdateDialog, { global: { plugins: [pinia, i18n] }, attachTo: document.body });
    return { updater, view };
  }

  it.each([
    { forced: false, closesOnEscape: true, later: true, site: false },
    { forced: true, closesOnEscape: false, later: false, site: true },
  ])('forced $forced: Escape closes $closesOnEscape', async ({ forced, closesOnEscape, later, site }) => {
    const { updater, view } = await showDialog(forced);
    expect(view.find('[data-testid="update-later"]').exists()).toBe(later);
    expect(view.text().includes('打开下载站点')).toBe(site);
    expect(view.get('[data-testid="update-title"]').text()).toBe(forced ? '⚠️ 需要升级后继续使用' : '发现新版本 v1.1.0');
    await view.get('.modal-backdrop').trigger('keydown', { key: 'Escape' });
    await view.get('.modal-backdrop').trigger('click');
    expect(updater.open).toBe(!closesOnEscape);
    view.unmount();
  });

  it('shows progress from the events: source, percentage, bar and sizes', async () => {
    const { updater, view } = await showDialog(false);
    updater.setProgress({ sourceName: 'mirror-a', downloaded: 512, total: 2048 });
    await flushPromises();
    const progress = view.get('[data-testid="update-progress"]');
    expect(progress.text()).toContain('下载源: mirror-a');
    expect(view.get('[data-testid="update-percent"]').text()).toBe('25%');
    expect(progress.text()).toContain('512 B / 2.00 KB');
    expect(view.text()).toContain('版本: v1.1.0 · 大小: 1.00 KB');
    view.unmount();
  });
});
