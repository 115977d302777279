import { options, render } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { NetRow, ResourcesCard } from '../../src/components/Resources';
import type { NetProc } from '../../src/native/types';
import { reuseRows } from '../../src/rules/optimize';
import { app, resetUserState } from '../../src/store/state';

const row = (pid: number, downKbps: number): NetProc => ({
  pid,
  name: `p${pid}.exe`,
  title: `P${pid} — программа`,
  kind: 'other',
  downKbps,
  upKbps: 10,
  paused: false,
  system: false,
  locked: false,
});

// Preact calls its (mangled) render hook before every component render.
type Hooked = typeof options & { __r?: (vnode: { type: unknown }) => void };
const hooked = options as Hooked;

afterEach(() => {
  resetUserState();
});

describe('process rows', () => {
  it('a refresh that changes one row renders only that row', async () => {
    const renders: number[] = [];
    const before = hooked.__r;
    hooked.__r = (vnode) => {
      before?.(vnode);
      if (vnode.type === NetRow) renders.push(1);
    };
    try {
      const root = document.createElement('div');
      document.body.append(root);
      app.sys.procs.value = Array.from({ length: 14 }, (_, i) => row(i + 1, 1000 + i));
      render(<ResourcesCard />, root);
      expect(renders).toHaveLength(14);
      expect(root.querySelectorAll('.proc-row')).toHaveLength(14);

      renders.length = 0;
      const next = app.sys.procs.value.map((r) => ({ ...r, downKbps: r.pid === 5 ? 9999 : r.downKbps }));
      app.sys.procs.value = reuseRows(app.sys.procs.value, next, (r) => r.pid);
      await new Promise((r) => setTimeout(r, 20));
      expect(renders).toHaveLength(1);
      expect(root.querySelector('[data-pid="5"] .proc-rates')?.textContent).toContain('10');

      renders.length = 0;
      app.sys.procs.value = reuseRows(app.sys.procs.value, next.map((r) => ({ ...r })), (r) => r.pid);
      await new Promise((r) => setTimeout(r, 20));
      expect(renders).toHaveLength(0);
      render(null, root);
    } finally {
      hooked.__r = before;
    }
  });
});
