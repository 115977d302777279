import type { ComponentChildren } from 'preact';
import { t, tBackend } from '../i18n';
import { osText } from '../platform';
import type { Msg } from '../rules/optimize';
import { splitTitle } from '../rules/optimize';
import { Button } from './ui';

/** A rule's text in the interface language, with the Linux wording where it applies. */
export function tm(m: Msg): string {
  return (m.pre ?? '') + (m.s ? t(osText(m.s), m.p) : '');
}

/** A process title's display name and description, both translated. */
export function rowName(title: string, kind: string): { name: string; desc: string } {
  const { name, desc } = splitTitle(title, kind);
  return { name: tBackend(name), desc: tBackend(t(desc)) };
}

export function Confirm(props: { text: string; yes: string; onYes: () => void; onClose: () => void }) {
  return (
    <div class="modal-back" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="modal confirm" role="dialog" aria-modal="true">
        <p>{props.text}</p>
        <div class="card-actions">
          <Button variant="ghost" onClick={props.onClose}>
            {t('Отмена')}
          </Button>
          <Button
            variant="primary"
            data-action="confirm"
            onClick={() => {
              props.onClose();
              props.onYes();
            }}
          >
            {props.yes}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function Strip(props: { value: ComponentChildren; label: string; hot: boolean; children?: ComponentChildren }) {
  return (
    <div class={`strip${props.hot ? ' hot' : ''}`}>
      <span class="strip-value num">{props.value}</span>
      <span class="strip-label">{props.label}</span>
      {props.children}
    </div>
  );
}
