import { text } from '@/i18n';

/** The page's only content when it runs without the program behind it. */
export function showNoBridge(root: HTMLElement | null): void {
  if (!root) return;
  const notice = document.createElement('div');
  notice.className = 'no-bridge';
  notice.setAttribute('role', 'alert');
  notice.textContent = text('app.no_bridge');
  root.replaceChildren(notice);
}
