import type { RouteLocationNormalizedLoaded, RouteRecordRaw } from 'vue-router';

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean;
    keepAlive?: boolean;
    authTab?: 'login' | 'register' | 'forget';
  }
}

// Every view's code is loaded on its first use.
const Auth = () => import('@/views/AuthView.vue');
const numberId = (route: RouteLocationNormalizedLoaded) => ({ id: Number(route.params.id) });
const topLevel = { meta: { requiresAuth: true, keepAlive: true } };

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/home' },
  { path: '/onboarding', name: 'onboarding', component: () => import('@/views/OnboardingView.vue') },
  { path: '/auth/login', name: 'auth-login', component: Auth, meta: { authTab: 'login' } },
  { path: '/auth/register', name: 'auth-register', component: Auth, meta: { authTab: 'register' } },
  { path: '/auth/forget', name: 'auth-forget', component: Auth, meta: { authTab: 'forget' } },
  { path: '/home', name: 'home', component: () => import('@/views/HomeView.vue'), ...topLevel },
  { path: '/nodes', name: 'nodes', component: () => import('@/views/NodesView.vue'), ...topLevel },
  { path: '/vip', name: 'vip', component: () => import('@/views/VipView.vue'), ...topLevel },
  {
    path: '/profile',
    component: () => import('@/views/ProfileFrame.vue'),
    ...topLevel,
    children: [
      { path: '', redirect: '/profile/index' },
      { path: 'index', name: 'profile-index', component: () => import('@/views/ProfileView.vue') },
      { path: 'orders', name: 'orders', component: () => import('@/views/OrdersView.vue') },
      {
        path: 'orders/:tradeNo',
        name: 'order-detail',
        component: () => import('@/views/OrderDetailView.vue'),
        props: true,
      },
      { path: 'invite', name: 'invite', component: () => import('@/views/InviteView.vue') },
      { path: 'tickets', name: 'tickets', component: () => import('@/views/TicketsView.vue') },
      { path: 'tickets/new', name: 'tickets-new', component: () => import('@/views/TicketNewView.vue') },
      {
        path: 'tickets/:id',
        name: 'tickets-detail',
        component: () => import('@/views/TicketDetailView.vue'),
        props: numberId,
      },
      { path: 'notices', name: 'notices', component: () => import('@/views/NoticesView.vue') },
      {
        path: 'notices/:id',
        name: 'notice-detail',
        component: () => import('@/views/NoticeDetailView.vue'),
        props: numberId,
      },
      { path: 'devices', name: 'devices', component: () => import('@/views/DevicesView.vue') },
      { path: 'settings', name: 'settings', component: () => import('@/views/SettingsView.vue') },
      {
        path: 'settings/change-password',
        name: 'settings-change-password',
        component: () => import('@/views/ChangePasswordView.vue'),
      },
      { path: 'settings/about', name: 'settings-about', component: () => import('@/views/AboutView.vue') },
      { path: 'settings/advanced', name: 'settings-advanced', component: () => import('@/views/AdvancedView.vue') },
      {
        path: 'settings/advanced/profiles',
        name: 'advanced-profiles',
        component: () => import('@/views/advanced/ProfilesView.vue'),
      },
      {
        path: 'settings/advanced/providers',
        name: 'advanced-providers',
        component: () => import('@/views/advanced/ProvidersView.vue'),
      },
      {
        path: 'settings/advanced/override',
        name: 'advanced-override',
        component: () => import('@/views/advanced/OverrideView.vue'),
      },
      {
        path: 'settings/advanced/meta-feature',
        name: 'advanced-meta-feature',
        component: () => import('@/views/advanced/MetaFeatureView.vue'),
      },
      {
        path: 'settings/advanced/network',
        name: 'advanced-network',
        component: () => import('@/views/advanced/NetworkView.vue'),
      },
      {
        path: 'settings/advanced/logs',
        name: 'advanced-logs',
        component: () => import('@/views/advanced/LogsView.vue'),
      },
    ],
  },
];

/** Kept-alive views are cached by route name, all others by full path. */
export function cacheKey(route: Pick<RouteLocationNormalizedLoaded, 'meta' | 'name' | 'fullPath'>): string {
  return route.meta.keepAlive && route.name != null ? `name:${String(route.name)}` : `path:${route.fullPath}`;
}

/** Sign-in and onboarding pages use the plain layout; everything else the main one. */
export const usesPlainLayout = (path: string): boolean => path.startsWith('/auth/') || path.startsWith('/onboarding');
