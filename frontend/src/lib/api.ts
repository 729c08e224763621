import { i18n } from "./i18n.svelte";
import { net } from "./net.svelte";
import { ruleText } from "./rules";
import { endSession, session } from "./session.svelte";

/** A failed request: the server's own wording and the findings it gave per field; status 0 when it could not be reached. */
export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
    public fields: Record<string, string> = {},
  ) {
    super(message);
  }

  get unreachable(): boolean {
    return this.status === 0;
  }
}

/** The text shown beside a form for a failure: the server's own words; empty while the server is out of reach, which the console's one notice tells. */
export function errorText(e: unknown): string {
  if (e instanceof ApiError && e.unreachable) return "";
  return e instanceof Error ? e.message : String(e);
}

// Secrets the console never keeps, even when an answer carries them.
const SECRET_KEYS = new Set(["apiKey", "adminPassword", "authData", "password", "passphrase", "replicaPassword", "privateKey"]);

/** Parses JSON from the server, dropping every secret member on the way. */
export function parseJSON(text: string): unknown {
  return JSON.parse(text, (k, v) => (SECRET_KEYS.has(k) ? undefined : v));
}

// Public routes: a 401 there is an answer, not the end of a session.
const PUBLIC = ["/api/login", "/api/resetPassword", "/api/logout", "/api/version"];

export function headers(extra: Record<string, string> = {}): Record<string, string> {
  return { "X-Language": i18n.lang, ...extra };
}

export function query(params: Record<string, unknown>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === "") continue;
    if (Array.isArray(v)) for (const x of v) q.append(k, String(x));
    else q.append(k, String(v));
  }
  const s = q.toString();
  return s ? "?" + s : "";
}

/** Field findings named in a message such as "firstName is too long, emailAddr is invalid". */
export function fieldFindings(message: string, attributes: Record<string, string> = {}): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(attributes)) {
    const field = lowerFirst(k.replace(/\[\d+\]$/, ""));
    out[field] ??= ruleText(v);
    out[field.toLowerCase()] ??= out[field];
  }
  for (const m of message.matchAll(/\b([A-Za-z][A-Za-z0-9]*) (is [^,.\n]+|must [^,.\n]+|for [^,\n]+ must be empty)/g)) {
    const field = lowerFirst(m[1]);
    if (!out[field]) out[field] = m[1] + " " + m[2];
  }
  return out;
}

function lowerFirst(s: string): string {
  const m = /^[A-Z]+/.exec(s);
  if (!m) return s;
  const caps = m[0];
  const beforeWord = caps.length > 1 && /[a-z]/.test(s.charAt(caps.length));
  const n = beforeWord ? caps.length - 1 : caps.length;
  return s.slice(0, n).toLowerCase() + s.slice(n);
}

async function failure(res: Response, path: string): Promise<ApiError> {
  // A proxy in front of a stopped server answers 502 to 504 with a page of its own.
  if (res.status >= 502 && res.status <= 504 && !(res.headers.get("Content-Type") ?? "").includes("json")) {
    net.down = true;
    return new ApiError(0, `${res.status} ${res.statusText}`.trim());
  }
  net.down = false;
  if (res.status === 401 && !PUBLIC.includes(path) && !session.leaving) endSession("sessionEnded");
  let message = "";
  let attributes: Record<string, string> = {};
  const text = await res.text().catch(() => "");
  try {
    const body = JSON.parse(text);
    if (body && typeof body.message === "string") message = body.message;
    if (body && body.attributes && typeof body.attributes === "object") attributes = body.attributes;
  } catch {
    message = text.trim();
  }
  if (!message) message = `${res.status} ${res.statusText}`.trim();
  return new ApiError(res.status, message.trim(), fieldFindings(message, attributes));
}

/** Checks an answer of the server; throws ApiError for anything but 2xx. */
export async function check(res: Response, path: string): Promise<Response> {
  if (!res.ok) throw await failure(res, path);
  net.down = false;
  return res;
}

/** A JSON request to the server; `path` starts with "/api". An empty answer gives null. */
export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  // Every request that changes something says it is JSON, with or without a body.
  const json = body !== undefined || method !== "GET";
  const init: RequestInit = { method, credentials: "same-origin", mode: "same-origin", headers: headers(json ? { "Content-Type": "application/json" } : {}) };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    net.down = true;
    throw new ApiError(0, (e as Error).message || "Network error");
  }
  await check(res, path.split("?")[0]);
  const text = await res.text();
  return (text ? parseJSON(text) : null) as T;
}

/** Uploads `form` with XMLHttpRequest so that the sent share can be shown; resolves with the answer text. */
export function upload(path: string, form: FormData, onProgress: (share: number) => void): Promise<string> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    for (const [k, v] of Object.entries(headers())) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = async () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        net.down = false;
        onProgress(1);
        resolve(xhr.responseText);
        return;
      }
      const res = new Response(xhr.responseText || null, { status: xhr.status, statusText: xhr.statusText });
      reject(await failure(res, path.split("?")[0]));
    };
    xhr.onerror = () => {
      net.down = true;
      reject(new ApiError(0, "Network error"));
    };
    xhr.send(form);
  });
}

/** Downloads `path` as a file, reporting the received share when the size is known. */
export async function download(path: string, fallbackName: string, onProgress: (share: number) => void): Promise<void> {
  let sent: Response;
  try {
    sent = await fetch(path, { credentials: "same-origin", mode: "same-origin", headers: headers() });
  } catch (e) {
    net.down = true;
    throw new ApiError(0, (e as Error).message || "Network error");
  }
  const res = await check(sent, path.split("?")[0]);
  const total = Number(res.headers.get("Content-Length") || 0);
  const chunks: BlobPart[] = [];
  let got = 0;
  const reader = res.body?.getReader();
  if (reader) {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      got += value.length;
      if (total > 0) onProgress(Math.min(1, got / total));
    }
  }
  onProgress(1);
  const name = /filename="?([^";]+)"?/.exec(res.headers.get("Content-Disposition") || "")?.[1] || fallbackName;
  const blob = new Blob(chunks, { type: res.headers.get("Content-Type") || "application/octet-stream" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
