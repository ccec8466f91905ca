import type { RouteComponent } from 'vue-router';

type Lazy = () => Promise<RouteComponent>;

/** The settings, about and advanced pages by route name, each loaded on first use. */
export const settingsViews: Readonly<Record<string, Lazy>> = {
  settings: () => import('@/views/SettingsView.vue'),
  'settings-about': () => import('@/views/AboutView.vue'),
  'settings-advanced': () => import('@/views/AdvancedView.vue'),
  'advanced-profiles': () => import('@/views/advanced/ProfilesView.vue'),
  'advanced-providers': () => import('@/views/advanced/ProvidersView.vue'),
  'advanced-override': () => import('@/views/advanced/OverrideView.vue'),
  'advanced-meta-feature': () => import('@/views/advanced/MetaFeatureView.vue'),
  'advanced-network': () => import('@/views/advanced/NetworkView.vue'),
  'advanced-logs': () => import('@/views/advanced/LogsView.vue'),
};
