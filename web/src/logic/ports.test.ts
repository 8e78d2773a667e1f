import { describe, expect, it } from 'vitest';
import { formatPortList, parseExternalPorts, parseTcpPortList, PORT_LIST_MESSAGES as M, scanPortsError } from './ports';

describe('generic TCP port list', () => {
  it.each([
    ['10000', [10000]],
    ['12000-12002, 10000', [10000, 12000, 12001, 12002]],
    ['12000–12001 12000', [12000, 12001]],
    ['  80 ,443,, 8080 ', [80, 443, 8080]],
  ])('accepts %j', (text, ports) => {
    expect(parseTcpPortList(text)).toEqual({ ports });
  });

  it.each([
    ['', M.empty],
    ['   ', M.empty],
    ['1,'.repeat(300), M.empty],
    ['80;443', M.syntax],
    ['ssh', M.syntax],
    ['0', M.range],
    ['65536', M.range],
    ['12005-12000', M.range],
    ['10000, 12000-12031', M.tooMany],
    ['1-40', M.tooMany],
  ])('refuses %j', (text, error) => {
    expect(parseTcpPortList(text)).toEqual({ error });
  });

  it('accepts exactly 32 ports and shows ranges collapsed', () => {
    const r = parseTcpPortList('10000 12000-12030');
    expect(r).toEqual({ ports: [10000, ...Array.from({ length: 31 }, (_, i) => 12000 + i)] });
    expect(formatPortList([12005, 10000, 12000, 12001, 12002, 12003, 12004])).toBe('10000, 12000–12005');
  });
});

describe('external scan ports', () => {
  it('sorts a valid list and refuses repeats, range and size faults', () => {
    expect(parseExternalPorts('443, 22 80')).toEqual({ ports: [22, 80, 443] });
    expect(parseExternalPorts('22,22')).toEqual({ error: 'Use unique ports between 1 and 65535.' });
    expect(parseExternalPorts('70000')).toEqual({ error: 'Use unique ports between 1 and 65535.' });
    expect(parseExternalPorts('')).toEqual({ error: 'Enter up to 100 TCP port numbers, separated by commas.' });
    expect(parseExternalPorts(Array.from({ length: 101 }, (_, i) => i + 1).join(','))).toEqual({
      error: 'Enter up to 100 TCP port numbers, separated by commas.',
    });
  });
});

describe('scan port lists', () => {
  it('follow the service rules and say which item is wrong', () => {
    const table: [string, string][] = [
      ['22, 80, 8000-8100', ''],
      [' 22 , 80 ', ''],
      ['', 'Enter ports such as 22, 80, 443, 8000-8100.'],
      ['abc', '“abc”: ports are numbers from 1 to 65535.'],
      ['0', '“0”: ports are numbers from 1 to 65535.'],
      ['22,,80', 'Remove the empty item between two commas.'],
      ['8100-8000', '“8100-8000”: a range runs from a lower to a higher port, up to 65535.'],
      ['1-2-3', '“1-2-3” is not a port or a range such as 8000-8100.'],
      ['1,'.repeat(2049), 'Enter ports such as 22, 80, 443, 8000-8100.'],
    ];
    for (const [text, error] of table) expect([text.slice(0, 20), scanPortsError(text)]).toEqual([text.slice(0, 20), error]);
  });
});
