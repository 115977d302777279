import { Lock } from 'lucide-preact';
import { memo } from 'preact/compat';
import { useState } from 'preact/hooks';
import { fmtMem, fmtNum, fmtRate } from '../format';
import { t } from '../i18n';
import type { NetProc, ProcEntry } from '../native/types';
import { osText } from '../platform';
import {
  badge,
  diskBarPct,
  groupHogs,
  isHeavyNet,
  listedGroups,
  netHogs,
  netTotalKbps,
  shareScaleKbps,
  stripHot,
  type GroupTab,
  type ResTab,
} from '../rules/optimize';
import {
  closeGroup,
  closeProcess,
  pauseGroup,
  pauseGroupHogs,
  pauseHogs,
  pauseProcess,
  purgeMemory,
  relaunchAsAdmin,
  resumeGroup,
  resumeProcess,
} from '../store/optimize';
import { app } from '../store/state';
import { rowName, Strip } from './optimize-ui';
import { Button, Card, Spinner } from './ui';

const TABS: readonly [ResTab, string][] = [
  ['net', 'Интернет'],
  ['cpu', 'Процессор'],
  ['mem', 'Память'],
  ['disk', 'Диск'],
];

function Actions(props: { busy: boolean; locked: boolean; paused: boolean; system: boolean; onPause: () => void; onResume: () => void; onClose: () => void }) {
  if (props.busy) return <Spinner />;
  if (props.locked) return <Lock size={14} class="lock-mark" aria-hidden="true" />;
  if (props.paused) {
    return (
      <Button class="small" data-action="resume" onClick={props.onResume}>
        {t('Продолжить')}
      </Button>
    );
  }
  return (
    <>
      <Button class="small" data-action="pause" onClick={props.onPause}>
        {t('Пауза')}
      </Button>
      {!props.system && (
        <Button variant="ghost" class="small" data-action="close" onClick={props.onClose}>
          {t('Закрыть программу')}
        </Button>
      )}
    </>
  );
}

/** One program; redrawn only when its own values or busy flag change. */
export const NetRow = memo(function NetRow({ row, busy }: { row: NetProc; busy: boolean }) {
  const { name, desc } = rowName(row.title, row.kind);
  return (
    <div class={`proc-row${isHeavyNet(row) ? ' heavy' : ''}${row.paused ? ' paused' : ''}`} data-pid={row.pid}>
      <span class="proc-badge">{badge(name)}</span>
      <div class="proc-text">
        <div class="proc-name">{name}</div>
        <div class="proc-desc">{desc}</div>
      </div>
      <div class="proc-rates num">
        {!row.paused && (
          <>
            <span>↓ {fmtRate(row.downKbps)}</span>
            <span>↑ {fmtRate(row.upKbps)}</span>
          </>
        )}
      </div>
      <div class="proc-actions">
        <Actions
          busy={busy}
          locked={row.locked}
          paused={row.paused}
          system={row.system}
          onPause={() => void pauseProcess(row.pid)}
          onResume={() => void resumeProcess(row.pid)}
          onClose={() => void closeProcess(row.pid)}
        />
      </div>
    </div>
  );
});

function groupValueText(tab: GroupTab, g: ProcEntry): string {
  if (tab === 'cpu') return `${fmtNum(g.cpu)}%`;
  if (tab === 'mem') return fmtMem(g.memMb);
  return `${fmtNum(g.diskKBps / 1024)} ${t('МБ/с')}`;
}

export const GroupRow = memo(function GroupRow({ group, tab, busy }: { group: ProcEntry; tab: GroupTab; busy: boolean }) {
  const { name } = rowName(group.title, group.kind);
  return (
    <div class={`proc-row${group.paused ? ' paused' : ''}`} data-key={group.key}>
      <span class="proc-badge">{badge(name)}</span>
      <div class="proc-text">
        <div class="proc-name">
          {name}
          {group.pids.length > 1 && <span class="muted"> · {group.pids.length}</span>}
        </div>
      </div>
      <div class="proc-rates num">{groupValueText(tab, group)}</div>
      <div class="proc-actions">
        <Actions
          busy={busy}
          locked={group.locked}
          paused={group.paused}
          system={group.system}
          onPause={() => void pauseGroup(group)}
          onResume={() => void resumeGroup(group)}
          onClose={() => void closeGroup(group)}
        />
      </div>
    </div>
  );
});

const rowBusy = (busy: Record<string, boolean>, pids: readonly number[]) => pids.some((p) => busy[`proc_${p}`]);

