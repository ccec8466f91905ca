import { describe, expect, it } from 'vitest';
import { errorMessage } from '@/lib/errors';

describe('errorMessage', () => {
  it.each([
    ['an Error with a message', new Error('boom'), 'boom'],
    ['an Error with a blank message', new Error('   '), 'fallback'],
    ['a non-blank string', 'plain words', 'plain words'],
    ['a blank string', ' \n', 'fallback'],
    ['a command error envelope', { kind: 'Internal', message: 'empty node name' }, 'empty node name'],
    ['an envelope with a blank message', { kind: 'CoreNotRunning', message: '' }, 'CoreNotRunning'],
    ['an object whose message is not a string', { message: 42, kind: 'Io' }, 'Io'],
    ['an object with neither', { code: 3 }, 'fallback'],
    ['null', null, 'fallback'],
    ['undefined', undefined, 'fallback'],
    ['a number', 404, 'fallback'],
  ])('%s', (_case, value, expected) => {
    expect(errorMessage(value, 'fallback')).toBe(expected);
  });

  it('falls back to "unknown" by default', () => {
    expect(errorMessage(undefined)).toBe('unknown');
  });
});
