import { CircleAlert, Info, ShieldCheck, Signpost, X } from 'lucide-preact';
import { t } from '../i18n';
import { dismissToast } from '../store/notify';
import { app } from '../store/state';
import type { NoticeKind } from '../store/types';

export function KindIcon({ kind }: { kind: NoticeKind }) {
  const size = 16;
  switch (kind) {
    case 'success':
      return <ShieldCheck size={size} class="kind-icon success" />;
    case 'warning':
      return <Signpost size={size} class="kind-icon warning" />;
    case 'error':
      return <CircleAlert size={size} class="kind-icon error" />;
    default:
      return <Info size={size} class="kind-icon info" />;
  }
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {app.toasts.value.map((n) => (
        <div class={`toast k-${n.kind}`} key={n.id} role="status">
          <KindIcon kind={n.kind} />
          <div class="toast-text">
            <div class="toast-title">{n.title}</div>
            {n.text && <div class="toast-sub">{n.text}</div>}
          </div>
          <button type="button" class="toast-x" aria-label={t('Закрыть')} title={t('Закрыть')} onClick={() => dismissToast(n.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
