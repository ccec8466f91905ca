'use strict';
// What the tray menu must read in each connection state.
const STATUS = {
  NotLoggedIn: ['请先登录', '请先登录'],
  Disconnected: ['未连接', '一键连接'],
  Connecting: ['连接中…', '连接中…'],
  Connected: ['已连接', '断开连接'],
  Disconnecting: ['断开中…', '断开中…'],
  ConnectFailed: ['连接失败 · 点击重试', '重试连接'],
  CoreCrashed: ['内核异常', '重试连接'],
};

// expectedMenu(state, mode, node) → {tooltip, items: [{id, label, enabled}]}
function expectedMenu(state, mode = 'system_proxy', node = null) {
  const [baseStatus, toggle] = STATUS[state];
  const status = state === 'Connected' && node ? `${baseStatus} · ${node}` : baseStatus;
  const busy = state === 'Connecting' || state === 'Disconnecting';
  const dot = (on) => (on ? '● ' : '○ ');
  return {
    tooltip: `NorvelVPN · ${status}`,
    items: [
      { id: 'header_brand', label: 'NorvelVPN', enabled: false },
      { id: 'header_status', label: `● ${status}`, enabled: false },
      { id: 'toggle_connect', label: toggle, enabled: !busy },
      { id: 'switch_node', label: '切换节点…', enabled: state !== 'NotLoggedIn' },
      { id: 'mode_proxy', label: `${dot(mode === 'system_proxy')}系统代理`, enabled: !busy, submenu: '模式' },
      { id: 'mode_tun', label: `${dot(mode === 'tun')}TUN 模式`, enabled: !busy, submenu: '模式' },
      { id: 'show_main', label: '显示主窗口', enabled: true },
      { id: 'settings', label: '设置', enabled: true },
      { id: 'quit', label: '退出NorvelVPN', enabled: true },
    ],
  };
}

// The state a menu shows, told from its tooltip; the node when connected.
function stateOf(tooltip) {
  const status = tooltip.replace(/^NorvelVPN · /, '');
  for (const [state, [text]] of Object.entries(STATUS)) {
    if (status === text) return { state, node: null };
    if (state === 'Connected' && status.startsWith(`${text} · `)) {
      return { state, node: status.slice(text.length + 3) };
    }
  }
  return { state: null, node: null };
}

module.exports = { expectedMenu, stateOf, STATES: Object.keys(STATUS) };
