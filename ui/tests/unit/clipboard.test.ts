import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyText } from '@/lib/clipboard';
import { installNative } from './native';

const native = installNative({ system_copy_text: () => null });
const refused = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));

describe('copying', () => {
  afterEach(() => native.invoke.mockClear());

  it('uses the page clipboard when it works', async () => {
    const write = vi.spyOn(navigator.clipboard, 'writeText').mockResolvedValue();
    await copyText('NV8K2QZP');
    expect(write).toHaveBeenCalledWith('NV8K2QZP');
    expect(native.commands()).toEqual([]);
  });

  it('hands the text to the native side when the webview refuses the page clipboard', async () => {
    vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(refused);
    await copyText('NV8K2QZP');
    expect(native.invoke).toHaveBeenCalledWith('system_copy_text', { text: 'NV8K2QZP' });
  });

  it('fails only when both refuse', async () => {
    vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(refused);
    native.handlers.system_copy_text = () => {
      throw { kind: 'Internal', message: 'no clipboard' };
    };
    await expect(copyText('x')).rejects.toMatchObject({ kind: 'Internal' });
  });
});
