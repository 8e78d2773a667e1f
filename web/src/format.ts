// Texts and numbers as the UI shows them.

export const SEVERITY_LABEL: Record<string, string> = { info: 'Info', low: 'Low', medium: 'Moderate', high: 'High' };

export function severityLabel(s: string): string {
  return SEVERITY_LABEL[s] ?? (s ? s[0].toUpperCase() + s.slice(1) : 'Unrated');
}

export const STATUS_LABEL: Record<string, string> = { new: 'Open', acknowledged: 'Acknowledged', resolved: 'Resolved' };

// Bytes of a text in UTF-8, the unit of the service's length limits.
export const utf8Length = (t: string): number => new TextEncoder().encode(t).length;

export function isZeroTime(t: string | undefined): boolean {
  return !t || t.startsWith('0001-01-01');
}

export function parseTime(t: string | undefined): number {
  if (isZeroTime(t)) return 0;
  const ms = Date.parse(t as string);
  return Number.isFinite(ms) ? ms : 0;
}

export function relativeTime(t: string | number | undefined, now = Date.now()): string {
  const ms = typeof t === 'number' ? t : parseTime(t);
  if (!ms) return 'Never';
  const diff = Math.round((now - ms) / 1000);
  if (diff < 0) {
    const ahead = -diff;
    if (ahead < 60) return 'in a moment';
    if (ahead < 3600) return `in ${Math.round(ahead / 60)} min`;
    if (ahead < 86400) return `in ${Math.round(ahead / 3600)} h`;
    return `in ${Math.round(ahead / 86400)} d`;
  }
  if (diff < 45) return 'Just now';
  if (diff < 3600) return `${Math.max(1, Math.round(diff / 60))} min ago`;
  if (diff < 86400) return `${Math.round(diff / 3600)} h ago`;
  if (diff < 7 * 86400) return `${Math.round(diff / 86400)} d ago`;
  return new Date(ms).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

export function dateTime(t: string | number | undefined): string {
  const ms = typeof t === 'number' ? t : parseTime(t);
  if (!ms) return '—';
  return new Date(ms).toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// "Dec 19, 08:12:48": the year only when it is not this one.
export function shortDateTime(t: string | undefined): string {
  const ms = parseTime(t);
  if (!ms) return '—';
  const d = new Date(ms);
  const sameYear = d.getFullYear() === new Date().getFullYear();
  return d.toLocaleString(undefined, { ...(sameYear ? {} : { year: 'numeric' }), month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function count(n: number, one: string, many = one + 's'): string {
  return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}

export function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

export function megabytes(n: number): string {
  return `${(n / 1_000_000).toFixed(1)} MB`;
}

// A version-4 UUID in lower case.
export function uuid(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A service message ("ports must be between 1 and 65535") as a sentence.
export function sentence(text: string): string {
  const t = text.trim();
  if (!t) return t;
  return t[0].toUpperCase() + t.slice(1) + (/[.!?…]$/.test(t) ? '' : '.');
}
