import { reactive } from 'vue';
import type { Check } from '@/lib/validation';

/**
 * Per-field check texts of a form: a field is checked when it loses focus or
 * on submit, and typing in it clears its text (and whatever `onTyped` clears).
 */
export function useFieldChecks<F extends string>(rules: Record<F, () => Check>, onTyped: () => void = () => undefined) {
  const fields = Object.keys(rules) as F[];
  const errors = reactive(Object.fromEntries(fields.map((field) => [field, null]))) as Record<F, Check>;

  function check(field: F): boolean {
    errors[field] = rules[field]();
    return errors[field] === null;
  }

  /** Checks every given field (so each shows its text) and tells whether all passed. */
  const checkAll = (which: readonly F[] = fields): boolean => which.map(check).every(Boolean);

  function typed(field: F): void {
    errors[field] = null;
    onTyped();
  }

  function clear(...which: F[]): void {
    for (const field of which) errors[field] = null;
  }

  /** What a field component needs: its check text, and the typing and leaving hooks. */
  const field = (name: F) => ({ error: errors[name], onTyped: () => typed(name), onBlur: () => check(name) });

  return { errors, check, checkAll, typed, clear, field };
}
