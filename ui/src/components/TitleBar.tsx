import { Minus, Square, X } from 'lucide-preact';
import { nodeById } from '../catalog/nodes';
import { t } from '../i18n';
import { shell } from '../native/bridge';
import { app } from '../store/state';
import type { BoostState } from '../store/types';
import { Bell } from './Bell';
import { Flag, Spinner } from './ui';

const ignore = () => {};

function latestNodePing(b: BoostState): number | null {
  for (let i = b.samples.length - 1; i >= 0; i--) {
    const v = b.samples[i].boost;
    if (typeof v === 'number') return v;
  }
  return null;
}

export function StatusChip() {
  const b = app.boost.value;
  switch (b.phase) {
    case 'boosted': {
      const node = nodeById(app.nodes.value, b.nodeId);
      const ping = latestNodePing(b);
      return (
        <div class="chip status good" data-phase={b.phase}>
          <span class="dot pulse" />
          {node && <Flag country={node.country} />}
          <span class="mono">{node?.code ?? b.nodeId?.toUpperCase()}</span>
          <span class="sep" />
          <span class="num">{ping === null ? '—' : t('{0} мс', [ping])}</span>
        </div>
      );
    }
    case 'measuring':
    case 'connecting':
    case 'switching':
      return (
        <div class="chip status" data-phase={b.phase}>
          <Spinner size={12} />
          {t('Подключаемся…')}
        </div>
      );
    case 'offline':
      return <div class="chip status bad" data-phase={b.phase}><span class="dot" />{t('Нет сети')}</div>;
    case 'node_down':
      return <div class="chip status bad" data-phase={b.phase}><span class="dot" />{t('Узел недоступен')}</div>;
    case 'error':
      return <div class="chip status bad" data-phase={b.phase}><span class="dot" />{t('Ошибка ускорения')}</div>;
    case 'direct_faster':
      return <div class="chip status warn" data-phase={b.phase}><span class="dot" />{t('Напрямую быстрее')}</div>;
    default:
      return <div class="chip status idle" data-phase={b.phase}><span class="dot" />{t('Напрямую')}</div>;
  }
}

export function WordMark({ large }: { large?: boolean }) {
  return (
    <span class={`wordmark${large ? ' large' : ''}`}>
      <svg viewBox="0 0 24 24" class="logo" aria-hidden="true">
        <path d="M4 17 L11 7 L14 12 L20 4" fill="none" stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round" />
        <circle cx="20" cy="4" r="2.2" fill="currentColor" />
      </svg>
      trelk
    </span>
  );
}

export function TitleBar({ compact }: { compact?: boolean }) {
  return (
    <header class="titlebar">
      <WordMark />
      <div
        class="drag"
        data-drag-region
        onMouseDown={(e) => e.button === 0 && e.detail === 1 && shell.startDrag().catch(ignore)}
        onDblClick={() => shell.toggleMaximize().catch(ignore)}
      />
      {!compact && <StatusChip />}
      {!compact && <Bell />}
      <div class="winbtns">
        <button type="button" class="winbtn" title={t('Свернуть')} aria-label={t('Свернуть')} onClick={() => shell.minimize().catch(ignore)}>
          <Minus size={15} />
        </button>
        <button type="button" class="winbtn" title={t('Развернуть')} aria-label={t('Развернуть')} onClick={() => shell.toggleMaximize().catch(ignore)}>
          <Square size={12} />
        </button>
        <button type="button" class="winbtn close" title={t('Закрыть')} aria-label={t('Закрыть')} onClick={() => shell.close().catch(ignore)}>
          <X size={16} />
        </button>
      </div>
    </header>
  );
}
