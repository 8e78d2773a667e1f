// Small building blocks shared by every page.
import { Component, type ButtonHTMLAttributes, type ComponentChildren } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import { severityLabel } from './format';
import { Icon } from './icons';

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  kind?: 'primary' | 'secondary' | 'ghost' | 'danger';
  small?: boolean;
  icon?: string;
  disabled?: boolean;
  busy?: boolean;
  type?: 'button' | 'submit';
};

export function Button({ kind = 'secondary', small, icon, busy, children, class: cls, disabled, type = 'button', ...rest }: ButtonProps) {
  return (
    <button type={type} class={`btn btn-${kind}${small ? ' btn-small' : ''} ${cls ?? ''}`} disabled={disabled || busy} aria-busy={busy || undefined} {...rest}>
      {busy ? <span class="spinner spinner-inline" aria-hidden="true" /> : icon ? <Icon name={icon} size={small ? 15 : 17} /> : null}
      {children}
    </button>
  );
}

export function Switch({ checked, onChange, label, hint, disabled, id }: { checked: boolean; onChange: (v: boolean) => void; label: ComponentChildren; hint?: ComponentChildren; disabled?: boolean; id?: string }) {
  const auto = useId();
  const sid = id ?? auto;
  return (
    <div class={`switch-row${disabled ? ' is-disabled' : ''}`}>
      <div class="switch-text">
        <label for={sid} class="switch-label">{label}</label>
        {hint ? <div class="hint">{hint}</div> : null}
      </div>
      <button id={sid} type="button" role="switch" aria-checked={checked} class={`switch${checked ? ' on' : ''}`} disabled={disabled} onClick={() => onChange(!checked)}>
        <span class="switch-knob" />
      </button>
    </div>
  );
}

export function Field({ label, hint, error, children, id }: { label: ComponentChildren; hint?: ComponentChildren; error?: string; children: (id: string) => ComponentChildren; id?: string }) {
  const auto = useId();
  const fid = id ?? auto;
  return (
    <div class={`field${error ? ' has-error' : ''}`}>
      <label for={fid}>{label}</label>
      {children(fid)}
      {hint && !error ? <div class="hint">{hint}</div> : null}
      {error ? <div class="field-error" role="alert">{error}</div> : null}
    </div>
  );
}

export function SeverityBadge({ severity }: { severity: string }) {
  return <span class={`badge sev-${severity || 'none'}`}>{severityLabel(severity)}</span>;
}

export function Badge({ tone = 'muted', children }: { tone?: string; children: ComponentChildren }) {
  return <span class={`badge tone-${tone}`}>{children}</span>;
}

export function Card({ title, actions, children, class: cls, id }: { title?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren; class?: string; id?: string }) {
  return (
    <section class={`card ${cls ?? ''}`} id={id}>
      {title || actions ? (
        <header class="card-head">
          {title ? <h2>{title}</h2> : <span />}
          {actions ? <div class="card-actions">{actions}</div> : null}
        </header>
      ) : null}
      {children}
    </section>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <div class="spinner-wrap" role="status">
      <span class="spinner" aria-hidden="true" />
      {label ? <span>{label}</span> : <span class="sr-only">Loading</span>}
    </div>
  );
}

export function Empty({ icon = 'check', title, children, action }: { icon?: string; title: string; children?: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class="empty">
      <div class="empty-icon"><Icon name={icon} size={26} /></div>
      <h3>{title}</h3>
      {children ? <p>{children}</p> : null}
      {action ? <div class="empty-action">{action}</div> : null}
    </div>
  );
}

export function Notice({ tone = 'info', title, children, actions }: { tone?: 'info' | 'warn' | 'bad' | 'good'; title: ComponentChildren; children?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <div class={`notice notice-${tone}`} role={tone === 'bad' ? 'alert' : 'status'}>
      <div class="notice-body">
        <strong>{title}</strong>
        {children ? <div class="notice-text">{children}</div> : null}
      </div>
      {actions ? <div class="notice-actions">{actions}</div> : null}
    </div>
  );
}

