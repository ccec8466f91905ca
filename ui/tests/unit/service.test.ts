import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeFetchRequest, NativeFetchResponse } from '@/bridge/types';
import { configureService, NO_RESPONSE, ServiceError, serviceRequest } from '@/api/service';

// A native shell whose fetch answers per base from a script of outcomes.
type Answer = NativeFetchResponse | { reject: { kind: string; message: string } } | 'hang';
const script = new Map<string, Answer>();
async function answerFromScript(request: NativeFetchRequest): Promise<NativeFetchResponse> {
  const base = new URL(request.url).origin;
  const answer = script.get(base) ?? { status: 200, body: '{}' };
  if (answer === 'hang') return new Promise(() => undefined);
  if ('reject' in answer) throw answer.reject;
  return answer;
}
const nativeFetch = vi.fn(answerFromScript);

window.__NORVEL__ = {
  invoke: async () => null,
  listen: async () => () => undefined,
  platform: 'macos',
  fetch: nativeFetch,
  serviceBases: ['https://a.test', 'https://b.test/', 'https://c.test'],
};

const ok = (data: unknown): NativeFetchResponse => ({ status: 200, body: JSON.stringify({ status: 'success', data }) });
const status = (code: number, body: unknown = { message: 'Server Error' }): NativeFetchResponse => ({
  status: code,
  body: JSON.stringify(body),
});
const reject = (kind: string) => ({ reject: { kind, message: `${kind} failed` } });
const basesTried = () => nativeFetch.mock.calls.map(([r]) => new URL(r.url).origin);

let token: string | null = null;
let session = 1;
const onSessionInvalidated = vi.fn();

beforeEach(() => {
  script.clear();
  nativeFetch.mockReset();
  nativeFetch.mockImplementation(answerFromScript);
  onSessionInvalidated.mockReset();
  token = null;
  session = 1;
  configureService({ token: () => token, session: () => session, onSessionInvalidated });
});

