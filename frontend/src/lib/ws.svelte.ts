import { api, parseJSON } from "./api";

export interface WsEvent {
  socketID: string;
  eventType: string;
  payload: unknown;
}

type Handler = (payload: any) => void;

const MIN_DELAY = 1000;
const MAX_DELAY = 30000;

/** The browser's socket "/api/ws": reconnects with doubling back-off while the session lasts. */
class Channel {
  private socket: WebSocket | null = null;
  private handlers = new Map<string, Set<Handler>>();
  private delay = MIN_DELAY;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private wanted = false;
  connected = $state(false);

  start(): void {
    this.wanted = true;
    if (!this.socket && !this.timer) this.open();
  }

  stop(): void {
    this.wanted = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    this.connected = false;
    s?.close();
  }

  on(event: string, fn: Handler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  send(eventType: string, payload: unknown): boolean {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify({ eventType, payload }));
    return true;
  }

  private open(): void {
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/ws";
    const s = new WebSocket(url);
    this.socket = s;
    s.onopen = () => {
      this.delay = MIN_DELAY;
      this.connected = true;
    };
    s.onmessage = (m) => {
      for (const line of String(m.data).split("\n")) {
        if (!line.trim()) continue;
        let ev: WsEvent;
        try {
          ev = parseJSON(line) as WsEvent;
        } catch {
          continue;
        }
        for (const fn of this.handlers.get(ev.eventType) ?? []) {
          try {
            fn(ev.payload);
          } catch (e) {
            console.error(e);
          }
        }
      }
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.connected = false;
      if (!this.wanted) return;
      // A refused handshake looks like any drop: ask the server whether the session still stands (401 ends it).
      api("GET", "/api/users/self").catch(() => undefined);
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.wanted) this.open();
      }, this.delay);
      this.delay = Math.min(MAX_DELAY, this.delay * 2);
    };
  }
}

export const channel = new Channel();
