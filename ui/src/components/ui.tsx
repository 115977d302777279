import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';
import { LoaderCircle } from 'lucide-preact';

export function Spinner({ size = 14 }: { size?: number }) {
  return <LoaderCircle size={size} class="spin" aria-hidden="true" />;
}

export function Toggle(props: { checked: boolean; disabled?: boolean; label: string; onChange: (v: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      class={`toggle${props.checked ? ' on' : ''}`}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="knob" />
    </button>
  );
}

export function Card(props: { title?: ComponentChildren; aside?: ComponentChildren; class?: string; children?: ComponentChildren }) {
  return (
    <section class={`card ${props.class ?? ''}`}>
      {(props.title || props.aside) && (
        <header class="card-head">
          <h2>{props.title}</h2>
          {props.aside}
        </header>
      )}
      {props.children}
    </section>
  );
}

export function Row(props: { title: ComponentChildren; sub?: ComponentChildren; children?: ComponentChildren; disabled?: boolean }) {
  return (
    <div class={`row${props.disabled ? ' dim' : ''}`}>
      <div class="row-text">
        <div class="row-title">{props.title}</div>
        {props.sub && <div class="row-sub">{props.sub}</div>}
      </div>
      <div class="row-aside">{props.children}</div>
    </div>
  );
}

type BtnProps = ButtonHTMLAttributes<HTMLButtonElement> & { variant?: 'primary' | 'ghost' | 'danger' | 'plain'; busy?: boolean; disabled?: boolean };

export function Button({ variant = 'plain', busy, children, class: cls, ...rest }: BtnProps) {
  return (
    <button type="button" class={`btn btn-${variant} ${cls ?? ''}`} {...rest}>
      {busy && <Spinner />}
      {children}
    </button>
  );
}

export function GameIcon({ mono, size = 'md' }: { mono: string; size?: 'sm' | 'md' | 'lg' }) {
  return <span class={`game-icon gi-${size}`}>{mono}</span>;
}

/** Flags drawn in SVG: emoji flags are missing from many Linux and Windows fonts. */
export function Flag({ country }: { country: string }) {
  if (country === 'DE') {
    return (
      <svg class="flag" viewBox="0 0 5 3" aria-label="DE">
        <rect width="5" height="1" fill="#000" />
        <rect y="1" width="5" height="1" fill="#dd0000" />
        <rect y="2" width="5" height="1" fill="#ffce00" />
      </svg>
    );
  }
  if (country === 'SE') {
    return (
      <svg class="flag" viewBox="0 0 16 10" aria-label="SE">
        <rect width="16" height="10" fill="#006aa7" />
        <rect x="5" width="2" height="10" fill="#fecc00" />
        <rect y="4" width="16" height="2" fill="#fecc00" />
      </svg>
    );
  }
  return <span class="flag flag-text">{country}</span>;
}

const PROVIDER_STYLE: Record<string, { letter: string; bg: string; fg: string }> = {
  yandex: { letter: 'Я', bg: '#fc3f1d', fg: '#fff' }, // i18n-ignore: a logo letter
  discord: { letter: 'D', bg: '#5865f2', fg: '#fff' },
  google: { letter: 'G', bg: '#ffffff', fg: '#4285f4' },
  steam: { letter: 'S', bg: '#1b2838', fg: '#c7d5e0' },
  invite: { letter: '#', bg: '#262626', fg: '#d4d4d4' },
};

export function ProviderIcon({ provider, size = 18 }: { provider: string; size?: number }) {
  const s = PROVIDER_STYLE[provider] ?? PROVIDER_STYLE.invite;
  return (
    <span class="provider-icon" style={{ background: s.bg, color: s.fg, width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.6)}px` }} aria-hidden="true">
      {s.letter}
    </span>
  );
}
