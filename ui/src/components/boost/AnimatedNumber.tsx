import { useEffect, useRef, useState } from 'preact/hooks';
import { fmtNum } from '../../format';

export const ANIMATE_MS = 600;

/** A number that glides to each new value over 600 ms; "—" for none. */
export function AnimatedNumber({ value, decimals = 0 }: { value: number | null; decimals?: number }) {
  const [shown, setShown] = useState(value);
  const from = useRef(value);
  useEffect(() => {
    if (value === null || from.current === null) {
      from.current = value;
      setShown(value);
      return;
    }
    const start = from.current;
    const t0 = performance.now();
    let frame = 0;
    const step = (now: number) => {
      const k = Math.min(1, (now - t0) / ANIMATE_MS);
      const v = start + (value - start) * (1 - (1 - k) ** 3);
      from.current = v;
      setShown(v);
      if (k < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value]);
  const p = 10 ** decimals;
  return <span class="num">{shown === null ? '—' : fmtNum(Math.round(shown * p) / p)}</span>;
}
