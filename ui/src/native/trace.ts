/**
 * Test runs only. When the desktop was started with TRELK_TRACE_FILE, the shell
 * sets `window.__tk_config.trace` and accepts "shell:trace": each window reports
 * what a test needs to follow (the boost state, what the overlay received) as
 * JSON lines in that file, so no test has to read pixels. In normal runs the flag
 * is absent and nothing here runs.
 */
export function traceEnabled(): boolean {
  const c = (globalThis as { __tk_config?: { trace?: unknown } }).__tk_config;
  return c?.trace === true;
}

import { signal } from '@preact/signals';

/** What the page wrote to its log for a reader (test runs only), newest last, and how many in all. */
export const traceLines = signal<{ count: number; last: string[] }>({ count: 0, last: [] });
export const TRACE_LINES_KEPT = 20;

/** Keeps a log line for the trace; outside test runs nothing is kept. */
export function traceLine(line: string): void {
  if (!traceEnabled()) return;
  const { count, last } = traceLines.peek();
  traceLines.value = { count: count + 1, last: [...last, line].slice(-TRACE_LINES_KEPT) };
}

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/** Sends one report; a refused or failed one changes nothing in the page. */
export function traceReport(invoke: Invoke, record: Record<string, unknown>): void {
  void invoke('shell:trace', { at: Date.now(), ...record }).catch(() => {});
}
