import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { serviceRequest } from '@/api/service';
import { checkDraft, createTicket, readTicketThread, replyTicket } from '@/api/tickets';
import { TicketLevel, TicketReplyStatus, TicketStatus } from '@/api/tickets';
import { useTicketsStore } from '@/stores/tickets';
import { answerBy, ok } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);
beforeEach(() => {
  request.mockReset();
});

describe('new ticket checks', () => {
  it.each([
    ['80 characters', 'x'.repeat(80), 'body', { subject: null, content: null }],
    ['81 characters', 'x'.repeat(81), 'body', { subject: 'subject_too_long', content: null }],
    ['81 characters after trimming', `  ${'工'.repeat(81)}  `, 'body', { subject: 'subject_too_long', content: null }],
    ['80 characters inside blanks', `  ${'工'.repeat(80)}  `, 'body', { subject: null, content: null }],
    ['blank subject and content', '   ', '\n ', { subject: 'subject_required', content: 'content_required' }],
  ])('%s', (_case, subject, content, errors) => {
    expect(checkDraft({ subject, content })).toEqual(errors);
  });

  it('sends trimmed texts and the level, and reads the new id', async () => {
    answerBy(request, { '/user/ticket/save': () => ok(101) });
    await expect(createTicket({ subject: ' 佣金提现申请 ', level: TicketLevel.Urgent, content: ' 50 元 ' })).resolves.toBe(101);
    expect(request).toHaveBeenCalledWith('/user/ticket/save', {
      method: 'POST',
      body: { subject: '佣金提现申请', level: 3, message: '50 元' },
    });
  });

  it.each<[unknown, number | null | string]>([
    [ok({ id: 7 }), 7],
    // a stock panel only says it worked; the caller finds the ticket in the fresh list
    [ok(true), null],
    [ok('yes'), 'createTicket: missing id'],
    [{ status: 'fail', message: '存在未关闭的工单' }, '存在未关闭的工单'],
  ])('save reply %j', async (reply, outcome) => {
    answerBy(request, { '/user/ticket/save': () => reply });
    const result = createTicket({ subject: 's', level: TicketLevel.Low, content: 'c' });
    if (typeof outcome === 'string') await expect(result).rejects.toThrow(outcome);
    else await expect(result).resolves.toBe(outcome);
  });

  it('a reply answered with the fail envelope is a failure', async () => {
    answerBy(request, { '/user/ticket/reply': () => ({ status: 'fail', message: '工单已关闭，无法回复' }) });
    await expect(replyTicket(1, 'x')).rejects.toThrow('工单已关闭，无法回复');
  });
});

describe('ticket thread', () => {
  it('reads a ticket with its messages', () => {
    const thread = readTicketThread({
      id: 1,
      subject: ' 日本节点 ',
      level: 2,
      status: 0,
      reply_status: 1,
      message: [
        { id: 11, is_me: true, message: ' 连不上 ', created_at: 10 },
        { is_me: false, from_user: 0, message: '已处理', created_at: 20 },
        { from_user: 1, message: 'ok' },
      ],
    });
    expect(thread.ticket).toMatchObject({
      id: 1,
      subject: '日本节点',
      level: TicketLevel.High,
      status: TicketStatus.Open,
      replyStatus: TicketReplyStatus.StaffReplied,
    });
    expect(thread.messages).toEqual([
      { id: 11, message: '连不上', isFromUser: true, createdAt: 10 },
      { id: 2, message: '已处理', isFromUser: false, createdAt: 20 },
      { id: 3, message: 'ok', isFromUser: true, createdAt: 0 },
    ]);
  });

  it.each([
    ['a bare message list', [{ id: 1, message: 'a' }], null, 1],
    ['an object without ticket fields', { message: [{ id: 1 }] }, null, 1],
    ['nothing', null, null, 0],
  ])('%s', (_case, data, ticket, count) => {
    const thread = readTicketThread(data);
    expect(thread.ticket).toBe(ticket);
    expect(thread.messages).toHaveLength(count);
  });
});

describe('tickets store', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it('sorts by last activity and counts open tickets; a patch updates the count', async () => {
    answerBy(request, {
      '/user/ticket/fetch': () =>
        ok([
          { id: 1, status: 0, created_at: 10, updated_at: 50 },
          { id: 2, status: 1, created_at: 40, updated_at: 0 },
          { id: 3, status: 0, created_at: 60, updated_at: 60 },
        ]),
    });
    const tickets = useTicketsStore();
    await tickets.load(true);
    expect(tickets.list.map((t) => t.id)).toEqual([3, 1, 2]);
    expect(tickets.processingCount).toBe(2);
    tickets.patch(3, { status: TicketStatus.Closed });
    expect(tickets.processingCount).toBe(1);
  });
});
