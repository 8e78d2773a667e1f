// The one way the UI talks to the dashboard: session headers, time-outs and error texts.
import type { Session } from './types';

const SESSION_KEY = 'vellastone.local-session';
export const TIMEOUT_MESSAGE = 'The local connection timed out. Check the connection and try again.';
export const FAILED_MESSAGE = 'The request could not be completed.';
export const UNAVAILABLE_MESSAGE = 'This part of Vellastone is not available in this version.';
const DOWNLOAD_FAILED = 'Reopen Vellastone to download this file.';

let csrfToken = '';
let pendingLaunch = '';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // The route does not exist in this dashboard or service build.
    readonly missing = false,
    // The reply's decoded body, for members beside the error text.
    readonly reply: unknown = undefined,
    // The request failed before any reply came, and not for its time-out.
    readonly unreachable = false,
  ) {
    super(message);
  }
}

// Routes that answered as absent from this build are not asked again until the page reloads, so
// that pollers do not keep knocking on them.
const missingRoutes = new Map<string, ApiError>();

function routeKey(method: string, path: string): string {
  return method + ' ' + path.split('?')[0];
}

export function setPendingLaunch(token: string): void {
  pendingLaunch = token;
}

export function setCsrf(token: string): void {
  csrfToken = token;
}

function storedSession(): string {
  try {
    return sessionStorage.getItem(SESSION_KEY) ?? '';
  } catch {
    return '';
  }
}

// The full path of an API call: "/api/..." as it stands, anything else below /api/v1.
export function apiPath(path: string): string {
  return path.startsWith('/api/') ? path : '/api/v1' + path;
}

// Time-out of a call in milliseconds, 0 for none.
export function timeoutFor(path: string, method: string): number {
  if (path.startsWith('/api/port-setup')) return method === 'GET' ? 35_000 : 180_000;
  return method === 'GET' ? 12_000 : 0;
}

export function sessionHeaders(): Record<string, string> {
  const headers: Record<string, string> = {};
  if (csrfToken) headers['X-CSRF-Token'] = csrfToken;
  const local = storedSession();
  if (local) headers['X-Vellastone-Session'] = local;
  if (pendingLaunch) headers['X-Vellastone-Launch'] = pendingLaunch;
  return headers;
}

export interface Reply<T> {
  data: T;
  headers: Headers;
}

export interface CallOptions {
  method?: string;
  body?: unknown;
  signal?: AbortSignal;
}

export async function callWithHeaders<T>(path: string, options: CallOptions = {}): Promise<Reply<T>> {
  const full = apiPath(path);
  const method = options.method ?? 'GET';
  const known = missingRoutes.get(routeKey(method, full));
  if (known) throw known;
  const controller = new AbortController();
  const limit = timeoutFor(full, method);
  let timedOut = false;
  const timer = limit > 0 ? setTimeout(() => ((timedOut = true), controller.abort()), limit) : undefined;
  const abort = () => controller.abort();
  options.signal?.addEventListener('abort', abort);
  let res: Response;
  try {
    res = await fetch(full, {
      method,
      headers: { 'Content-Type': 'application/json', ...sessionHeaders() },
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
      signal: controller.signal,
      credentials: 'same-origin',
    });
  } catch (err) {
    if (timedOut) throw new ApiError(TIMEOUT_MESSAGE, 0);
    if (options.signal?.aborted) throw err;
    throw new ApiError(FAILED_MESSAGE, 0, false, undefined, true);
  } finally {
    if (timer) clearTimeout(timer);
    options.signal?.removeEventListener('abort', abort);
  }
  const text = await res.text().catch(() => '');
  let value: unknown = undefined;
  try {
    value = text ? JSON.parse(text) : undefined;
  } catch {
    value = undefined;
  }
  if (!res.ok) {
    const message = value && typeof value === 'object' && typeof (value as { error?: unknown }).error === 'string'
      ? (value as { error: string }).error
      : FAILED_MESSAGE;
    const missing = (res.status === 404 && text === '') || (res.status === 503 && /not available in this version/.test(message));
    const err = new ApiError(missing && res.status === 404 ? UNAVAILABLE_MESSAGE : message, res.status, missing, value);
    if (missing) missingRoutes.set(routeKey(method, full), err);
    throw err;
  }
  if (full === '/api/session') noteSession(value as Session);
  return { data: value as T, headers: res.headers };
}

// True when the dashboard no longer answers at all: a request of its own fails before any reply,
// as it does at once against a closed listener. A dashboard that is only slow is not gone.
export async function dashboardGone(limitMs = 5000): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  try {
    await fetch('/api/health', { cache: 'no-store', signal: controller.signal, credentials: 'same-origin' });
    return false;
  } catch {
    return !controller.signal.aborted;
  } finally {
    clearTimeout(timer);
  }
}

export async function call<T>(path: string, options: CallOptions = {}): Promise<T> {
  return (await callWithHeaders<T>(path, options)).data;
}

function noteSession(s: Session | undefined): void {
  pendingLaunch = '';
  if (!s) return;
  csrfToken = s.csrf ?? '';
  if (s.local && s.authenticated && s.csrf) {
    try {
      sessionStorage.setItem(SESSION_KEY, s.csrf);
    } catch {
      // A browser without session storage keeps the session for this page only.
    }
  }
}

// Saves the reply of a plain GET under the given file name.
export async function download(path: string, fileName: string): Promise<void> {
  let res: Response;
  try {
    res = await fetch(path, { headers: sessionHeaders(), credentials: 'same-origin' });
  } catch {
    throw new ApiError(DOWNLOAD_FAILED, 0);
  }
  if (!res.ok) throw new ApiError(DOWNLOAD_FAILED, res.status);
  saveBlob(await res.blob(), fileName);
}

export function saveJSON(value: unknown, fileName: string): void {
  saveBlob(new Blob([JSON.stringify(value, null, 2) + '\n'], { type: 'application/json' }), fileName);
}

export function saveBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function errorText(err: unknown): string {
  return err instanceof Error && err.message ? err.message : FAILED_MESSAGE;
}
