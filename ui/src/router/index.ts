import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import { useUserStore } from '@/stores/user';
import { routes } from './routes';

/**
 * In-memory routing: navigation never loads another document. `startPath`
 * (see startRoute) is the first location, so the first navigation goes there.
 */
export function createAppRouter(startPath: string | null): Router {
  const history = createMemoryHistory();
  if (startPath !== null) history.replace(startPath);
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
