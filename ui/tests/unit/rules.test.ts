import { describe, expect, it } from 'vitest';
import { fmtMem } from '../../src/format';
import type { NetProc, NicState, PcFacts, WifiInfo } from '../../src/native/types';
import { drawRoomCode, isRoomCode, nicknameError, normalizeRoomCode } from '../../src/rules/account';
import { badge, isHeavyNet, netHogs, reuseRows, splitTitle, wifiAdvice, wifiBars } from '../../src/rules/optimize';
import { buildCheck, type CheckInput } from '../../src/rules/pccheck';

const WIFI: WifiInfo = { ssid: 'HomeNet', signal: 45, band: '2.4', channel: 6, rateMbps: 144, neighbors: 5, has5g: true, bestChannel: 11 };
const NIC: NicState = {
  adapter: 'Intel Wi-Fi',
  kind: 'wifi',
  options: [
    { keyword: '*EEE', name: 'EEE', saving: true },
    { keyword: 'PSM', name: 'PSM', saving: true },
  ],
  tuned: false,
};
const FACTS: PcFacts = {
  gpus: ['Intel UHD', 'RTX 3060'],
  gpuGames: [{ path: 'C:\\lol.exe', highPerf: true }],
  winGameMode: true,
  startupApps: 8,
  systemDriveFreePct: 40,
  memFreePct: 30,
  memTotalMb: 16384,
  highPerfPower: false,
};

/** The worked example: Wi-Fi 45 % on 2.4 GHz with 5 GHz nearby, adapter saving on 2 options, power item off. */
const EXAMPLE: CheckInput = {
  facts: FACTS,
  connection: 'wifi',
  wifi: WIFI,
  nic: NIC,
  gameMode: true,
  gameModeItems: ['updates', 'launchers', 'gamebar', 'priority', 'memory'],
  admin: true,
  os: 'windows',
};

const check = (over: Partial<CheckInput> = {}, facts: Partial<PcFacts> = {}) => buildCheck({ ...EXAMPLE, ...over, facts: { ...FACTS, ...facts } }, 0);
const item = (r: ReturnType<typeof check>, id: string) => r.items.find((i) => i.id === id);

describe('PC check', () => {
  it('scores the worked example 54, bad first, then the warnings in table order', () => {
    const r = check();
    expect(r.score).toBe(54);
    expect(r.items.filter((i) => i.level !== 'ok').map((i) => i.id)).toEqual(['wifi-signal', 'connection', 'wifi-band', 'nic', 'power']);
    expect(item(r, 'nic')?.title).toEqual({ s: 'Энергосбережение сетевой карты: {0}', p: [2] });
  });

  it('scores a cable with nothing to fix 100 and everything wrong 0, not below', () => {
    const tuned = { ...NIC, options: NIC.options.map((o) => ({ ...o, saving: false })) };
    expect(check({ connection: 'ethernet', wifi: null, nic: tuned, gameModeItems: ['power'] }).score).toBe(100);
    const worst = check(
      { wifi: { ...WIFI, signal: 10 }, admin: false, gameMode: false },
      { gpuGames: [{ path: 'a', highPerf: false }], memFreePct: 5, winGameMode: false, startupApps: 30, systemDriveFreePct: 3 },
    );
    expect(worst.score).toBe(0);
  });

  it.each([
    { facts: { systemDriveFreePct: 9.9 }, id: 'disk', level: 'bad', title: { s: 'Системный диск почти заполнен: {0}% свободно', p: [10] } },
    { facts: { systemDriveFreePct: 12 }, id: 'disk', level: 'warn', title: { s: 'Мало места на системном диске: {0}%', p: [12] } },
    { facts: { systemDriveFreePct: 40 }, id: 'disk', level: 'ok', title: { s: 'Места на диске хватает' } },
    { facts: { memFreePct: 19.9 }, id: 'memory', level: 'warn', title: { s: 'Мало свободной памяти: {0}%', p: [20] } },
    { facts: { startupApps: 11 }, id: 'startup', level: 'warn', title: { s: 'Много программ в автозагрузке: {0}', p: [11] } },
    { facts: { startupApps: 10 }, id: 'startup', level: 'ok', title: { s: 'Автозагрузка в норме: {0}', p: [10] } },
    { facts: { gpus: [] }, id: 'gpu', level: undefined, title: undefined },
    { facts: { gpus: ['One'], gpuGames: [{ path: 'x', highPerf: false }] }, id: 'gpu', level: 'ok', title: { s: 'Видеокарта' } },
    {
      facts: { gpuGames: [{ path: 'x', highPerf: false }, { path: 'y', highPerf: true }] },
      id: 'gpu',
      level: 'bad',
      title: { s: 'Игры могут запуститься на слабой видеокарте' },
    },
    { facts: { highPerfPower: true }, id: 'power', level: 'ok', title: { s: 'Питание на максимум' } },
  ])('$id with $facts', ({ facts, id, level, title }) => {
    const it = item(check({}, facts as Partial<PcFacts>), id);
    expect(it?.level).toBe(level);
    expect(it?.title).toEqual(title);
  });

  it('warns about the service only when the user is known not to be an administrator', () => {
    expect(item(check({ admin: false }), 'service')?.level).toBe('warn');
    expect(item(check({ admin: null }), 'service')).toBeUndefined();
  });

  it('counts the power item as fixed when game mode switches the plan', () => {
    expect(item(check({ gameModeItems: ['power'] }), 'power')?.text).toEqual({ s: 'Включается игровым режимом на время игры' });
    expect(item(check({ gameMode: false, gameModeItems: ['power'] }), 'power')?.level).toBe('warn');
  });

  it('leaves out on Linux what only Windows has', () => {
    const r = check({ os: 'linux' }, { winGameMode: false, startupApps: 20, gpuGames: [{ path: 'x', highPerf: false }] });
    expect(item(r, 'wingamemode')).toBeUndefined();
    expect(item(r, 'gpu')?.title).toEqual({ s: 'Видеокарта' });
    expect(item(r, 'startup')?.fix).toBeUndefined();
    expect(item(check({}, { startupApps: 20 }), 'startup')?.fix?.id).toBe('startup');
  });
});

