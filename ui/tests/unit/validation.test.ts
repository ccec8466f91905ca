import { describe, expect, it } from 'vitest';
import { validateEmail, validateEmailCode, validateInviteCode, validatePassword } from '@/lib/validation';

const EMAIL_INVALID = '邮箱格式不正确';
const at254 = `${'a'.repeat(64)}@${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(58)}.io`;

describe('validateEmail', () => {
  it.each([
    ['', '请输入邮箱'],
    ['   ', '请输入邮箱'],
    ['user@example.c', EMAIL_INVALID],
    ['first.last@my-mail.example.com', null],
    ['  user@example.com  ', null],
    ["o'neil+tag@example.org", null],
    ['.user@example.com', EMAIL_INVALID],
    ['user.@example.com', EMAIL_INVALID],
    ['us..er@example.com', EMAIL_INVALID],
    ['user@-example.com', EMAIL_INVALID],
    ['user@example-.com', EMAIL_INVALID],
    ['user@example', EMAIL_INVALID],
    ['user@example.c0m', EMAIL_INVALID],
    ['user@@example.com', EMAIL_INVALID],
    ['用户@example.com', EMAIL_INVALID],
    [at254, null],
    [`a${at254}`, EMAIL_INVALID],
  ])('%j → %s', (value, expected) => {
    expect(validateEmail(value)).toBe(expected);
  });

  it('the boundary addresses are 254 and 255 characters long', () => {
    expect(at254).toHaveLength(254);
  });
});

describe('validatePassword', () => {
  it.each([
    ['', '请输入密码'],
    ['abcdefg', '密码长度需 8-32 位'],
    [' abcdefg', null],
    ['abcdefgh', null],
    ['a'.repeat(32), null],
    ['a'.repeat(33), '密码长度需 8-32 位'],
    ['密码密码密码密码', null],
  ])('%j → %s', (value, expected) => {
    expect(validatePassword(value)).toBe(expected);
  });
});

describe('validateEmailCode', () => {
  it.each([
    ['', '请输入验证码'],
    ['  ', '请输入验证码'],
    ['12345a', '验证码格式不正确'],
    ['12345', '验证码格式不正确'],
    ['1234567', '验证码格式不正确'],
    ['١٢٣٤٥٦', '验证码格式不正确'],
    [' 123456 ', null],
  ])('%j → %s', (value, expected) => {
    expect(validateEmailCode(value)).toBe(expected);
  });
});

describe('validateInviteCode', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['ab12c', '邀请码格式不正确'],
    ['ab12cd', null],
    ['NV8K2QZP', null],
    ['a'.repeat(12), null],
    ['a'.repeat(13), '邀请码格式不正确'],
    ['ab-12cd', '邀请码格式不正确'],
  ])('%j → %s', (value, expected) => {
    expect(validateInviteCode(value)).toBe(expected);
  });
});
