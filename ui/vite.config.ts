/// <reference types="vitest/config" />
import { createHash } from 'node:crypto';
import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig, loadEnv, type Plugin } from 'vite';

const sha256 = (text: string) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

// The shell cannot send response headers, so the policy is a <meta> tag whose
// inline-script and inline-style hashes are computed from the final HTML.
// qwebchannel.js is served by the shell from qrc:.
function contentSecurityPolicy(): Plugin {
  return {
    name: 'norvel-csp',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (ctx.server) {
          // The dev server injects styles and a socket client of its own.
          return html.replace(/\s*<meta http-equiv="Content-Security-Policy"[^>]*>/, '');
        }
        const inline = (tag: string) =>
          [...html.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, 'g'))].map((m) => sha256(m[1] ?? ''));
        const policy = [
          "default-src 'self'",
          `script-src 'self' qrc: ${inline('script').join(' ')}`,
          `style-src 'self' ${inline('style').join(' ')}`,
          "img-src 'self' data: https:",
          "font-src 'self' data:",
          "connect-src 'self'",
          "object-src 'none'",
          "frame-src 'none'",
          "base-uri 'none'",
          "form-action 'none'",
        ].join('; ');
        return html.replace('__NORVEL_CSP__', policy);
      },
    },
  };
}

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, process.cwd(), '');
  const proxy: Record<string, string> = env.NORVEL_DEV_PANEL ? { '/api': env.NORVEL_DEV_PANEL } : {};
  return {
    base: './',
    plugins: [vue(), contentSecurityPolicy()],
    resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
    define: {
      __VUE_OPTIONS_API__: 'false',
      __VUE_PROD_DEVTOOLS__: 'false',
      __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
      __VUE_I18N_FULL_INSTALL__: 'false',
      __VUE_I18N_LEGACY_API__: 'false',
      __INTLIFY_PROD_DEVTOOLS__: 'false',
    },
    build: {
      // The shell embeds Qt WebEngine 6.4, which is Chromium 102.
      target: 'chrome102',
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
    },
    server: {
      // During development the page talks to a locally started panel stand-in
      // through this proxy, so the service bases stay same-origin.
      proxy,
    },
    test: {
      environment: 'happy-dom',
      include: ['tests/unit/**/*.test.ts'],
      restoreMocks: true,
    },
  };
});
