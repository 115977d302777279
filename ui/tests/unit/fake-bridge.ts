import { Emitter, setBridge, type Bridge } from '../../src/native/bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Reply = (args: Record<string, unknown>) => unknown;

/** A scripted shell that records every command it is asked to run. */
export function fakeBridge(replies: Record<string, Reply> = {}) {
  const calls: Call[] = [];
  const events = new Emitter();
  const bridge: Bridge = {
    kind: 'native',
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      const r = replies[cmd];
      return (r ? await r(args) : null) as T;
    },
    listen: (event, cb) => events.on(event, cb),
  };
  setBridge(bridge);
  return {
    calls,
    emit: (event: string, payload: unknown) => events.emit(event, payload),
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    replies,
  };
}
