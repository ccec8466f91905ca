import { afterEach, describe, expect, it } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import { keepRouteInAddress, startRoute } from '@/router/addressRoute';

describe('the route kept in the page address', () => {
  it.each([
    ['a window named by its start fragment', '', '#/onboarding', '/onboarding'],
    ['the fragment wins over a kept route', '?route=%2Fnodes', '#/auth/login', '/auth/login'],
    ['a rebuilt page starts at its kept route', '?route=%2Fnodes', '', '/nodes'],
    ['with the route\'s own query', '?route=%2Fauth%2Flogin%3Fredirect%3D%2Fvip', '', '/auth/login?redirect=/vip'],
    ['nothing kept', '', '', null],
    ['not a path of the page', '?route=https%3A%2F%2Fexample.test%2F', '', null],
    ['another origin by a double slash', '?route=%2F%2Fexample.test', '', null],
  ])('%s', (_what, search, hash, expected) => {
    expect(startRoute(search, hash)).toBe(expected);
  });

  describe('after each navigation', () => {
    afterEach(() => window.history.replaceState(null, '', '/'));

    it('names the route shown and keeps the fragment, so a page built from the address starts there', async () => {
      window.history.replaceState(null, '', '/index.html#/onboarding');
      const component = { template: '<p />' };
      const router = createRouter({
        history: createMemoryHistory(),
        routes: ['/home', '/nodes', '/auth/login'].map((path) => ({ path, component })),
      });
      keepRouteInAddress(router);
      await router.push('/nodes');
      expect(window.location.hash).toBe('#/onboarding');
      expect(startRoute(window.location.search, '')).toBe('/nodes');
      await router.push('/auth/login?redirect=/home');
      expect(startRoute(window.location.search, '')).toBe('/auth/login?redirect=/home');
      expect(window.location.pathname).toBe('/index.html');
    });
  });
});
