import type { User } from "./types";

// The signed-in administrator, held in memory only; `checked` turns true once the server was asked.
export const session = $state({ user: null as User | null, checked: false, notice: "" });

const listeners: (() => void)[] = [];

/** Runs `fn` whenever the session ends (sign-out or a 401). */
export function onSessionEnd(fn: () => void): void {
  listeners.push(fn);
}

export function startSession(user: User): void {
  session.user = user;
  session.checked = true;
  session.notice = "";
}

/** Forgets the session and shows sign-in; `notice` is a text key shown there. */
export function endSession(notice = ""): void {
  const was = session.user !== null;
  session.user = null;
  session.checked = true;
  if (was) session.notice = notice;
  if (was) for (const fn of listeners) fn();
}
