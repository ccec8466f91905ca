import type { Mock } from 'vitest';
import { ServiceError, type ServiceRequestOptions } from '@/api/service';

// Answers service requests by path, for tests that replace the service module:
//   vi.mock('@/api/service', async (original) => ({ ...(await original()), serviceRequest: vi.fn() }));
export type Answer = (options: ServiceRequestOptions) => unknown;

export const ok = (data: unknown) => ({ status: 'success', message: '操作成功', data, error: null });
export const failWith = (status: number, message: string) => () => {
  throw new ServiceError(message, status, { status: 'fail', message }, 'http');
};

export function answerBy(mock: Mock, table: Record<string, Answer>): void {
  mock.mockImplementation(async (path: string, options: ServiceRequestOptions = {}) => {
    const answer = table[path];
    if (!answer) throw new ServiceError(`The route ${path} could not be found.`, 404, null, 'http');
    return answer(options);
  });
}

/** Paths requested so far, in order. */
export const pathsOf = (mock: Mock): string[] => mock.mock.calls.map(([path]) => path as string);
