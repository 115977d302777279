import { useState } from 'preact/hooks';
import { PROVIDERS } from '../catalog/providers';
import { mockdb } from './mockdb';
import { simSettings, simSystem, updateSim, type ConnectionPreset, type PcPreset } from './system';
import { world } from './world';
import type { ErrorKind } from '../native/bridge';

function Pick<T extends string>(props: { label: string; value: T; options: readonly T[]; dev: string; onChange: (v: T) => void }) {
  return (
    <label class="dev-range">
      {props.label}
      <select value={props.value} data-dev={props.dev} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value as T)}>
        {props.options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    </label>
  );
}

const FAIL_KINDS: ErrorKind[] = ['other', 'offline', 'node_unreachable', 'node_refused', 'driver_missing', 'not_permitted', 'busy', 'bad_input', 'service_unresponsive'];

/** The simulated PC and account: rights, OS, connection, presets, providers, failures. */
export function SysSection() {
  const s = simSettings.value;
  const [cmd, setCmd] = useState('');
  const [text, setText] = useState('');
  const [kind, setKind] = useState<ErrorKind>('other');
  const [providers, setProviders] = useState(() => mockdb.providers());
  const fails = world.failures.value;
  return (
    <section>
      <h4>PC and account</h4>
      <label class="dev-check">
        <input
          type="checkbox"
          data-dev="admin"
          checked={s.admin}
          onChange={(e) => {
            // Rights are a fact of the program's start: the page starts again with the new ones.
            updateSim({ admin: (e.currentTarget as HTMLInputElement).checked });
            location.reload();
          }}
        />
        Administrator (restarts)
      </label>
      <Pick label="OS" dev="os" value={s.os} options={['windows', 'linux'] as const} onChange={(os) => updateSim({ os })} />
      <Pick label="PC" dev="preset" value={s.preset} options={['example', 'clean', 'worst'] as PcPreset[]} onChange={(preset) => updateSim({ preset })} />
      <Pick
        label="Connection"
        dev="connection"
        value={s.connection}
        options={['wifi', 'ethernet', 'none'] as ConnectionPreset[]}
        onChange={(connection) => updateSim({ connection })}
      />
      <label class="dev-range">
        Wi-Fi {s.signal}% · {s.band} GHz
        <input type="range" min={0} max={100} value={s.signal} onInput={(e) => updateSim({ signal: Number((e.currentTarget as HTMLInputElement).value) })} />
      </label>
      <Pick label="Band" dev="band" value={s.band} options={['2.4', '5'] as const} onChange={(band) => updateSim({ band })} />
      <label class="dev-check">
        <input type="checkbox" checked={s.many} onChange={(e) => updateSim({ many: (e.currentTarget as HTMLInputElement).checked })} />
        40 programs
      </label>
      <label class="dev-check">
        <input type="checkbox" checked={s.still} onChange={(e) => updateSim({ still: (e.currentTarget as HTMLInputElement).checked })} />
        Still readings
      </label>
      <button type="button" class="btn btn-plain small" onClick={() => simSystem.reset()}>
        Reset programs
      </button>
      <div class="dev-providers">
        {PROVIDERS.map((p) => (
          <label class="dev-check" key={p.key}>
            <input
              type="checkbox"
              data-dev={`provider-${p.key}`}
              checked={providers[p.key] !== false}
              onChange={(e) => {
                mockdb.setProviderAvailable(p.key, (e.currentTarget as HTMLInputElement).checked);
                setProviders(mockdb.providers());
              }}
            />
            {p.key}
          </label>
        ))}
      </div>
      <div class="dev-fail">
        <input placeholder="command" data-dev="fail-cmd" value={cmd} onInput={(e) => setCmd((e.currentTarget as HTMLInputElement).value.trim())} />
        <input placeholder="text" data-dev="fail-text" value={text} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
        <select data-dev="fail-kind" value={kind} onChange={(e) => setKind((e.currentTarget as HTMLSelectElement).value as ErrorKind)}>
          {FAIL_KINDS.map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
        <button
          type="button"
          class="btn btn-plain small"
          data-dev="fail-add"
          disabled={!cmd}
          onClick={() => (world.failures.value = { ...fails, [cmd]: { text, kind } })}
        >
          Fail
        </button>
      </div>
      {Object.entries(fails).map(([c, f]) => (
        <div key={c} class="dev-failing">
          {c}: {f.text || '""'} ({f.kind}){' '}
          <button
            type="button"
            class="btn btn-plain small"
            onClick={() => {
              const next = { ...fails };
              delete next[c];
              world.failures.value = next;
            }}
          >
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
