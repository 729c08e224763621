import { channel } from "./ws.svelte";

// Firmware uploads in progress, by terminal id, as the server reports them.
export const firmware = $state<Record<string, { progress: number; done: boolean; ok: boolean }>>({});

channel.on("deviceUpdateFirmwareProgress", (p: { deviceId: string; progress: number }) => {
  const cur = firmware[p.deviceId];
  if (cur?.done) return;
  firmware[p.deviceId] = { progress: Math.min(100, Number(p.progress) || 0), done: false, ok: false };
});

channel.on("deviceFirmwareUpdateEnd", (p: { deviceId: string; ok: boolean }) => {
  const cur = firmware[p.deviceId];
  firmware[p.deviceId] = { progress: p.ok ? 100 : (cur?.progress ?? 0), done: true, ok: !!p.ok };
});

export function firmwareStarted(ids: string[]): void {
  for (const id of ids) firmware[id] = { progress: 0, done: false, ok: false };
}
