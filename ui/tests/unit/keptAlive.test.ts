/// <reference types="node" />
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, KeepAlive, ref } from 'vue';
import type { ConnectionState } from '@/bridge/types';
import { useConnectedTime } from '@/composables/useConnectedTime';

describe('a kept-alive page that is hidden', () => {
  afterEach(() => vi.useRealTimers());

  it('stops the connected-time ticker and catches up when shown again', async () => {
    vi.useFakeTimers();
    const state = ref<ConnectionState>('Connected');
    const Timer = defineComponent({
      setup() {
        const shown = useConnectedTime(state);
        return () => h('span', shown.value);
      },
    });
    const Host = defineComponent({
      setup: () => ({ visible: ref(true) }),
      render() {
        return h(KeepAlive, null, [this.visible ? h(Timer, { key: 'timer' }) : h('p', { key: 'other' }, 'elsewhere')]);
      },
    });
    const view = mount(Host);
    const before = vi.getTimerCount();
    expect(before).toBeGreaterThan(0);

    (view.vm as unknown as { visible: boolean }).visible = false;
    await flushPromises();
    expect(vi.getTimerCount()).toBe(before - 1);

    vi.advanceTimersByTime(65_000);
    (view.vm as unknown as { visible: boolean }).visible = true;
    await flushPromises();
    expect(view.text()).toBe('01:05');
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(view.text()).toBe('01:06');
    view.unmount();
  });
});

// The program's webview is Chromium 102: no :has() in any style of the page.
it('no style of the page uses :has()', () => {
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((name: string) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? files(path) : [path];
    });
  const styles = files('src').filter((file) => /\.(css|vue)$/.test(file));
  expect(styles.length).toBeGreaterThan(20);
  expect(styles.filter((file) => readFileSync(file, 'utf8').includes(':has('))).toEqual([]);
});
