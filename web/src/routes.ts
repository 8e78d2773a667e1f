// The address fragment: launch tokens, deep links and the pages they open.

export type Page = 'Home' | 'Alerts' | 'Explore' | 'Decoys' | 'Settings';

export interface ExploreLink {
  tab?: string;
  ip?: string;
  mac?: string;
  network?: string;
  view?: string;
  port?: number;
  services?: string;
  returnTo?: string;
}

export type Route =
  | { page: 'Alerts'; incident?: string }
  | { page: 'Settings'; section?: string }
  | { page: 'Decoys' }
  | { page: 'Explore'; link?: ExploreLink }
  | null;

const HEX24 = /^[0-9a-f]{24}$/;
const HEX64 = /^[0-9a-f]{64}$/;

export function validTarget(target: string): boolean {
  return target === 'notifications' || target === 'decoys' || (target.startsWith('incident/') && HEX24.test(target.slice(9)));
}

// A launch fragment's token (when valid) and the fragment that replaces it.
export function parseLaunch(hash: string): { token: string; replacement: string } | null {
  if (!hash.startsWith('#launch=')) return null;
  const params = new URLSearchParams(hash.slice(1));
  const launch = params.get('launch') ?? '';
  const target = params.get('target') ?? '';
  return {
    token: HEX64.test(launch) ? launch : '',
    replacement: validTarget(target) ? '#' + target : '',
  };
}

function limited(value: string | null, max: number): string | undefined {
  return value && value.length <= max ? value : undefined;
}

export function parseRoute(hash: string): Route {
  const h = hash.startsWith('#') ? hash.slice(1) : hash;
  if (h.startsWith('incident/')) {
    const id = h.slice(9);
    return HEX24.test(id) ? { page: 'Alerts', incident: id } : null;
  }
  switch (h) {
    case 'alerts':
    case 'activity':
      return { page: 'Alerts' };
    case 'notifications':
      return { page: 'Settings', section: 'Notifications' };
    case 'decoys':
      return { page: 'Decoys' };
    case 'explore':
    case 'devices':
      return { page: 'Explore' };
  }
  if (h.startsWith('explore?')) {
    const q = new URLSearchParams(h.slice(8));
    const link: ExploreLink = {};
    if (q.get('tab') === 'alerts') link.tab = 'alerts';
    link.ip = limited(q.get('ip'), 100);
    link.mac = limited(q.get('mac'), 40);
    link.network = limited(q.get('network'), 256);
    if (q.get('view') === 'services') link.view = 'services';
    const port = Number(q.get('port'));
    if (Number.isInteger(port) && port >= 1 && port <= 65535) link.port = port;
    link.services = limited(q.get('services'), 256);
    const back = q.get('returnTo') ?? '';
    if (HEX24.test(back)) link.returnTo = back;
    for (const k of Object.keys(link) as (keyof ExploreLink)[]) if (link[k] === undefined) delete link[k];
    return { page: 'Explore', link };
  }
  return null;
}

export function exploreHash(link: ExploreLink): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(link)) if (v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? '#explore?' + s : '#explore';
}

// The page stored under "oq-page", with the older names read as their successors.
export function storedPage(value: string | null): Page {
  switch (value) {
    case 'Home':
    case 'Alerts':
    case 'Explore':
    case 'Decoys':
    case 'Settings':
      return value;
    case 'Activity':
      return 'Alerts';
    case 'Devices':
      return 'Explore';
    default:
      return 'Home';
  }
}
