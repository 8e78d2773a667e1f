import { describe, expect, it } from 'vitest';
import defaultPack from 'virtual:default-http-rules';
import { summarizeRules } from './httprules';

function pack(routes: number, detections = 0): string {
  let s = 'version: 1\nroutes:\n';
  for (let i = 0; i < routes; i++) s += `- id: r${i}\n  device: Device ${i % 3}\n  match: {}\n  response: {status: 404}\n`;
  if (detections) {
    s += 'detections:\n';
    for (let i = 0; i < detections; i++) s += `- id: d${i}\n`;
  }
  return s;
}

describe('HTTP rules summary', () => {
  it('counts the built-in pack', () => {
    const s = summarizeRules(defaultPack);
    expect(s).not.toBeNull();
    expect(s!.routes).toBeGreaterThan(5);
    expect(s!.devices).toContain('Network device');
  });

  it('counts routes, distinct devices and detections', () => {
    expect(summarizeRules(pack(4, 2))).toEqual({ routes: 4, devices: ['Device 0', 'Device 1', 'Device 2'], detections: 2 });
    expect(summarizeRules(pack(64, 16))?.routes).toBe(64);
  });

  it.each([
    ['empty', ''],
    ['65 routes', pack(65)],
    ['17 detections', pack(1, 17)],
    ['no routes', 'version: 1\nroutes: []\n'],
    ['version 2', pack(1).replace('version: 1', 'version: 2')],
    ['two documents', pack(1) + '---\n' + pack(1)],
    ['an alias', 'version: 1\nroutes:\n- &r {id: a, device: A}\n- *r\n'],
    ['a device that is no text', 'version: 1\nroutes:\n- {id: a, device: [A]}\n'],
    ['a route without device', 'version: 1\nroutes:\n- {id: a}\n'],
    ['broken YAML', 'version: 1\nroutes: [\n'],
    ['a list', '- 1\n'],
    ['over 24 KiB', pack(1) + '#' + 'x'.repeat(24_576) + '\n'],
  ])('has none for %s', (_, text) => {
    expect(summarizeRules(text)).toBeNull();
  });
});
