import { signal } from '@preact/signals';
import type { OsFamily } from './native/types';

function fromConfig(): OsFamily | null {
  const os = globalThis.window?.__tk_config?.os;
  return os === 'linux' || os === 'windows' ? os : null;
}

/**
 * The OS family the desktop program runs on, as its page configuration says.
 * The simulated mode plays Windows unless the developer panel switches it.
 */
export const osFamily = signal<OsFamily>(fromConfig() ?? 'windows');

export function isLinux(): boolean {
  return osFamily.value === 'linux';
}

/**
 * Texts that name Windows read differently on Linux. The Windows texts stay
 * exactly as they are on Windows.
 */
const LINUX_WORDING: Readonly<Record<string, string>> = {
  'Запускать вместе с Windows': 'Запускать вместе с системой',
  'Пауза обновлений Windows': 'Пауза обновлений системы',
  'Освобождаем кэш Windows перед игрой': 'Освобождаем кэш системы перед игрой',
  'Windows держит в памяти кэш файлов. Освободим его — игра загрузится быстрее':
    'Система держит в памяти кэш файлов. Освободим его — игра загрузится быстрее',
  'Windows и игры тормозят, когда места меньше 10%': 'Система и игры тормозят, когда места меньше 10%',
  'Освободите место: Windows нужен запас для обновлений и файла подкачки': 'Освободите место: системе нужен запас для обновлений и файла подкачки',
  // On Linux the service is a unit of its own: the answer is to start it, never to
  // reinstall or to run the desktop as administrator.
  'Служба trelk не запущена: переустановите приложение или перезапустите его от администратора': 'Служба trelk не запущена',
  'Без неё не работают мониторинг сети и пауза обновлений. Переустановите приложение': 'Без неё не работают мониторинг сети и пауза обновлений. Запустите службу',
  'Перезапустить от администратора': 'Запустить службу',
};

/** The source text to translate on this OS. */
export function osText(source: string, os: OsFamily = osFamily.value): string {
  return os === 'linux' ? (LINUX_WORDING[source] ?? source) : source;
}
