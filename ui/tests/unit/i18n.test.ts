import { afterEach, describe, expect, it } from 'vitest';
import { detectLanguage, dictionaryFor, fill, setDictionary, t, tBackend } from '../../src/i18n';

afterEach(() => setDictionary('ru', null));

describe('t', () => {
  it.each([
    { name: 'fills a numbered placeholder', text: '{0} мс', params: { 0: 12 }, want: '12 мс' },
    { name: 'fills from an array', text: 'Сервер {0} · {1}', params: ['EUW', 'Европа'], want: 'Сервер EUW · Европа' },
    { name: 'keeps a placeholder without a value', text: '{0} мс', params: {}, want: '{0} мс' },
    { name: 'keeps a placeholder whose value is null', text: '{0} и {1}', params: { 0: 'a', 1: null }, want: 'a и {1}' },
    { name: 'fills named placeholders and zero', text: '{name}: {n}', params: { name: 'x', n: 0 }, want: 'x: 0' },
    { name: 'fills the same placeholder twice', text: '{0}/{0}', params: ['a'], want: 'a/a' },
  ])('$name', ({ text, params, want }) => {
    expect(fill(text, params as never)).toBe(want);
    expect(t(text, params as never)).toBe(want);
  });

  it('translates through the current dictionary and falls back to the source', () => {
    setDictionary('en', dictionaryFor('en', [['{0} мс', '{0} ms']]));
    expect(t('{0} мс', [12])).toBe('12 ms');
    expect(t('Нет такого текста')).toBe('Нет такого текста');
  });

  it('translates filled-in native messages by their template', () => {
    setDictionary(
      'en',
      dictionaryFor('en', [
        ['Не удалось добавить маршрут {0}/{1} (код {2})', 'Could not add route {0}/{1} (code {2})'],
        ['Узел не отвечает', 'The node is not responding'],
      ]),
    );
    expect(tBackend('Не удалось добавить маршрут 198.18.0.0/24 (код 5)')).toBe('Could not add route 198.18.0.0/24 (code 5)');
    expect(tBackend('Узел не отвечает')).toBe('The node is not responding');
    expect(tBackend('unexpected native text')).toBe('unexpected native text');
  });
});

describe('detectLanguage', () => {
  it.each([
    { stored: null, browser: 'uk-UA', want: 'ru' },
    { stored: null, browser: 'be', want: 'ru' },
    { stored: null, browser: 'kk-KZ', want: 'ru' },
    { stored: null, browser: 'de-DE', want: 'en' },
    { stored: null, browser: 'FR-fr', want: 'fr' },
    { stored: null, browser: 'ja', want: 'ja' },
    { stored: null, browser: undefined, want: 'en' },
    { stored: 'pl', browser: 'ru-RU', want: 'pl' },
    { stored: 'xx', browser: 'nl-NL', want: 'nl' },
    { stored: 'EN', browser: 'ru-RU', want: 'ru' },
  ])('stored $stored, browser $browser → $want', ({ stored, browser, want }) => {
    expect(detectLanguage(stored, browser)).toBe(want);
  });
});
