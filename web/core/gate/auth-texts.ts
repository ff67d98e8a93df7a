// Backend auth messages → what the user reads.

const SIGN_IN: Record<string, string> = {
  'Invalid login credentials': 'E-Mail oder Passwort stimmt nicht.',
  'Email not confirmed': 'Bitte bestätige zuerst die E-Mail, die ich dir geschickt habe.',
  'Signups not allowed for this instance': 'Ein Konto entsteht nur auf Einladung. Bitte deinen Admin um eine Einladung.',
};

export function signInErrorText(message: string): string {
  return SIGN_IN[message] ?? message;
}

const SET_PASSWORD: Record<string, string> = {
  'New password should be different from the old password.': 'Das neue Passwort muss sich vom alten unterscheiden.',
  'Password should be at least 6 characters.': 'Das Passwort muss mindestens 6 Zeichen lang sein.',
  'Auth session missing!': 'Der Link ist nicht mehr gültig. Bitte fordere „Passwort vergessen?" erneut an.',
};

export function setPasswordErrorText(message: string): string {
  return SET_PASSWORD[message] ?? message;
}

/** Checks before a new password is sent; null when fine. */
export function newPasswordProblem(pw: string, confirm: string): string | null {
  if (pw.length < 8) return 'Das Passwort muss mindestens 8 Zeichen lang sein.';
  if (pw !== confirm) return 'Die beiden Passwörter stimmen nicht überein.';
  return null;
}
