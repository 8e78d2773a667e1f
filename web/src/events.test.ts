import { describe, expect, it } from 'vitest';
import { BlockReader, MAX_PENDING } from './events';

describe('event stream blocks', () => {
  it('counts data blocks across chunk borders and ignores comments', () => {
    const r = new BlockReader();
    expect(r.push(': connected\n\n')).toBe(0);
    expect(r.push('data: {"type":"event"}\n')).toBe(0);
    expect(r.push('\ndata: {"type":"config"}\n\ndata: {"ty')).toBe(2);
    expect(r.push('pe":"x"}\r\n\r\n: keepalive\n\n')).toBe(1);
  });

  it('gives up on a line that never ends', () => {
    const r = new BlockReader();
    expect(r.push('data: ' + 'x'.repeat(MAX_PENDING))).toBe(-1);
  });
});
