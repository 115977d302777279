import { describe, expect, it, vi } from 'vitest';
import type { OverlayData } from '../../src/store/bridge-rules';

describe('overlay page', () => {
  it('shows and traces, in order, the events that arrive while the pill is still loading', async () => {
    document.body.innerHTML = '<div id="overlay"></div>';
    (globalThis as { __tk_config?: unknown }).__tk_config = { trace: true };
    const traced: unknown[] = [];
    window.webkit = {
      messageHandlers: {
        tk: {
          postMessage: async ({ cmd, args }) => {
            if (cmd === 'shell:trace') traced.push(args.overlay);
            return { ok: null };
          },
        },
      },
    };
    await import('../../src/overlay');
    const pill = (node: string): OverlayData => ({ phase: 'boosted', ping: 30, direct: 60, node, opacity: 80, corner: 1 });

    window.__tk_emit!('tk://overlay', pill('FRA-1'));
    window.__tk_emit!('tk://overlay', pill('AMS-1'));
    expect(document.querySelector('.pill')).toBeNull();

    await vi.waitFor(() => expect(document.querySelector('.overlay-root.right .pill-label')?.textContent).toMatch(/^AMS-1/));
    window.__tk_emit!('tk://overlay', pill('STO-1'));
    await vi.waitFor(() => expect(traced).toHaveLength(3));
    expect(traced.map((d) => (d as OverlayData).node)).toEqual(['FRA-1', 'AMS-1', 'STO-1']);
  });
});