function NetTab() {
  const procs = app.sys.procs.value;
  const error = app.sys.error.value;
  const busy = app.busy.value;
  const total = netTotalKbps(procs);
  const scale = shareScaleKbps(total);
  const connection = app.sys.connection.value;
  return (
    <>
      <Strip value={fmtRate(total)} label={t('Мбит/с занято')} hot={stripHot('net', null, total)}>
        <div class="share-bar">
          {procs
            .filter((p) => !p.paused && p.downKbps + p.upKbps > 0)
            .map((p) => (
              <span
                key={p.pid}
                class={isHeavyNet(p) ? 'heavy' : ''}
                title={rowName(p.title, p.kind).name}
                style={{ width: `${((p.downKbps + p.upKbps) / scale) * 100}%` }}
              />
            ))}
        </div>
        {connection === 'wifi' ? (
          <span class="chip warn" title={t('Wi-Fi добавляет скачки 3–10 мс и потери. Для игры лучше кабель')}>
            Wi-Fi
          </span>
        ) : connection === 'ethernet' ? (
          <span class="chip good" title={t('Лучший вариант для игры')}>
            {t('Кабель')}
          </span>
        ) : (
          <span class="chip">—</span>
        )}
      </Strip>
      {error ? (
        <div class="proc-error" role="alert">
          <Lock size={16} />
          <span>{error}</span>
          {app.sys.admin.value === false && (
            <Button variant="primary" class="small" data-action="relaunch-admin" disabled={busy.service === true} onClick={() => void relaunchAsAdmin()}>
              {t(osText('Перезапустить от администратора'))}
            </Button>
          )}
        </div>
      ) : procs.length === 0 ? (
        <div class="proc-empty muted">{t('Никто не пользуется сетью')}</div>
      ) : (
        <div class="proc-list">
          {procs.map((p) => (
            <NetRow key={p.pid} row={p} busy={rowBusy(busy, [p.pid])} />
          ))}
        </div>
      )}
    </>
  );
}

function GroupTabView({ tab }: { tab: GroupTab }) {
  const res = app.sys.res.value;
  const busy = app.busy.value;
  if (!res) {
    return (
      <div class="proc-empty">
        <Spinner />
      </div>
    );
  }
  const listed = listedGroups(tab, res.procs);
  const strip =
    tab === 'cpu' ? (
      <Strip value={`${fmtNum(res.cpu)}%`} label={t('процессора занято')} hot={stripHot('cpu', res)} />
    ) : tab === 'mem' ? (
      <Strip value={fmtNum(res.memUsedMb / 1024)} label={t('из {0} ГБ занято', [fmtNum(res.memTotalMb / 1024)])} hot={stripHot('mem', res)} />
    ) : (
      <Strip value={fmtNum(res.diskKBps / 1024)} label={t('МБ/с чтение и запись')} hot={stripHot('disk', res)}>
        <div class="share-bar">
          <span style={{ width: `${diskBarPct(res.diskKBps)}%` }} />
        </div>
      </Strip>
    );
  return (
    <>
      {strip}
      {listed.length === 0 ? (
        <div class="proc-empty muted">{t('Ничего тяжёлого не запущено')}</div>
      ) : (
        <div class="proc-list">
          {listed.map((g) => (
            <GroupRow key={g.key} group={g} tab={tab} busy={rowBusy(busy, g.pids)} />
          ))}
        </div>
      )}
    </>
  );
}

function HeaderAction({ tab }: { tab: ResTab }) {
  const busy = app.busy.value;
  if (tab === 'net') {
    const hogs = netHogs(app.sys.procs.value);
    if (hogs.length === 0 || app.sys.error.value) return null;
    return (
      <Button class="small" data-action="pause-hogs" onClick={() => void pauseHogs()}>
        {t('Пауза тяжёлым · {0}', [hogs.length])}
      </Button>
    );
  }
  if (tab === 'mem') {
    return (
      <Button class="small" data-action="purge" busy={busy['memory']} disabled={busy['memory']} onClick={() => void purgeMemory()}>
        {t('Очистить память')}
      </Button>
    );
  }
  const res = app.sys.res.value;
  const hogs = res ? groupHogs(tab, res.procs) : [];
  if (hogs.length === 0) return null;
  return (
    <Button class="small" data-action="pause-hogs" onClick={() => void pauseGroupHogs(tab)}>
      {t('Пауза тяжёлым · {0}', [hogs.length])}
    </Button>
  );
}

export function ResourcesCard() {
  const [tab, setTab] = useState<ResTab>('net');
  return (
    <Card
      class="resources-card"
      title={
        <span class="live-title">
          {t('Кто ест ресурсы')}
          <span class="live-dot" title={t('Обновляется каждые 2 секунды')} />
        </span>
      }
      aside={<HeaderAction tab={tab} />}
    >
      <div class="tabs" role="tablist" aria-label={t('Ресурс')}>
        {TABS.map(([id, label]) => (
          <button type="button" role="tab" key={id} data-tab={id} aria-selected={tab === id} class={`tab${tab === id ? ' on' : ''}`} onClick={() => setTab(id)}>
            {t(label)}
          </button>
        ))}
      </div>
      <div class="tab-body">{tab === 'net' ? <NetTab /> : <GroupTabView tab={tab} />}</div>
    </Card>
  );
}
