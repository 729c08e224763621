// Hash routing: "#/users/abc?x=1" gives the path "/users/abc" and its query.

function parse(): { path: string; params: URLSearchParams; full: string } {
  const h = location.hash.replace(/^#/, "") || "/";
  const i = h.indexOf("?");
  return i < 0 ? { path: h, params: new URLSearchParams(), full: h } : { path: h.slice(0, i), params: new URLSearchParams(h.slice(i + 1)), full: h };
}

export const route = $state(parse());

window.addEventListener("hashchange", () => {
  const r = parse();
  route.path = r.path;
  route.params = r.params;
  route.full = r.full;
});

export function go(path: string): void {
  if (location.hash !== "#" + path) location.hash = path;
}

/** Reads the reset token from "#/resetPassword/<token>" once and drops it from the address bar and history. */
export function takeResetToken(): string | null {
  const m = /^#\/resetPassword\/([^/?#]+)/.exec(location.hash);
  if (!m) return null;
  history.replaceState(null, "", location.pathname + location.search + "#/resetPassword");
  route.path = route.full = "/resetPassword";
  route.params = new URLSearchParams();
  return decodeURIComponent(m[1]);
}
