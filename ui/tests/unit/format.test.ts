import { afterEach, describe, expect, it } from 'vitest';
import { dictionaryFor, setDictionary } from '../../src/i18n';
import { fmtClock, fmtDate, fmtDuration, fmtNum, fmtRate } from '../../src/format';

const NBSP = /[\u00a0\u202f]/g;
const norm = (s: string) => s.replace(NBSP, ' ');

afterEach(() => setDictionary('ru', null));

describe('numbers', () => {
  it.each([
    { v: 12, loc: 'ru-RU', want: '12' },
    { v: 12.345, loc: 'ru-RU', want: '12,3' },
    { v: 12.345, loc: 'en-GB', want: '12.3' },
    { v: 1234.56, loc: 'ru-RU', want: '1 234,6' },
    { v: 0.04, loc: 'en-GB', want: '0' },
    { v: null, loc: 'ru-RU', want: '—' },
    { v: Number.NaN, loc: 'ru-RU', want: '—' },
  ])('$v in $loc', ({ v, loc, want }) => {
    expect(norm(fmtNum(v, loc))).toBe(want);
  });

  it('rates are Mbit/s with exactly one decimal', () => {
    expect(fmtRate(5000, 'ru-RU')).toBe('5,0');
    expect(fmtRate(18460, 'en-GB')).toBe('18.5');
    expect(fmtRate(0, 'en-GB')).toBe('0.0');
  });
});

describe('time', () => {
  it.each([
    { ms: 0, want: '0 с' },
    { ms: 59_999, want: '59 с' },
    { ms: 60_000, want: '1 мин' },
    { ms: 59 * 60_000 + 59_000, want: '59 мин' },
    { ms: 3_600_000, want: '1 ч 00 мин' },
    { ms: 2 * 3_600_000 + 5 * 60_000, want: '2 ч 05 мин' },
  ])('duration $ms ms → $want', ({ ms, want }) => {
    expect(fmtDuration(ms)).toBe(want);
  });

  it('durations follow the interface language', () => {
    setDictionary('en', dictionaryFor('en', [['{0} ч {1} мин', '{0} h {1} min']]));
    expect(fmtDuration(3_900_000)).toBe('1 h 05 min');
  });

  it.each([
    { ms: 0, want: '00:00' },
    { ms: 65_000, want: '01:05' },
    { ms: 3_599_000, want: '59:59' },
    { ms: 3_600_000, want: '1:00:00' },
    { ms: 36_061_000, want: '10:01:01' },
  ])('clock $ms ms → $want', ({ ms, want }) => {
    expect(fmtClock(ms)).toBe(want);
  });

  it('dates are day and long month', () => {
    const d = new Date(2026, 2, 5, 12).getTime();
    expect(fmtDate(d, 'ru-RU')).toBe('5 марта');
    expect(fmtDate(d, 'en-GB')).toBe('5 March');
  });
});
