import { Bell as BellIcon } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { fmtTime } from '../format';
import { t } from '../i18n';
import { BELL_SHOWS, hasUnread, markAllRead } from '../store/notify';
import { app } from '../store/state';
import { KindIcon } from './Toasts';

export function Bell() {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const toggle = () => {
    if (!open) markAllRead();
    setOpen(!open);
  };
  const list = app.notices.value.slice(0, BELL_SHOWS);

  return (
    <div class="bell" ref={box}>
      <button type="button" class="iconbtn" aria-label={t('Уведомления')} title={t('Уведомления')} onClick={toggle}>
        <BellIcon size={17} />
        {hasUnread() && <span class="unread" />}
      </button>
      {open && (
        <div class="bell-panel" role="dialog" aria-label={t('Уведомления')}>
          <div class="bell-head">{t('Уведомления')}</div>
          {list.length === 0 && <div class="bell-empty">{t('Пока тихо')}</div>}
          {list.map((n) => (
            <div class={`bell-item k-${n.kind}`} key={n.id}>
              <KindIcon kind={n.kind} />
              <div class="bell-text">
                <div class="bell-title">{n.title}</div>
                {n.text && <div class="bell-sub">{n.text}</div>}
              </div>
              <time class="bell-time">{fmtTime(n.at)}</time>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
