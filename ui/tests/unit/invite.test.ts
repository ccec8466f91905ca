import { beforeEach, describe, expect, it, vi } from 'vitest';
import { canWithdraw, fetchInviteRecords, loadInviteSummary, mapInviteRecord, mapInviteSummary } from '@/api/invite';
import { serviceRequest } from '@/api/service';
import { answerBy, ok, pathsOf } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);
beforeEach(() => {
  request.mockReset();
});

describe('invitations', () => {
  it.each([
    [4999, false],
    [5000, true],
    [6800, true],
    [0, false],
  ])('an available commission of %i cents allows a withdrawal: %s', (cents, allowed) => {
    expect(canWithdraw(cents)).toBe(allowed);
  });

  it('takes the five figures of stat in order; a missing or non-number entry is 0', () => {
    expect(mapInviteSummary({ codes: [{ code: 'NV8K2QZP' }, { code: 'OTHER' }], stat: [3, 3566, '300', 10] })).toEqual({
      inviteCode: 'NV8K2QZP',
      inviteCount: 3,
      confirmedCommissionCents: 3566,
      pendingCommissionCents: 0,
      commissionRatePercent: 10,
      availableCommissionCents: 0,
    });
    expect(mapInviteSummary(null).inviteCode).toBe('');
  });

  it.each([
    [{ email: ' fr***@example.com ', created_at: 5, commission: 428 }, { email: 'fr***@example.com', createdAt: 5, commissionCents: 428 }],
    [{ user: 'u', amount: 150 }, { email: 'u', createdAt: 0, commissionCents: 150 }],
    [{ email: ' ', invitee: 'i', get_amount: 99 }, { email: 'i', createdAt: 0, commissionCents: 99 }],
    // a stock panel's entry: no invitee, the commission as get_amount
    [{ id: 3, order_amount: 8100, trade_no: 'T1', get_amount: 810, created_at: 7 }, { email: '', createdAt: 7, commissionCents: 810 }],
  ])('record %j', (raw, record) => {
    expect(mapInviteRecord(raw)).toEqual(record);
  });

  it('an account without a code gets one made, then the summary is fetched again', async () => {
    let codes: Array<{ code: string }> = [];
    answerBy(request, {
      '/user/invite/fetch': () => ok({ codes, stat: [0, 0, 0, 10, 0] }),
      '/user/invite/save': () => {
        codes = [{ code: 'NEWCODE1' }];
        return ok(true);
      },
    });
    await expect(loadInviteSummary()).resolves.toMatchObject({ inviteCode: 'NEWCODE1', commissionRatePercent: 10 });
    expect(pathsOf(request)).toEqual(['/user/invite/fetch', '/user/invite/save', '/user/invite/fetch']);
  });

  it('a refused code creation is a failure with the service message', async () => {
    answerBy(request, {
      '/user/invite/fetch': () => ok({ codes: [], stat: [] }),
      '/user/invite/save': () => ({ status: 'fail', message: '已达到创建数量上限' }),
    });
    await expect(loadInviteSummary()).rejects.toThrow('已达到创建数量上限');
  });

  it.each([
    ['a bare list', { data: [{ created_at: 1 }, { created_at: 3 }], total: 2 }],
    ['records inside data', { data: { records: [{ created_at: 1 }, { created_at: 3 }] } }],
  ])('records from %s, newest first', async (_case, reply) => {
    answerBy(request, { '/user/invite/details': () => reply });
    expect((await fetchInviteRecords()).map((r) => r.createdAt)).toEqual([3, 1]);
  });
});
