import type { User } from "./types";

// The signed-in administrator, held in memory only; `checked` turns true once the server was asked.
// `leaving` is set while a sign-out is under way: the 401s it causes are not a session lost.
export const session = $state({ user: null as User | null, checked: false, notice: "", leaving: false });

const listeners: (() => void)[] = [];

/** Runs `fn` whenever the session ends (sign-out or a 401). */
export function onSessionEnd(fn: () => void): void {
  listeners.push(fn);
}

export function startSession(user: User): void {
  session.user = user;
  session.checked = true;
  session.notice = "";
  session.leaving = false;
}

/** Forgets the session and shows sign-in; `notice` is a text key shown there. */
export function endSession(notice = ""): void {
  const was = session.user !== null;
  session.user = null;
  session.checked = true;
  session.leaving = false;
  if (was) session.notice = notice;
  if (was) for (const fn of listeners) fn();
}
