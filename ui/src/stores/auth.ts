import { defineStore } from 'pinia';
import { ref } from 'vue';
import {
  changePassword as postChangePassword,
  fetchSubscribeUrl,
  passportSignIn,
  resetPassword as postReset,
  sendEmailVerify,
  type PassportKind,
  type SendResult,
} from '@/api/passport';
import { authApi, subscriptionApi, windowApi } from '@/bridge/commands';
import { text } from '@/i18n';
import { mapAuthError } from '@/lib/authErrors';
import { writeLastEmail } from '@/lib/lastEmail';
import { useToastStore } from './toast';
import { useUserStore } from './user';

export const CODE_COUNTDOWN_S = 60;

/** Hands the new address to the native side and refreshes the subscription; best effort. */
async function syncSubscription(): Promise<void> {
  try {
    const url = await fetchSubscribeUrl();
    if (url === null) return;
    await authApi.setSubscribeUrl(url);
    await subscriptionApi.refresh();
  } catch {
    // the engine fetches the subscription itself on connect
  }
}

/** State shared by the sign-in, register and reset forms of one page. */
export const useAuthStore = defineStore('auth', () => {
  const submitting = ref(false);
  const formError = ref<string | null>(null);
  /** seconds until another code may be asked for; shared by sign-in and reset */
  const countdown = ref(0);
  let ticker: ReturnType<typeof setInterval> | undefined;

  function startCountdown(): void {
    clearInterval(ticker);
    countdown.value = CODE_COUNTDOWN_S;
    ticker = setInterval(() => {
      if (countdown.value <= 1) {
        countdown.value = 0;
        clearInterval(ticker);
      } else {
        countdown.value -= 1;
      }
    }, 1000);
  }

  const clearBanner = () => (formError.value = null);

  function failedCodeRequest(error: unknown): void {
    const message = mapAuthError(error, text('auth.code_send_failed'));
    formError.value = message;
    useToastStore().error(message);
  }

  /** A code for signing in or resetting; the e-mail was checked by the form. */
  async function sendCode(email: string): Promise<void> {
    if (countdown.value > 0 || submitting.value) return;
    submitting.value = true;
    formError.value = null;
    try {
      await sendEmailVerify(email.trim());
      startCountdown();
      useToastStore().success(text('auth.code_sent'));
    } catch (error) {
      failedCodeRequest(error);
    } finally {
      submitting.value = false;
    }
  }

  /** A registration code; null when the request failed. */
  async function sendRegisterCode(email: string): Promise<SendResult | null> {
    if (submitting.value) return null;
    submitting.value = true;
    formError.value = null;
    try {
      const result = await sendEmailVerify(email.trim(), 'register');
      if (result.emailVerifySkipAllowed) useToastStore().success(text('auth.skip_allowed'));
      else if (result.sent) useToastStore().success(text('auth.code_sent_short'));
      return result;
    } catch (error) {
      failedCodeRequest(error);
      return null;
    } finally {
      submitting.value = false;
    }
  }

  /** Signs in or registers, stores the session natively and brings up the main window on the home page. */
  async function enter(kind: PassportKind, fields: { email: string } & Record<string, unknown>): Promise<boolean> {
    if (submitting.value) return false;
    const user = useUserStore();
    submitting.value = true;
    formError.value = null;
    try {
      try {
        const session = await passportSignIn(kind, fields);
        await user.login(session.token, session.subscribeUrl);
      } catch (error) {
        formError.value = mapAuthError(error, text(kind === 'login' ? 'auth.login_failed' : 'auth.register_failed'));
        return false;
      }
      writeLastEmail(fields.email);
      void user.loadInfo();
      void syncSubscription();
      useToastStore().success(text(kind === 'login' ? 'auth.login_ok' : 'auth.register_ok'));
      windowApi.showMain('/home').catch(() => undefined);
      return true;
    } finally {
      submitting.value = false;
    }
  }

  async function resetPassword(fields: { email: string; password: string; email_code: string }): Promise<boolean> {
    if (submitting.value) return false;
    submitting.value = true;
    formError.value = null;
    try {
      await postReset(fields);
      useToastStore().success(text('auth.reset_done'));
      return true;
    } catch (error) {
      formError.value = mapAuthError(error, text('auth.reset_failed'));
      return false;
    } finally {
      submitting.value = false;
    }
  }

  return { submitting, formError, countdown, clearBanner, sendCode, sendRegisterCode, enter, resetPassword };
});

/** Changes the password, then ends this session so the user signs in with the new one. */
export async function changePasswordAndSignOut(oldPassword: string, newPassword: string): Promise<'signed-out' | 'open-login'> {
  await postChangePassword(oldPassword, newPassword);
  useToastStore().success(text('change_password.done'));
  // The password has changed whatever happens next; a failed sign-out must not report otherwise.
  await useUserStore()
    .logout('password_changed')
    .catch(() => undefined);
  try {
    await windowApi.showLogin();
    return 'signed-out';
  } catch {
    return 'open-login';
  }
}
