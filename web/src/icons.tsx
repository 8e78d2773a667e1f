// The UI's icons: simple strokes on a 24-unit grid, drawn in the current text colour.
import type { JSX } from 'preact';

const PATHS: Record<string, string> = {
  home: 'M3 11 12 4l9 7M5 10v10h5v-6h4v6h5V10',
  alert: 'M12 3 2.5 20h19L12 3zM12 10v4.5M12 17.5v.01',
  explore: 'M11 4a7 7 0 1 0 0 14 7 7 0 1 0 0-14zM16 16l5 5',
  decoy: 'M12 3 4 6v6c0 5 3.4 8.4 8 9.5 4.6-1.1 8-4.5 8-9.5V6l-8-3zM12 9v4M12 16v.01',
  settings: 'M12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-2.9 1.2V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-2.9-1.2l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1A1.7 1.7 0 0 0 3 14H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.2-2.9l-.1-.1A2 2 0 1 1 7 4.2l.1.1A1.7 1.7 0 0 0 10 3.1V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 2.9 1.2l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0 1.2 2.9H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
  bug: 'M8 8a4 4 0 0 1 8 0M6 10h12v5a6 6 0 0 1-12 0v-5zM12 10v11M3 13h3M18 13h3M4 19l2.5-2M20 19l-2.5-2M4 7l2.5 2M20 7l-2.5 2',
  help: 'M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7M12 17v.01',
  menu: 'M4 6h16M4 12h16M4 18h16',
  close: 'M6 6l12 12M18 6 6 18',
  sun: 'M12 8a4 4 0 1 0 0 8 4 4 0 1 0 0-8zM12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4',
  moon: 'M20 14.5A8 8 0 0 1 9.5 4 8 8 0 1 0 20 14.5z',
  check: 'M5 12.5 10 17 19 7',
  chevron: 'M9 6l6 6-6 6',
  back: 'M15 6l-6 6 6 6',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  refresh: 'M20 11a8 8 0 0 0-14.5-4.5L4 8M4 4v4h4M4 13a8 8 0 0 0 14.5 4.5L20 16M20 20v-4h-4',
  logout: 'M9 4H5v16h4M16 8l4 4-4 4M20 12H9',
  power: 'M12 3v8M6.3 6.3a8 8 0 1 0 11.4 0',
  device: 'M4 5h16v11H4zM9 20h6M12 16v4',
  network: 'M12 4a2 2 0 1 0 0 4 2 2 0 1 0 0-4zM5 16a2 2 0 1 0 0 4 2 2 0 1 0 0-4zM19 16a2 2 0 1 0 0 4 2 2 0 1 0 0-4zM12 8v4M12 12l-6 4M12 12l6 4',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4l2-2zM10 20a2 2 0 0 0 4 0',
  pause: 'M8 5v14M16 5v14',
  play: 'M7 5v14l12-7-12-7z',
  plus: 'M12 5v14M5 12h14',
  trash: 'M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3',
  lock: 'M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3',
  clock: 'M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM12 7v5l3 2',
  scan: 'M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4M4 12h16',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  shield: 'M12 3 4 6v6c0 5 3.4 8.4 8 9.5 4.6-1.1 8-4.5 8-9.5V6l-8-3zM8.5 12l2.5 2.5 4.5-5',
};

export function Icon({ name, size = 18, class: cls }: { name: keyof typeof PATHS | string; size?: number; class?: string }): JSX.Element {
  return (
    <svg class={'icon ' + (cls ?? '')} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d={PATHS[name] ?? ''} />
    </svg>
  );
}

export function Mark({ size = 32 }: { size?: number }): JSX.Element {
  return (
    <svg class="mark" width={size} height={size} viewBox="0 0 128 128" aria-hidden="true" focusable="false">
      <rect width="128" height="128" rx="28" fill="#202c40" />
      <path d="M64 20 100 35v27c0 23-15 39-36 46-21-7-36-23-36-46V35z" fill="#f4c45e" />
      <path d="M64 40a20 20 0 1 0 0 40 20 20 0 1 0 0-40zm0 10a10 10 0 1 1 0 20 10 10 0 1 1 0-20z" fill="#202c40" />
      <circle cx="64" cy="60" r="5" fill="#202c40" />
    </svg>
  );
}