export function Progress({ value, max, label }: { value: number; max: number; label: string }) {
  const pct = max > 0 ? Math.min(100, Math.round((value / max) * 100)) : 0;
  return (
    <div class="progress-wrap">
      <div class="progress-label"><span>{label}</span><span class="num">{pct}%</span></div>
      <div class="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div class="progress-bar" style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

export function Tabs<T extends string>({ tabs, value, onChange, label }: { tabs: { id: T; label: ComponentChildren }[]; value: T; onChange: (t: T) => void; label: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const i = tabs.findIndex((t) => t.id === value);
    const next = tabs[(i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    onChange(next.id);
    requestAnimationFrame(() => ref.current?.querySelector<HTMLButtonElement>('[aria-selected="true"]')?.focus());
  };
  return (
    <div class="tabs" role="tablist" aria-label={label} ref={ref} onKeyDown={onKey}>
      {tabs.map((t) => (
        <button type="button" role="tab" aria-selected={t.id === value} tabIndex={t.id === value ? 0 : -1} class={`tab${t.id === value ? ' active' : ''}`} onClick={() => onChange(t.id)}>
          {t.label}
        </button>
      ))}
    </div>
  );
}

export function Dialog({ title, subtitle, onClose, children, footer, wide }: { title: ComponentChildren; subtitle?: ComponentChildren; onClose: () => void; children: ComponentChildren; footer?: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>('input, textarea, select, button:not(.dialog-close)') ?? ref.current?.querySelector<HTMLElement>('button');
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
      if (e.key === 'Tab' && ref.current) {
        const items = [...ref.current.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled]), textarea, select, a[href], [tabindex="0"]')];
        if (items.length === 0) return;
        const last = items[items.length - 1];
        if (e.shiftKey && document.activeElement === items[0]) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          items[0].focus();
        }
      }
    };
    document.addEventListener('keydown', onKey);
    document.body.classList.add('has-dialog');
    return () => {
      document.removeEventListener('keydown', onKey);
      document.body.classList.remove('has-dialog');
      before?.focus?.();
    };
  }, []);
  return (
    <div class="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class={`dialog${wide ? ' dialog-wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby={titleId} ref={ref}>
        <header class="dialog-head">
          <div>
            <h2 id={titleId}>{title}</h2>
            {subtitle ? <div class="dialog-sub">{subtitle}</div> : null}
          </div>
          <button type="button" class="icon-btn dialog-close" aria-label="Close" onClick={onClose}><Icon name="close" /></button>
        </header>
        <div class="dialog-body">{children}</div>
        {footer ? <footer class="dialog-foot">{footer}</footer> : null}
      </div>
    </div>
  );
}

export function Confirm({ title, children, confirm, danger, onConfirm, onClose, busy }: { title: string; children: ComponentChildren; confirm: string; danger?: boolean; onConfirm: () => void; onClose: () => void; busy?: boolean }) {
  return (
    <Dialog title={title} onClose={onClose} footer={<>
      <Button kind="ghost" onClick={onClose}>Cancel</Button>
      <Button kind={danger ? 'danger' : 'primary'} onClick={onConfirm} busy={busy}>{confirm}</Button>
    </>}>
      {children}
    </Dialog>
  );
}

export function Facts({ items }: { items: [ComponentChildren, ComponentChildren][] }) {
  return (
    <dl class="facts">
      {items.map(([k, v]) => (
        <div class="fact">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function ErrorText({ text }: { text: string }) {
  return text ? <div class="form-error" role="alert">{text}</div> : null;
}

// Holds a page's fault to the page: a plain message and a way back in its place, while the
// navigation around it keeps working. The fault still goes to the console for whoever debugs it.
export class PageBoundary extends Component<{ children: ComponentChildren; actions: ComponentChildren }, { error: string }> {
  state = { error: '' };
  static getDerivedStateFromError(err: unknown) {
    return { error: err instanceof Error && err.message ? err.message : String(err) || 'unknown error' };
  }
  componentDidCatch(err: unknown) {
    console.error('A page failed to show:', err);
  }
  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div class="page">
        <Notice tone="bad" title="This page could not be shown" actions={this.props.actions}>
          Something in it did not work as expected. Other pages keep working. ({this.state.error})
        </Notice>
      </div>
    );
  }
}
