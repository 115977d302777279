import { Construction } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { t } from '../i18n';

/** A screen whose content arrives in a later version, inside the real layout. */
export function Placeholder(props: { title: string; subtitle?: string; children?: ComponentChildren }) {
  return (
    <div class="screen">
      <header class="screen-head">
        <h1>{props.title}</h1>
        {props.subtitle && <p class="subtitle">{props.subtitle}</p>}
      </header>
      {props.children}
      <div class="placeholder" data-placeholder>
        <Construction size={28} />
        <div class="placeholder-title">{t('Этот экран скоро появится')}</div>
        <div class="placeholder-sub">{t('Мы уже работаем над ним. Остальные разделы доступны в меню слева.')}</div>
      </div>
    </div>
  );
}
