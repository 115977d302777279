import { afterEach, describe, expect, it, vi } from 'vitest';
import { copyText } from '../../src/components/copy';

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('copying the room code', () => {
  it('falls back to a selected field and execCommand when the clipboard refuses', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: () => Promise.reject(new Error('NotAllowedError')) } });
    const copied: string[] = [];
    document.execCommand = vi.fn((cmd: string) => {
      copied.push(`${cmd}:${document.querySelector('textarea')?.value}`);
      return true;
    });
    expect(await copyText('ABC234')).toBe(true);
    expect(copied).toEqual(['copy:ABC234']);
    expect(document.querySelector('textarea')).toBeNull();
  });

  it('uses the clipboard when it works', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    document.execCommand = vi.fn(() => true);
    expect(await copyText('XYZ789')).toBe(true);
    expect(writeText).toHaveBeenCalledWith('XYZ789');
    expect(document.execCommand).not.toHaveBeenCalled();
  });
});