describe('base walk', () => {
  it.each<[string, 'GET' | 'POST', Answer, string[]]>([
    ['GET after a 5xx', 'GET', status(503), ['https://a.test', 'https://b.test']],
    ['GET after a time-out', 'GET', reject('timeout'), ['https://a.test', 'https://b.test']],
    ['GET after a transport failure', 'GET', reject('transport'), ['https://a.test', 'https://b.test']],
    ['POST after a failed connect', 'POST', reject('connect'), ['https://a.test', 'https://b.test']],
    ['POST after a failed name resolution', 'POST', reject('resolve'), ['https://a.test', 'https://b.test']],
    ['POST after a failed TLS handshake', 'POST', reject('tls'), ['https://a.test', 'https://b.test']],
  ])('moves on: %s', async (_case, method, primary, tried) => {
    script.set('https://a.test', primary);
    script.set('https://b.test', ok('second'));
    await expect(serviceRequest('/x', { method })).resolves.toMatchObject({ data: 'second' });
    expect(basesTried()).toEqual(tried);
  });

  it.each<[string, Answer]>([
    ['a 5xx', status(503)],
    ['a failed connect', reject('connect')],
  ])('a repeatable POST (sign-in, e-mail code) moves on after %s', async (_case, primary) => {
    script.set('https://a.test', primary);
    script.set('https://b.test', ok('second'));
    await expect(serviceRequest('/x', { method: 'POST', repeatable: true })).resolves.toMatchObject({ data: 'second' });
    expect(basesTried()).toEqual(['https://a.test', 'https://b.test']);
  });

  it('a repeatable POST that timed out after connecting is not sent again', async () => {
    script.set('https://a.test', reject('timeout'));
    await expect(serviceRequest('/x', { method: 'POST', repeatable: true })).rejects.toMatchObject({ failure: 'timeout' });
    expect(basesTried()).toEqual(['https://a.test']);
  });

  it('leaves the limit to the native fetch, so a connection never made is not taken for a time-out', async () => {
    vi.useFakeTimers();
    try {
      // The native side gives up on connecting at the limit, a moment after the page's own clock says so.
      nativeFetch.mockImplementationOnce(
        (request) =>
          new Promise((_, fail) => setTimeout(() => fail({ kind: 'connect', message: 'connect timed out' }), request.timeoutMs + 50)),
      );
      script.set('https://b.test', ok('backup'));
      const pending = serviceRequest('/passport/auth/register', { method: 'POST' });
      await vi.advanceTimersByTimeAsync(5100);
      await expect(pending).resolves.toMatchObject({ data: 'backup' });
      expect(basesTried()).toEqual(['https://a.test', 'https://b.test']);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, 'GET' | 'POST', Answer, ServiceError['failure'], number | null]>([
    ['POST after a 5xx', 'POST', status(502), 'http', 502],
    ['POST after a time-out', 'POST', reject('timeout'), 'timeout', null],
    ['POST after a transfer that may have reached the server', 'POST', reject('transport'), 'transport', null],
    ['GET after a 4xx', 'GET', status(422, { message: '邮箱已被注册', errors: {} }), 'http', 422],
    ['POST after a 4xx', 'POST', status(400, { status: 'fail', message: 'bad' }), 'http', 400],
  ])('fails at once: %s', async (_case, method, primary, failure, code) => {
    script.set('https://a.test', primary);
    const error = await serviceRequest('/x', { method }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ServiceError);
    expect(error).toMatchObject({ failure, status: code });
    expect(basesTried()).toEqual(['https://a.test']);
  });

  it('keeps the status and parsed body, and uses the service message as the text', async () => {
    const body = { message: 'The email has already been taken.', errors: { email: ['taken'] } };
    script.set('https://a.test', status(422, body));
    const error = (await serviceRequest('/passport/auth/register', { method: 'POST' }).catch((e) => e)) as ServiceError;
    expect(error.status).toBe(422);
    expect(error.data).toEqual(body);
    expect(error.message).toBe('The email has already been taken.');
  });

  it('gives the last error when every base fails', async () => {
    script.set('https://a.test', status(500));
    script.set('https://b.test', status(503));
    script.set('https://c.test', reject('timeout'));
    const error = (await serviceRequest('/user/info').catch((e) => e)) as ServiceError;
    expect(basesTried()).toEqual(['https://a.test', 'https://b.test', 'https://c.test']);
    expect(error.failure).toBe('timeout');
    expect(error.message).toContain('<no response>');
  });

  it('stops waiting for a native fetch that never answers and tries the next', async () => {
    script.set('https://a.test', 'hang');
    script.set('https://b.test', ok(1));
    await expect(serviceRequest('/x', { timeout: 20 })).resolves.toMatchObject({ data: 1 });
    expect(basesTried()).toEqual(['https://a.test', 'https://b.test']);
  });

  it('reports no response when there is no base at all', async () => {
    const shell = window.__NORVEL__!;
    const saved = shell.serviceBases;
    shell.serviceBases = ['  ', '/'];
    try {
      await expect(serviceRequest('/x')).rejects.toThrow(NO_RESPONSE);
    } finally {
      shell.serviceBases = saved;
    }
  });
});

describe('request', () => {
  it('builds the address and the headers the service expects', async () => {
    token = 'Bearer abc';
    await serviceRequest('/user/order/detail', { query: { trade_no: 'T 1', skip: undefined } });
    const [request] = nativeFetch.mock.calls[0]!;
    expect(request.url).toBe('https://a.test/api/v1/user/order/detail?trade_no=T+1');
    expect(request.method).toBe('GET');
    expect(request.timeoutMs).toBe(5000);
    expect(request.headers).toMatchObject({
      Accept: 'application/json',
      'User-Agent': 'NorvelVPN-Desktop/1.0.0 (macOS)',
      'X-Device-Name': 'macOS Desktop',
      'X-Device-Platform': 'macos',
      'X-Device-OS-Version': 'macOS',
      'X-App-Version': 'NorvelVPN-Desktop/1.0.0',
      Authorization: 'Bearer abc',
    });
    expect(request.headers['X-Device-Id']?.length).toBeGreaterThanOrEqual(12);
    expect(request.body).toBeUndefined();
  });

  it.each([
    ['Bearer abc', 'Bearer abc'],
    ['bearer abc', 'bearer abc'],
    ['BEARER abc', 'BEARER abc'],
    ['abc', 'Bearer abc'],
    ['Bearerabc', 'Bearer Bearerabc'],
  ])('token %j is sent as %j', async (value, header) => {
    token = value;
    await serviceRequest('/x');
    expect(nativeFetch.mock.calls[0]![0].headers.Authorization).toBe(header);
  });

  it('sends a body as JSON and no Authorization without a token', async () => {
    await serviceRequest('/passport/auth/login', { method: 'POST', body: { email: 'a@b.co', password: 'x' } });
    const [request] = nativeFetch.mock.calls[0]!;
    expect(request.body).toBe('{"email":"a@b.co","password":"x"}');
    expect(request.headers['Content-Type']).toBe('application/json');
    expect(request.headers.Authorization).toBeUndefined();
  });
});

describe('401', () => {
  it('ends the session that sent the request, and the caller still gets the error', async () => {
    token = 'Bearer current';
    script.set('https://a.test', status(401, { message: 'expired' }));
    await expect(serviceRequest('/user/info')).rejects.toMatchObject({ status: 401 });
    expect(onSessionInvalidated).toHaveBeenCalledTimes(1);
    expect(basesTried()).toEqual(['https://a.test']);
  });

  it('a late 401 of an earlier session leaves the new session alone', async () => {
    token = 'Bearer old';
    let answer: (response: NativeFetchResponse) => void = () => undefined;
    nativeFetch.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const pending = serviceRequest('/user/info').catch((e: unknown) => e);
    await vi.waitFor(() => expect(nativeFetch).toHaveBeenCalled());
    token = 'Bearer new';
    answer(status(401));
    expect(await pending).toMatchObject({ status: 401 });
    expect(onSessionInvalidated).not.toHaveBeenCalled();
  });

  it('several 401s of one session end it once', async () => {
    token = 'Bearer current';
    script.set('https://a.test', status(401));
    await Promise.all([1, 2, 3].map(() => serviceRequest('/user/info').catch(() => undefined)));
    expect(onSessionInvalidated).toHaveBeenCalledTimes(1);
  });

  it.each<[string, string, NativeFetchResponse, number]>([
    ['a stock panel\'s 403 on an account request', '/user/info', status(403, { status: 'fail', message: '未登录或登陆已过期' }), 1],
    ['a 403 without the fail envelope', '/user/info', status(403, { message: 'Forbidden' }), 0],
    ['a 403 outside the account group', '/client/app/getVersion', status(403, { status: 'fail', message: 'x' }), 0],
  ])('%s', async (_case, path, answer, endings) => {
    token = 'Bearer current';
    script.set('https://a.test', answer);
    await expect(serviceRequest(path)).rejects.toMatchObject({ status: 403 });
    expect(onSessionInvalidated).toHaveBeenCalledTimes(endings);
  });

  it('a 401 to a request without a token ends nothing', async () => {
    script.set('https://a.test', status(401));
    await expect(serviceRequest('/x')).rejects.toMatchObject({ status: 401 });
    expect(onSessionInvalidated).not.toHaveBeenCalled();
  });
});

describe('sessions', () => {
  it('drops an answer that arrives after the session that asked has ended', async () => {
    token = 'Bearer a';
    let answer: (response: NativeFetchResponse) => void = () => undefined;
    nativeFetch.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const pending = serviceRequest('/user/notice/fetch').catch((e: unknown) => e);
    await vi.waitFor(() => expect(nativeFetch).toHaveBeenCalled());
    session = 2;
    token = 'Bearer b';
    answer(ok(['of account a']));
    expect(await pending).toMatchObject({ failure: 'stale' });
  });

  it('a request without a token is nobody\'s, so a new session does not drop it', async () => {
    let answer: (response: NativeFetchResponse) => void = () => undefined;
    nativeFetch.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const pending = serviceRequest('/guest/comm/config');
    await vi.waitFor(() => expect(nativeFetch).toHaveBeenCalled());
    session = 2;
    answer(ok({ tos_url: 'x' }));
    await expect(pending).resolves.toMatchObject({ data: { tos_url: 'x' } });
  });
});
