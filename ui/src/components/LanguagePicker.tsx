import { Globe } from 'lucide-preact';
import { lang, LANGUAGES, type LangId } from '../i18n';
import { chooseLanguage } from '../store/startup';

export function LanguagePicker({ compact, label }: { compact?: boolean; label?: string }) {
  return (
    <label class={`lang-picker${compact ? ' compact' : ''}`}>
      <Globe size={14} />
      <select aria-label={label} value={lang()} onChange={(e) => chooseLanguage((e.currentTarget as HTMLSelectElement).value as LangId)}>
        {LANGUAGES.map((l) => (
          <option key={l.id} value={l.id}>
            {l.name}
          </option>
        ))}
      </select>
    </label>
  );
}