const proc = (over: Partial<NetProc>): NetProc => ({
  pid: 1,
  name: 'x.exe',
  title: 'X — программа',
  kind: 'other',
  downKbps: 0,
  upKbps: 0,
  paused: false,
  system: false,
  locked: false,
  ...over,
});

describe('network rows', () => {
  it.each([
    { down: 5000, up: 0, paused: false, heavy: true },
    { down: 4999, up: 1499, paused: false, heavy: false },
    { down: 0, up: 1500, paused: false, heavy: true },
    { down: 90000, up: 9000, paused: true, heavy: false },
  ])('$down down / $up up, paused $paused → heavy $heavy', ({ down, up, paused, heavy }) => {
    expect(isHeavyNet(proc({ downKbps: down, upKbps: up, paused }))).toBe(heavy);
  });

  it('offers only unlocked heavy programs, highest combined rate first', () => {
    const rows = [
      proc({ pid: 1, downKbps: 6000 }),
      proc({ pid: 2, downKbps: 20000, locked: true }),
      proc({ pid: 3, downKbps: 5000, upKbps: 2000 }),
      proc({ pid: 4, downKbps: 100 }),
    ];
    expect(netHogs(rows).map((p) => p.pid)).toEqual([3, 1]);
  });

  it('splits titles and falls back to the category label', () => {
    expect(splitTitle('Steam — лаунчер, загрузки', 'launcher')).toEqual({ name: 'Steam', desc: 'лаунчер, загрузки' });
    expect(splitTitle('helper', 'torrent')).toEqual({ name: 'helper', desc: 'торрент' });
    expect(splitTitle('odd', 'nonsense').desc).toBe('программа');
    expect(badge('µTorrent (x64)')).toBe('µT');
    expect(badge('7-Zip')).toBe('7Z');
  });

  it('keeps unchanged rows as the same objects and the list when nothing moved', () => {
    const a = [proc({ pid: 1, downKbps: 5 }), proc({ pid: 2, downKbps: 7 })];
    const same = reuseRows(a, a.map((r) => ({ ...r })), (r) => r.pid);
    expect(same).toBe(a);
    const moved = reuseRows(a, [{ ...a[0] }, { ...a[1], downKbps: 8 }], (r) => r.pid);
    expect(moved).not.toBe(a);
    expect(moved[0]).toBe(a[0]);
    expect(moved[1]).not.toBe(a[1]);
  });
});

describe('units and Wi-Fi', () => {
  it.each([
    [1023, '1023МБ'],
    [1024, '1ГБ'],
    [16304, '15,9ГБ'],
  ])('%i MB reads %s', (mb, text) => {
    expect(fmtMem(mb, 'ru-RU').replace(/\s/g, '')).toBe(text);
  });

  it.each([
    [0, 1],
    [26, 2],
    [100, 4],
  ])('signal %i lights %i bars', (signal, bars) => {
    expect(wifiBars(signal)).toBe(bars);
  });

  it('advises by signal, band and crowded channel, or says all is well', () => {
    expect(wifiAdvice(WIFI).map((m) => m.s)).toEqual([
      'Слабый сигнал: подойдите ближе к роутеру или уберите преграды',
      'Роутер умеет 5 ГГц — подключитесь к ней: меньше помех и задержек',
      'На вашем канале {0} соседних сетей. Поставьте в настройках роутера канал {1}',
    ]);
    expect(wifiAdvice({ ...WIFI, has5g: false, signal: 80, neighbors: 3 }).map((m) => m.s)).toEqual([
      '2,4 ГГц — самый шумный диапазон. Если роутер умеет 5 ГГц, включите её',
    ]);
    expect(wifiAdvice({ ...WIFI, signal: 80, band: '5', channel: 11 }).map((m) => m.s)).toEqual(['С Wi-Fi всё хорошо']);
  });
});

describe('nickname and room code', () => {
  it.each([
    ['', 'Придумайте никнейм'],
    ['   ', 'Придумайте никнейм'],
    ['ab', 'Минимум 3 символа'],
    ['a'.repeat(17), 'Максимум 16 символов'],
    ['a b', 'Только латиница, цифры и _'],
    ['Ник', 'Только латиница, цифры и _'],
    ['Player_1', null],
    [' Player_1 ', null],
  ])('%j → %s', (nick, error) => {
    expect(nicknameError(nick)).toBe(error);
  });

  it.each([
    ['abc-234', 'ABC234', true],
    ['ABCDE1', 'ABCDE1', false],
    ['ab c2 3', 'ABC23', false],
    ['OOOOOO', 'OOOOOO', false],
  ])('%j reads %j, valid %s', (raw, code, valid) => {
    expect(normalizeRoomCode(raw)).toBe(code);
    expect(isRoomCode(normalizeRoomCode(raw))).toBe(valid);
  });

  it('draws codes from the alphabet only', () => {
    for (const r of [0, 0.5, 0.999999]) expect(isRoomCode(drawRoomCode(() => r))).toBe(true);
  });
});
