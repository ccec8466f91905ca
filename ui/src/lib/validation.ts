import { text } from '@/i18n';

// Each rule answers null when the value passes, else the text shown under the field.
export type Check = string | null;

const EMAIL_MAX_LENGTH = 254;
const LOCAL_RUN = "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+";
const LABEL = '[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?';
const EMAIL_PATTERN = new RegExp(`^${LOCAL_RUN}(?:\\.${LOCAL_RUN})*@(?:${LABEL}\\.)+[A-Za-z]{2,}$`);
const CODE_PATTERN = /^[0-9]{6}$/;
const INVITE_PATTERN = /^[A-Za-z0-9]{6,12}$/;

export function validateEmail(value: string): Check {
  const email = value.trim();
  if (email === '') return text('auth.email_required');
  // The length check comes first so the pattern never sees an oversized value.
  if (email.length > EMAIL_MAX_LENGTH || !EMAIL_PATTERN.test(email)) return text('auth.email_invalid');
  return null;
}

/** Passwords are checked as typed: blanks are part of them. */
export function validatePassword(value: string): Check {
  if (value === '') return text('auth.password_required');
  const length = [...value].length;
  return length < 8 || length > 32 ? text('auth.password_length') : null;
}

export function validateEmailCode(value: string): Check {
  const code = value.trim();
  if (code === '') return text('auth.code_required');
  return CODE_PATTERN.test(code) ? null : text('auth.code_invalid');
}

export function validateInviteCode(value: string): Check {
  const code = value.trim();
  return code === '' || INVITE_PATTERN.test(code) ? null : text('auth.invite_invalid');
}
