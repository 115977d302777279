import type { ConnectionKind, NicState, OsFamily, PcFacts, WifiInfo } from '../native/types';
import type { Msg } from './optimize';

export type Level = 'ok' | 'warn' | 'bad';
export type FixId = 'nic' | 'memory' | 'gpu' | 'power' | 'wingamemode' | 'startup';

export interface CheckItem {
  id: string;
  level: Level;
  title: Msg;
  text: Msg;
  fix?: { id: FixId; label: string };
}

export interface CheckResult {
  score: number;
  items: CheckItem[];
  at: number;
}

export interface CheckInput {
  facts: PcFacts;
  connection: ConnectionKind | null;
  wifi: WifiInfo | null;
  nic: NicState | null;
  gameMode: boolean;
  gameModeItems: readonly string[];
  admin: boolean | null;
  os: OsFamily;
}

const PENALTY: Record<Level, number> = { ok: 0, warn: 7, bad: 15 };
const RANK: Record<Level, number> = { bad: 0, warn: 1, ok: 2 };

export function penalty(item: CheckItem): number {
  return item.id === 'connection' && item.level === 'warn' ? 10 : PENALTY[item.level];
}

const pct = (v: number) => Math.round(v);

/**
 * Judges the PC: items bad first, then warn, then ok (stable), and the score
 * 100 minus their penalties, never below 0. Items without a Linux meaning
 * (Windows Game Mode, per-program GPU preference, Task Manager) are left out
 * on Linux rather than shown with a Windows state.
 */
export function buildCheck(input: CheckInput, at = Date.now()): CheckResult {
  const { facts, connection, wifi, nic, os } = input;
  const windows = os === 'windows';
  const items: CheckItem[] = [];
  const add = (id: string, level: Level, title: Msg, text: Msg, fix?: CheckItem['fix']) => items.push({ id, level, title, text, ...(fix ? { fix } : {}) });

  if (connection === 'wifi') {
    add('connection', 'warn', { s: 'Wi-Fi вместо кабеля' }, { s: 'Wi-Fi даёт скачки пинга 3–10 мс. Для игры лучше кабель' });
    if (wifi && wifi.signal < 50) {
      add('wifi-signal', 'bad', { s: 'Слабый сигнал Wi-Fi: {0}%', p: [pct(wifi.signal)] }, { s: 'Подойдите ближе к роутеру или уберите преграды между ними' });
    }
    if (wifi && wifi.band === '2.4' && wifi.has5g) {
      add('wifi-band', 'warn', { s: 'Wi-Fi на 2,4 ГГц' }, { s: 'Ваш роутер умеет 5 ГГц: там меньше помех. Подключитесь к сети 5 ГГц' });
    }
  } else if (connection === 'ethernet') {
    add('connection', 'ok', { s: 'Подключение по кабелю' }, { s: 'Лучший вариант для игры' });
  }

  if (nic) {
    const saving = nic.options.filter((o) => o.saving).length;
    if (saving > 0) {
      add('nic', 'warn', { s: 'Энергосбережение сетевой карты: {0}', p: [saving] }, { s: 'Карта «засыпает» между пакетами — отсюда скачки пинга' }, { id: 'nic', label: 'Отключить' });
    } else {
      add('nic', 'ok', { s: 'Сетевая карта настроена' }, { s: '', pre: nic.adapter });
    }
  }

  const gpus = facts.gpus;
  const games = facts.gpuGames;
  const unassigned = games.filter((g) => !g.highPerf).length;
  if (windows && gpus.length >= 2 && games.length > 0 && unassigned > 0) {
    add(
      'gpu',
      'bad',
      { s: 'Игры могут запуститься на слабой видеокарте' },
      { s: 'Найдено видеокарт: {0}. Не назначено игр: {1}', p: [gpus.length, unassigned] },
      { id: 'gpu', label: 'Назначить мощную' },
    );
  } else if (windows && gpus.length >= 2 && games.length > 0) {
    add('gpu', 'ok', { s: 'Игры на мощной видеокарте' }, { s: '', pre: gpus[gpus.length - 1] });
  } else if (gpus.length >= 1) {
    add('gpu', 'ok', { s: 'Видеокарта' }, { s: '', pre: gpus.join(', ') });
  }

  if (facts.memFreePct < 20) {
    add(
      'memory',
      'warn',
      { s: 'Мало свободной памяти: {0}%', p: [pct(facts.memFreePct)] },
      { s: 'Windows держит в памяти кэш файлов. Освободим его — игра загрузится быстрее' },
      { id: 'memory', label: 'Очистить' },
    );
  } else {
    add('memory', 'ok', { s: 'Свободной памяти достаточно' }, { s: 'Свободно {0}% из {1} ГБ', p: [pct(facts.memFreePct), Math.round(facts.memTotalMb / 1024)] });
  }

  const powerByGameMode = input.gameMode && input.gameModeItems.includes('power');
  if (facts.highPerfPower || powerByGameMode) {
    add(
      'power',
      'ok',
      { s: 'Питание на максимум' },
      facts.highPerfPower ? { s: 'План «Высокая производительность»' } : { s: 'Включается игровым режимом на время игры' },
    );
  } else {
    add('power', 'warn', { s: 'Экономный план питания' }, { s: 'Процессор сбрасывает частоту — бывают просадки FPS' }, { id: 'power', label: 'Включать в игре' });
  }

  if (windows) {
    if (facts.winGameMode) add('wingamemode', 'ok', { s: 'Игровой режим Windows включён' }, { s: 'Windows отдаёт игре приоритет' });
    else {
      add(
        'wingamemode',
        'warn',
        { s: 'Игровой режим Windows выключен' },
        { s: 'Без него Windows может запускать обновления и фоновые задачи во время игры' },
        { id: 'wingamemode', label: 'Включить' },
      );
    }
  }

  if (facts.startupApps > 10) {
    add(
      'startup',
      'warn',
      { s: 'Много программ в автозагрузке: {0}', p: [facts.startupApps] },
      { s: 'Они съедают память и запускают загрузки в фоне' },
      windows ? { id: 'startup', label: 'Открыть список' } : undefined,
    );
  } else {
    add('startup', 'ok', { s: 'Автозагрузка в норме: {0}', p: [facts.startupApps] }, { s: 'Лишних программ при старте нет' });
  }

  const disk = facts.systemDriveFreePct;
  if (disk < 10) {
    add('disk', 'bad', { s: 'Системный диск почти заполнен: {0}% свободно', p: [pct(disk)] }, { s: 'Windows и игры тормозят, когда места меньше 10%' });
  } else if (disk < 15) {
    add('disk', 'warn', { s: 'Мало места на системном диске: {0}%', p: [pct(disk)] }, { s: 'Освободите место: Windows нужен запас для обновлений и файла подкачки' });
  } else {
    add('disk', 'ok', { s: 'Места на диске хватает' }, { s: 'Свободно {0}%', p: [pct(disk)] });
  }

  if (input.admin === false) {
    add('service', 'warn', { s: 'Служба trelk не запущена' }, { s: 'Без неё не работают мониторинг сети и пауза обновлений. Переустановите приложение' });
  }

  const sorted = items.map((item, i) => ({ item, i })).sort((a, b) => RANK[a.item.level] - RANK[b.item.level] || a.i - b.i);
  const lost = items.reduce((s, item) => s + penalty(item), 0);
  return { score: Math.max(0, 100 - lost), items: sorted.map((x) => x.item), at };
}

/** Ring colour of a score. */
export function scoreLevel(score: number): Level {
  return score >= 85 ? 'ok' : score >= 60 ? 'warn' : 'bad';
}
