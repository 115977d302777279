export type Geo = 'ams' | 'fra' | 'sto' | 'waw' | 'msk' | 'ist';

export interface Region {
  id: string;
  short: string;
  title: string;
  geo: Geo;
}

export interface Game {
  id: string;
  name: string;
  aliases: readonly string[];
  mono: string;
  genre: string;
  regions: readonly Region[];
  net?: readonly string[];
}

const r = (id: string, short: string, title: string, geo: Geo): Region => ({ id, short, title, geo });

const SET_A: readonly Region[] = [
  r('euw', 'EUW', 'Европа Запад', 'ams'),
  r('eune', 'EUNE', 'Европа Север и Восток', 'fra'),
  r('ru', 'RU', 'Россия', 'msk'),
  r('tr', 'TR', 'Турция', 'ist'),
];
const SET_B: readonly Region[] = [
  r('euw', 'EU West', 'Европа Запад (Люксембург/Вена)', 'fra'),
  r('eun', 'EU North', 'Стокгольм', 'sto'),
  r('eue', 'EU East', 'Варшава', 'waw'),
  r('ru', 'RU', 'Москва', 'msk'),
];
const SET_C: readonly Region[] = [
  r('eu', 'EU', 'Европа', 'fra'),
  r('eun', 'EU North', 'Северная Европа', 'sto'),
  r('ru', 'RU', 'Россия', 'msk'),
];

const SHOOTER = 'Шутер';
const BR = 'Батл-рояль';

// Aliases are what players type in Russian and are matched, never shown.
export const GAMES: readonly Game[] = [
  { id: 'lol', name: 'League of Legends', aliases: ['лол', 'лига легенд', 'lol'], mono: 'LoL', genre: 'MOBA', regions: SET_A, net: ['riot'] },
  {
    id: 'val', name: 'Valorant', aliases: ['валорант', 'вало'], mono: 'VAL', genre: SHOOTER, net: ['riot'],
    regions: [r('eu', 'EU', 'Европа (Франкфурт)', 'fra'), r('eun', 'EU North', 'Стокгольм', 'sto'), r('ist', 'TR', 'Стамбул', 'ist'), r('waw', 'EU East', 'Варшава', 'waw')],
  },
  { id: 'cs2', name: 'Counter-Strike 2', aliases: ['кс', 'кс2', 'контра', 'csgo', 'cs go'], mono: 'CS2', genre: SHOOTER, regions: SET_B, net: ['valve'] },
  { id: 'dota2', name: 'Dota 2', aliases: ['дота', 'дота 2'], mono: 'D2', genre: 'MOBA', regions: SET_B, net: ['valve'] },
  { id: 'deadlock', name: 'Deadlock', aliases: ['дедлок'], mono: 'DL', genre: SHOOTER, regions: SET_B, net: ['valve'] },
  { id: 'pubg', name: 'PUBG: Battlegrounds', aliases: ['пабг', 'пубг'], mono: 'PBG', genre: BR, regions: SET_C },
  {
    id: 'apex', name: 'Apex Legends', aliases: ['апекс'], mono: 'APX', genre: BR,
    regions: [r('fra', 'Frankfurt', 'Франкфурт', 'fra'), r('ams', 'Amsterdam', 'Амстердам', 'ams'), r('waw', 'Warsaw', 'Варшава', 'waw')],
  },
  { id: 'fortnite', name: 'Fortnite', aliases: ['фортнайт'], mono: 'FN', genre: BR, regions: [r('eu', 'EU', 'Европа', 'fra')] },
  {
    id: 'tarkov', name: 'Escape from Tarkov', aliases: ['тарков', 'eft'], mono: 'EFT', genre: SHOOTER,
    regions: [r('de', 'DE', 'Германия', 'fra'), r('nl', 'NL', 'Нидерланды', 'ams'), r('pl', 'PL', 'Польша', 'waw'), r('ru', 'RU', 'Россия', 'msk'), r('se', 'SE', 'Швеция', 'sto')],
  },
  { id: 'rust', name: 'Rust', aliases: ['раст'], mono: 'RST', genre: 'Выживание', regions: SET_C },
  { id: 'ow2', name: 'Overwatch 2', aliases: ['овервотч', 'ow'], mono: 'OW2', genre: SHOOTER, regions: [r('eu', 'EU', 'Европа (Амстердам)', 'ams')], net: ['blizzard'] },
  {
    id: 'r6', name: 'Rainbow Six Siege', aliases: ['радуга', 'r6', 'сидж'], mono: 'R6', genre: SHOOTER, net: ['ubisoft'],
    regions: [r('weu', 'West EU', 'Западная Европа', 'ams'), r('neu', 'North EU', 'Северная Европа', 'sto')],
  },
  { id: 'rl', name: 'Rocket League', aliases: ['рокет лига'], mono: 'RL', genre: 'Спорт', regions: [r('eu', 'EU', 'Европа', 'ams')] },
  { id: 'marvel', name: 'Marvel Rivals', aliases: ['марвел'], mono: 'MR', genre: SHOOTER, regions: [r('eu', 'EU', 'Европа', 'fra')] },
  { id: 'wot', name: 'Мир танков', aliases: ['танки', 'wot', 'world of tanks', 'мир танков'], mono: 'WoT', genre: 'Экшен', regions: [r('ru', 'RU', 'Москва', 'msk')], net: ['lesta'] },
  {
    id: 'wt', name: 'War Thunder', aliases: ['вар тандер', 'тундра'], mono: 'WT', genre: 'Экшен', net: ['gaijin'],
    regions: [r('eu', 'EU', 'Европа', 'ams'), r('ru', 'RU', 'Россия', 'msk')],
  },
  { id: 'warface', name: 'Warface', aliases: ['варфейс'], mono: 'WF', genre: SHOOTER, regions: [r('ru', 'RU', 'Москва', 'msk')] },
  { id: 'genshin', name: 'Genshin Impact', aliases: ['геншин'], mono: 'GI', genre: 'RPG', regions: [r('eu', 'Europe', 'Европа', 'fra')] },
  { id: 'wow', name: 'World of Warcraft', aliases: ['вов', 'варкрафт'], mono: 'WoW', genre: 'MMO', regions: [r('eu', 'EU', 'Европа (Париж)', 'fra')], net: ['blizzard'] },
  { id: 'lostark', name: 'Lost Ark', aliases: ['лост арк'], mono: 'LA', genre: 'MMO', regions: [r('euc', 'EU Central', 'Франкфурт', 'fra')] },
];

export const DEFAULT_GAME = 'lol';

/** Unknown ids fall back to League of Legends so a stale profile still works. */
export function gameById(id: string | null | undefined): Game {
  return GAMES.find((g) => g.id === id) ?? GAMES[0];
}

export function isKnownGame(id: string): boolean {
  return GAMES.some((g) => g.id === id);
}

/** The stored region for a game, else its first. */
export function regionOf(game: Game, gameRegions: Readonly<Record<string, string>>): Region {
  const id = gameRegions[game.id];
  return game.regions.find((x) => x.id === id) ?? game.regions[0];
}

function fold(s: string): string {
  return s.trim().toLowerCase().replace(/ё/g, 'е'); // i18n-ignore: search folding
}

export function searchGames(query: string): Game[] {
  const q = fold(query);
  if (!q) return [...GAMES];
  return GAMES.filter((g) => fold(g.name).includes(q) || g.aliases.some((a) => fold(a).includes(q)));
}
