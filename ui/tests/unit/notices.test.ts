import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { serviceRequest } from '@/api/service';
import { applyTextRules } from '@/lib/noticeHtml';
import { noticeExcerpt } from '@/lib/noticeText';
import { useNoticesStore } from '@/stores/notices';
import { answerBy, pathsOf } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);

describe('notice excerpt', () => {
  const sixty = '公告'.repeat(30);

  it.each([
    ['exactly 60 characters', `<p>${sixty}</p>`, sixty],
    ['61 characters', `<p>${sixty}多</p>`, `${sixty}…`],
    ['tags become blanks, blank runs fold', '<h3>欢迎！</h3><p>一键连接，\n\t全球加速。</p>', '欢迎！ 一键连接， 全球加速。'],
    ['&nbsp; is a blank', '<p>请在节点列表中&nbsp;<b>切换节点</b>&nbsp;或稍后重试</p>', '请在节点列表中 切换节点 或稍后重试'],
    ['script and style elements go whole', '<style>p{}</style><p>a</p><SCRIPT type="x">alert(1)</SCRIPT><p>b</p>', 'a b'],
    ['an emoji is never split', `${'字'.repeat(59)}🧧🧧`, `${'字'.repeat(59)}🧧…`],
    ['empty', '', ''],
  ])('%s', (_case, html, excerpt) => {
    expect(noticeExcerpt(html)).toBe(excerpt);
  });
});

describe('notice text rules (before DOMPurify)', () => {
  it.each([
    ['a script element', '<p>a</p><script>alert(1)</script><p>b</p>', '<p>a</p><p>b</p>'],
    ['elements of any case', '<SCRIPT type="text/javascript">x</SCRIPT><Style>y</STYLE>', ''],
    ['a lone opening tag', '<iframe src="https://evil.test/">', ''],
    ['a self-closing embed', 'a<embed src="x.swf"/>b', 'ab'],
    ['a whole form', '<form action="https://evil.test"><input name="pw"></form>ok', 'ok'],
    ['a double-quoted handler', '<img src="x.png" onerror="alert(2)" alt="i">', '<img src="x.png" alt="i">'],
    ['handlers with blanks and other quotes', `<div onclick = 'alert(3)' onmouseover=alert(4)>x</div>`, '<div>x</div>'],
    ['a javascript: link', '<a href="javascript:alert(5)">x</a>', '<a href="#">x</a>'],
    ['mixed case behind blanks', `<a href=' JaVaScRiPt:alert(6)'>x</a>`, `<a href='#'>x</a>`],
    ['an unquoted link', '<a href=javascript:alert(7)>x</a>', '<a href="#">x</a>'],
    ['data: and vbscript:', '<img src="data:image/svg+xml,x"><a HREF="vbscript:x">y</a>', '<img src="#"><a HREF="#">y</a>'],
    ['base, meta and link elements', '<base href="https://evil.test/"><META http-equiv="refresh" content="0"><link rel=x>ok', 'ok'],
    ['style attributes, also after a slash', `<p style="position:fixed">a</p><p/style='x'>b</p>`, '<p>a</p><p >b</p>'],
    ['a normal link stays', '<a href="https://norvelvpn.example/help">help</a>', '<a href="https://norvelvpn.example/help">help</a>'],
  ])('%s', (_case, html, expected) => {
    expect(applyTextRules(html)).toBe(expected);
  });
});

describe('notices store', () => {
  beforeEach(() => {
    localStorage.clear();
    setActivePinia(createPinia());
    request.mockReset();
    answerBy(request, {
      '/user/notice/fetch': () => ({
        data: [
          { id: 1, title: ' old ', content: '<p>1</p>', created_at: 100 },
          { id: 2, title: 'new', content: '<p>2</p>', created_at: 200 },
        ],
        total: 2,
      }),
    });
  });

  it('reads the first page, newest first', async () => {
    const notices = useNoticesStore();
    await notices.load(true);
    expect(notices.list.map((n) => [n.id, n.title])).toEqual([
      [2, 'new'],
      [1, 'old'],
    ]);
    expect(request).toHaveBeenCalledWith('/user/notice/fetch', { query: { page: 1 } });
  });

  it('a read mark lowers the unread count at once and survives a restart', async () => {
    const notices = useNoticesStore();
    await notices.load(true);
    expect(notices.unreadCount).toBe(2);
    notices.markRead(2);
    notices.markRead(2);
    expect(notices.unreadCount).toBe(1);
    expect(JSON.parse(localStorage.getItem('norvel.notices.read_ids')!)).toEqual([2]);

    setActivePinia(createPinia());
    const restarted = useNoticesStore();
    await restarted.load(true);
    expect(restarted.isRead(2)).toBe(true);
    expect(restarted.unreadCount).toBe(1);
  });

  it.each([
    ['not JSON', '{oops'],
    ['not an array', '{"2":true}'],
  ])('stored marks that are %s read as none', (_case, stored) => {
    localStorage.setItem('norvel.notices.read_ids', stored);
    expect(useNoticesStore().readIds.size).toBe(0);
  });

  it('keeps only numbers from the stored marks', () => {
    localStorage.setItem('norvel.notices.read_ids', '[1,"2",null,3]');
    expect([...useNoticesStore().readIds]).toEqual([1, 3]);
  });

  it('a second load while one runs sends nothing and waits for it', async () => {
    const notices = useNoticesStore();
    const first = notices.load(true);
    const second = notices.load(true);
    await Promise.all([first, second]);
    expect(pathsOf(request)).toEqual(['/user/notice/fetch']);
    expect(notices.list).toHaveLength(2);
  });
});
