import { describe, expect, it } from 'vitest';
import { ServiceError } from '@/api/service';
import { mapAuthError } from '@/lib/authErrors';

const FALLBACK = '账号或密码错误';
const NETWORK = '无法连接服务器，请检查网络后重试';

describe('mapAuthError', () => {
  it.each<[string, unknown, string]>([
    ['no error', undefined, FALLBACK],
    ['a null error', null, FALLBACK],
    ['a time-out on every base', new ServiceError('[POST] /passport/auth/login: <no response> timed out after 5000 ms', null, null, 'timeout'), NETWORK],
    ['a browser fetch that never got through', new ServiceError('[POST] /x: <no response> Failed to fetch', null, null, 'transport'), NETWORK],
    ['a refused connection as text', 'connect ECONNREFUSED 127.0.0.1:443', NETWORK],
    ['a plain string', '邮箱已被封禁', '邮箱已被封禁'],
    ['a technical string', "TypeError: Cannot read properties of undefined (reading 'x')", FALLBACK],
    ['a blank string', '   ', FALLBACK],
    [
      'a 422 whose body carries a message',
      new ServiceError('必须使用邀请码才可以注册', 422, { message: '必须使用邀请码才可以注册', errors: {} }, 'http'),
      '必须使用邀请码才可以注册',
    ],
    ['a 500 without a message', new ServiceError('[POST] /passport/auth/login: HTTP 500', 500, null, 'http'), NETWORK],
    ['a 502 with the framework\'s words', new ServiceError('Server Error', 502, { message: 'Server Error' }, 'http'), NETWORK],
    ['a 500 in the service\'s own envelope', new ServiceError('邮件发送失败', 500, { status: 'fail', message: '邮件发送失败' }, 'http'), '邮件发送失败'],
    ['an error with a readable message', new Error('login: missing token'), 'login: missing token'],
    ['an error with a technical message', new Error("Failed to execute 'fetch' on 'Window'"), FALLBACK],
    ['an empty error', new Error(''), FALLBACK],
    ['a native command error', { kind: 'Io', message: 'keychain locked' }, 'keychain locked'],
    ['an object without words', { kind: 'Io' }, FALLBACK],
    ['a number', 42, FALLBACK],
  ])('%s', (_case, error, expected) => {
    expect(mapAuthError(error, FALLBACK)).toBe(expected);
  });
});
