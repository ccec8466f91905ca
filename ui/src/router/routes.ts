import type { RouteLocationNormalizedLoaded, RouteMeta, RouteRecordRaw } from 'vue-router';
import { accountViews } from './accountViews';
import { settingsViews } from './settingsViews';

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean;
    keepAlive?: boolean;
    authTab?: 'login' | 'register' | 'forget';
    /** catalogue key of the page title, for pages still to be built */
    titleKey?: string;
  }
}

// Views still to be built show their title through this one placeholder.
const Pending = () => import('@/views/PendingView.vue');
const Auth = () => import('@/views/AuthView.vue');
const numberId = (route: RouteLocationNormalizedLoaded) => ({ id: Number(route.params.id) });

const pending = (
  path: string,
  name: string,
  titleKey: string,
  extra: { props?: true | typeof numberId; meta?: RouteMeta } = {},
): RouteRecordRaw => ({
  path,
  name,
  component: accountViews[name] ?? settingsViews[name] ?? Pending,
  props: extra.props ?? false,
  meta: { titleKey, ...extra.meta },
});
const topLevel = { meta: { requiresAuth: true, keepAlive: true } };

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/home' },
  { path: '/onboarding', name: 'onboarding', component: () => import('@/views/OnboardingView.vue') },
  { path: '/auth/login', name: 'auth-login', component: Auth, meta: { authTab: 'login' } },
  { path: '/auth/register', name: 'auth-register', component: Auth, meta: { authTab: 'register' } },
  { path: '/auth/forget', name: 'auth-forget', component: Auth, meta: { authTab: 'forget' } },
  {
    path: '/home',
    name: 'home',
    component: () => import('@/views/HomeView.vue'),
    meta: { requiresAuth: true, keepAlive: true },
  },
  { path: '/nodes', name: 'nodes', component: () => import('@/views/NodesView.vue'), ...topLevel },
  pending('/vip', 'vip', 'vip.title', topLevel),
  {
    path: '/profile',
    component: () => import('@/views/ProfileFrame.vue'),
    meta: { requiresAuth: true, keepAlive: true },
    children: [
      { path: '', redirect: '/profile/index' },
      pending('index', 'profile-index', 'profile.title'),
      pending('orders', 'orders', 'orders.title'),
      pending('orders/:tradeNo', 'order-detail', 'orders.detail_title', { props: true }),
      pending('invite', 'invite', 'invite.title'),
      { path: 'tickets', name: 'tickets', component: () => import('@/views/TicketsView.vue') },
      pending('tickets/new', 'tickets-new', 'tickets.new_title'),
      pending('tickets/:id', 'tickets-detail', 'tickets.detail_title', { props: numberId }),
      { path: 'notices', name: 'notices', component: () => import('@/views/NoticesView.vue') },
      pending('notices/:id', 'notice-detail', 'notices.title', { props: numberId }),
      pending('devices', 'devices', 'devices.title'),
      pending('settings', 'settings', 'settings.title'),
      {
        path: 'settings/change-password',
        name: 'settings-change-password',
        component: () => import('@/views/ChangePasswordView.vue'),
      },
      pending('settings/about', 'settings-about', 'about.title'),
      pending('settings/advanced', 'settings-advanced', 'advanced.title'),
      pending('settings/advanced/profiles', 'advanced-profiles', 'advanced.profiles'),
      pending('settings/advanced/providers', 'advanced-providers', 'advanced.providers'),
      pending('settings/advanced/override', 'advanced-override', 'advanced.override'),
      pending('settings/advanced/meta-feature', 'advanced-meta-feature', 'advanced.meta_feature'),
      pending('settings/advanced/network', 'advanced-network', 'advanced.network'),
      pending('settings/advanced/logs', 'advanced-logs', 'advanced.logs'),
    ],
  },
];

/** Kept-alive views are cached by route name, all others by full path. */
export function cacheKey(route: Pick<RouteLocationNormalizedLoaded, 'meta' | 'name' | 'fullPath'>): string {
  return route.meta.keepAlive && route.name != null ? `name:${String(route.name)}` : `path:${route.fullPath}`;
}

/** Sign-in and onboarding pages use the plain layout; everything else the main one. */
export const usesPlainLayout = (path: string): boolean => path.startsWith('/auth/') || path.startsWith('/onboarding');
