interface DemoProc {
  pid: number;
  name: string;
  display: string;
  desc: string;
  kind: string;
  downKbps: number;
  upKbps: number;
  cpu: number;
  memMb: number;
  diskKBps: number;
  system: boolean;
  locked: boolean;
}

const procs: DemoProc[] = [
  { pid: 4120, name: 'qbittorrent.exe', display: 'qBittorrent', desc: 'торрент-клиент', kind: 'torrent', downKbps: 18400, upKbps: 2100, cpu: 3.1, memMb: 212, diskKBps: 4200, system: false, locked: false },
  { pid: 5312, name: 'steam.exe', display: 'Steam', desc: 'лаунчер, загрузки', kind: 'launcher', downKbps: 7200, upKbps: 90, cpu: 1.4, memMb: 388, diskKBps: 9100, system: false, locked: false },
  { pid: 6020, name: 'chrome.exe', display: 'Google Chrome', desc: 'браузер', kind: 'browser', downKbps: 950, upKbps: 120, cpu: 6.8, memMb: 1840, diskKBps: 120, system: false, locked: false },
  { pid: 7008, name: 'discord.exe', display: 'Discord', desc: 'голос и трансляции', kind: 'stream', downKbps: 140, upKbps: 96, cpu: 2.2, memMb: 420, diskKBps: 20, system: false, locked: false },
  { pid: 7710, name: 'onedrive.exe', display: 'OneDrive', desc: 'синхронизация', kind: 'cloud', downKbps: 30, upKbps: 1600, cpu: 0.6, memMb: 96, diskKBps: 800, system: false, locked: false },
  { pid: 1180, name: 'svchost.exe', display: 'Службы Windows', desc: 'обновления Windows', kind: 'update', downKbps: 2600, upKbps: 40, cpu: 1.1, memMb: 150, diskKBps: 2400, system: true, locked: true },
  { pid: 9001, name: 'league of legends.exe', display: 'League of Legends', desc: 'игра', kind: 'other', downKbps: 180, upKbps: 60, cpu: 24.5, memMb: 2100, diskKBps: 60, system: false, locked: true },
];

// The native side joins the two halves the same way; the page splits them.
const titleOf = (p: DemoProc) => `${p.display} — ${p.desc}`;

const paused = new Set<number>();
const closed = new Set<number>();

function alive(): DemoProc[] {
  return procs.filter((p) => !closed.has(p.pid));
}

function wobble(v: number): number {
  return Math.max(0, Math.round(v * (0.8 + Math.random() * 0.4)));
}

/** A fixed set of demo programs that can be paused, resumed and closed. */
export const simSystem = {
  netProcesses() {
    return alive().map((p) => ({
      pid: p.pid,
      name: p.name,
      title: titleOf(p),
      kind: p.kind,
      downKbps: paused.has(p.pid) ? 0 : wobble(p.downKbps),
      upKbps: paused.has(p.pid) ? 0 : wobble(p.upKbps),
      paused: paused.has(p.pid),
      system: p.system,
      locked: p.locked,
    }));
  },

  resources() {
    const rows = alive().map((p) => ({
      key: p.name,
      name: p.name,
      title: titleOf(p),
      kind: p.kind,
      pids: [p.pid],
      cpu: paused.has(p.pid) ? 0 : Math.round(wobble(p.cpu * 10)) / 10,
      memMb: p.memMb,
      diskKBps: paused.has(p.pid) ? 0 : wobble(p.diskKBps),
      paused: paused.has(p.pid),
      system: p.system,
      locked: p.locked,
    }));
    rows.sort((a, b) => b.cpu - a.cpu);
    return {
      procs: rows,
      cpu: Math.min(100, Math.round(rows.reduce((s, r) => s + r.cpu, 0) * 10 + 80) / 10),
      memUsedMb: 9800 + rows.reduce((s, r) => s + r.memMb, 0),
      memTotalMb: 16304,
      diskKBps: rows.reduce((s, r) => s + r.diskKBps, 0),
    };
  },

  pause(pid: number): void {
    const p = procs.find((x) => x.pid === pid && !closed.has(pid));
    if (!p) throw 'Программа уже закрыта';
    if (p.kind === 'update') throw 'Обновления Windows ставятся на паузу в «Игровом режиме»';
    if (p.locked) throw 'Это игра — её не останавливаем';
    paused.add(pid);
  },

  resume(pid: number): void {
    if (!procs.some((x) => x.pid === pid && !closed.has(pid))) throw 'Программа уже закрыта';
    paused.delete(pid);
  },

  close(pid: number): void {
    const p = procs.find((x) => x.pid === pid && !closed.has(pid));
    if (!p) throw 'Программа уже закрыта';
    if (p.system) throw 'Это часть Windows — её не трогаем';
    if (p.locked) throw 'Это игра — её не останавливаем';
    closed.add(pid);
    paused.delete(pid);
  },

  pausedPids(): number[] {
    return [...paused];
  },

  reset(): void {
    paused.clear();
    closed.clear();
  },
};
