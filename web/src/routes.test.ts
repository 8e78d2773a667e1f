import { describe, expect, it } from 'vitest';
import { exploreHash, parseLaunch, parseRoute, storedPage } from './routes';

const TOKEN = 'ab'.repeat(32);
const ID = '0123456789abcdef01234567';

describe('launch fragment', () => {
  it('keeps a valid token and target and drops the rest', () => {
    expect(parseLaunch(`#launch=${TOKEN}&target=${encodeURIComponent('incident/' + ID)}`)).toEqual({ token: TOKEN, replacement: '#incident/' + ID });
    expect(parseLaunch(`#launch=${TOKEN}&target=notifications`)).toEqual({ token: TOKEN, replacement: '#notifications' });
    expect(parseLaunch(`#launch=${TOKEN}&target=settings`)).toEqual({ token: TOKEN, replacement: '' });
    expect(parseLaunch(`#launch=${TOKEN.toUpperCase()}`)).toEqual({ token: '', replacement: '' });
    expect(parseLaunch('#launch=short&target=incident/' + ID.toUpperCase())).toEqual({ token: '', replacement: '' });
    expect(parseLaunch('#alerts')).toBeNull();
  });
});

describe('hash routes', () => {
  it.each([
    ['#incident/' + ID, { page: 'Alerts', incident: ID }],
    ['#incident/xyz', null],
    ['#activity', { page: 'Alerts' }],
    ['#notifications', { page: 'Settings', section: 'Notifications' }],
    ['#devices', { page: 'Explore' }],
    ['#explore?ip=10.0.0.2&port=22&returnTo=' + ID, { page: 'Explore', link: { ip: '10.0.0.2', port: 22, returnTo: ID } }],
    ['#explore?port=0&tab=other&ip=' + 'x'.repeat(101), { page: 'Explore', link: {} }],
    ['#nothing', null],
  ])('%s', (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it('writes explore links that read back', () => {
    const link = { view: 'services', port: 443 };
    expect(parseRoute(exploreHash(link))).toEqual({ page: 'Explore', link });
  });

  it('reads older page names', () => {
    expect([storedPage('Activity'), storedPage('Devices'), storedPage('Decoys'), storedPage('junk')]).toEqual(['Alerts', 'Explore', 'Decoys', 'Home']);
  });
});
