import { X } from 'lucide-preact';
import { NODES } from '../catalog/nodes';
import { t } from '../i18n';
import { checkForUpdate } from '../store/update';
import { notify } from '../store/notify';
import { app } from '../store/state';
import { KEYS, remove } from '../store/storage';
import { initialBoost, type Phase, type PingSample } from '../store/types';
import { setConditions, world } from './world';
import { SysSection } from './DevSys';

const PHASES: Phase[] = ['idle', 'measuring', 'connecting', 'switching', 'boosted', 'direct_faster', 'offline', 'node_down', 'error'];

/**
 * Shows a boost phase without the controller: fills the state with samples
 * from the simulator so the chip, tray text and pill can be checked by eye.
 */
function previewPhase(phase: Phase): void {
  if (phase === 'idle') {
    app.boost.value = initialBoost();
    return;
  }
  const nodeId = phase === 'boosted' || phase === 'connecting' || phase === 'switching' ? 'fra-1' : null;
  const now = Date.now();
  const samples: PingSample[] = Array.from({ length: 12 }, (_, i) => ({
    t: now - (12 - i) * 1000,
    boost: nodeId ? world.net.viaNode(nodeId, 'ams') : null,
    direct: world.net.direct('ams'),
    boostProbed: nodeId !== null,
  }));
  app.boost.value = {
    ...initialBoost(),
    phase,
    gameId: app.selectedGame.value,
    nodeId,
    startedAt: phase === 'boosted' ? now - 95_000 : null,
    samples,
  };
}

function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="dev-check">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)} />
      {props.label}
    </label>
  );
}

export function DevPanel({ onClose }: { onClose: () => void }) {
  const c = world.conditions.value;
  return (
    <aside class="devpanel" aria-label="dev">
      <header>
        <b>{t('DEV · симуляция')}</b>
        <button type="button" class="iconbtn small" onClick={onClose} aria-label="close">
          <X size={14} />
        </button>
      </header>
      <section>
        <h4>Network</h4>
        <Check label="Offline" checked={c.offline} onChange={(v) => setConditions({ offline: v })} />
        {NODES.map((n) => (
          <Check
            key={n.id}
            label={`${n.code} down`}
            checked={c.down.includes(n.id)}
            onChange={(v) => {
              const down = v ? [...c.down, n.id] : c.down.filter((x) => x !== n.id);
              setConditions({ down });
              // Only the simulation ever marks a node offline in the list.
              app.nodes.value = app.nodes.value.map((x) => ({ ...x, online: !down.includes(x.id) }));
            }}
          />
        ))}
        <label class="dev-range">
          Direct +{c.directExtra} ms
          <input type="range" min={0} max={80} value={c.directExtra} onInput={(e) => setConditions({ directExtra: Number((e.currentTarget as HTMLInputElement).value) })} />
        </label>
        <label class="dev-range">
          Loss {Math.round(c.loss * 100)}%
          <input type="range" min={0} max={30} value={Math.round(c.loss * 100)} onInput={(e) => setConditions({ loss: Number((e.currentTarget as HTMLInputElement).value) / 100 })} />
        </label>
      </section>
      <section>
        <h4>Boost phase preview</h4>
        <select value={app.boost.value.phase} onChange={(e) => previewPhase((e.currentTarget as HTMLSelectElement).value as Phase)} data-dev="phase">
          {PHASES.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      </section>
      <section>
        <h4>Account and PC</h4>
        <Check label="Cancel browser sign-in" checked={world.cancelSignIn.value} onChange={(v) => (world.cancelSignIn.value = v)} />
        <Check
          label="Detector finds lol + val"
          checked={world.detectIds.value.length > 0}
          onChange={(v) => (world.detectIds.value = v ? ['lol', 'val'] : [])}
        />
        <button
          type="button"
          class="btn btn-plain small"
          onClick={() => {
            world.offer.value = { version: '0.3.0', notes: 'Faster node switching' };
            void checkForUpdate();
          }}
        >
          Offer update 0.3.0
        </button>
        <button
          type="button"
          class="btn btn-plain small"
          data-dev="notify"
          onClick={() => {
            notify('info', 'Info', 'Sample information notice');
            notify('success', 'Success', 'Sample success notice');
            notify('warning', 'Warning', 'Sample warning notice');
            notify('error', 'Error', 'Sample error notice');
          }}
        >
          Sample notifications
        </button>
        <button type="button" class="btn btn-plain small" onClick={() => (remove(KEYS.mockdb), location.reload())}>
          Reset mock cloud
        </button>
      </section>
      <SysSection />
      <section class="dev-mirror">
        <h4>Shell mirror</h4>
        <div>tray: {world.tray.value}</div>
        <div>hide on close: {String(world.hideOnClose.value)}</div>
        <div>autostart: {String(world.autostart.value)}</div>
        <div>overlay: {JSON.stringify(world.overlayPlace.value)}</div>
        <div>node tokens: {Object.keys(world.nodeTokens.value).join(', ') || '—'}</div>
      </section>
    </aside>
  );
}
