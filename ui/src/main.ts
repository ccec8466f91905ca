import { createPinia } from 'pinia';
import { createApp } from 'vue';
import App from './App.vue';
import { configureService } from './api/service';
import { bootLog, FAKE_BRIDGE_ALLOWED, hasNativeBridge } from './bridge';
import { i18n } from './i18n';
import { showNoBridge } from './lib/noBridge';
import { createAppRouter } from './router';
import { keepRouteInAddress, startRoute } from './router/addressRoute';
import { endRefusedSession } from './router/signIn';
import { useSessionStore } from './stores/session';
import { useUserStore } from './stores/user';
import './styles/tokens.css';
import './styles/base.css';

if (!hasNativeBridge() && !FAKE_BRIDGE_ALLOWED) {
  // Nothing the page does can work without the program behind it; say so
  // instead of showing pages that never answer.
  showNoBridge(document.getElementById('app'));
} else {
  start();
}

function start(): void {
  bootLog('main_ts_loaded');

  const app = createApp(App);
  const pinia = createPinia();
  app.use(pinia);
  const router = createAppRouter(startRoute(window.location.search, window.location.hash));
  keepRouteInAddress(router);
  app.use(router);
  app.use(i18n);

  const user = useUserStore(pinia);
  const session = useSessionStore(pinia);
  configureService({
    token: () => user.token,
    session: () => session.id,
    onSessionInvalidated: () => void endRefusedSession(user, router),
  });

  bootLog('before_mount');
  app.mount('#app');
  bootLog('after_mount');
}
