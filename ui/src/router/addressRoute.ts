import type { Router } from 'vue-router';

/**
 * The page keeps its current route in its own address (`?route=/nodes`).
 * Routing stays in memory; the address only lets the native side build a
 * released page again where the user left it, and a page started with one
 * begins there.
 */
export const ROUTE_PARAM = 'route';

const isAppPath = (path: string) => path.startsWith('/') && !path.startsWith('//');

/** The first location: a start fragment "#/..." names the window, else the kept route. */
export function startRoute(search: string, hash: string): string | null {
  if (hash.startsWith('#/')) return hash.slice(1);
  const kept = new URLSearchParams(search).get(ROUTE_PARAM);
  return kept !== null && isAppPath(kept) ? kept : null;
}

/** `href` with its kept route replaced by `fullPath`; the fragment stays. */
export function addressWithRoute(href: string, fullPath: string): string {
  const url = new URL(href);
  url.searchParams.set(ROUTE_PARAM, fullPath);
  return url.toString();
}

/** After every navigation the address names the route now shown. */
export function keepRouteInAddress(router: Router): void {
  router.afterEach((to, _from, failure) => {
    if (failure) return;
    window.history.replaceState(window.history.state, '', addressWithRoute(window.location.href, to.fullPath));
  });
}
