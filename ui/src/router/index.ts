import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import { useUserStore } from '@/stores/user';
import { routes } from './routes';

/**
 * In-memory routing: navigation never changes the window's address. A start
 * fragment "#/..." is the first location, so the first navigation goes there.
 */
export function createAppRouter(startFragment: string): Router {
  const history = createMemoryHistory();
  if (startFragment.startsWith('#/')) history.replace(startFragment.slice(1));
  const router = createRouter({ history, routes });

  router.beforeEach(async (to) => {
    if (!to.matched.some((record) => record.meta.requiresAuth)) return true;
    const user = useUserStore();
    if (!user.loggedIn) await user.refreshSession().catch(() => undefined);
    if (user.loggedIn) return true;
    return to.fullPath === '/home' ? { path: '/auth/login' } : { path: '/auth/login', query: { redirect: to.fullPath } };
  });
  return router;
}
