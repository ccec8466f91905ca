import type { RouteComponent } from 'vue-router';

type Lazy = () => Promise<RouteComponent>;

/** The account pages by route name, each loaded on first use. */
export const accountViews: Readonly<Record<string, Lazy>> = {
  vip: () => import('@/views/VipView.vue'),
  'profile-index': () => import('@/views/ProfileView.vue'),
  orders: () => import('@/views/OrdersView.vue'),
  'order-detail': () => import('@/views/OrderDetailView.vue'),
  invite: () => import('@/views/InviteView.vue'),
  'tickets-new': () => import('@/views/TicketNewView.vue'),
  'tickets-detail': () => import('@/views/TicketDetailView.vue'),
  'notice-detail': () => import('@/views/NoticeDetailView.vue'),
  devices: () => import('@/views/DevicesView.vue'),
};
