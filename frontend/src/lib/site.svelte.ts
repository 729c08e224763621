import { api, errorText } from "./api";

// The site's settings document as the server answers it, read once after sign-in and after each change.
export interface SiteSettings {
  companyName: string;
  companyLogo: string;
  companyAddress: string;
  companyPhoneNumber: string;
  timezone: string;
  language: string;
  isUpdateRequired: boolean;
  healthCheckIntervalSec: number;
  supportedTimezones: string[] | null;
  inner?: { supportedLanguages?: { humanName: string; shortName: string }[] | null };
}

export const site = $state({ settings: null as SiteSettings | null, error: "" });

let pending: Promise<SiteSettings | null> | null = null;

/** Reads the settings again; keeps the last good copy when the server cannot be read. */
export function loadSite(): Promise<SiteSettings | null> {
  pending ??= api<SiteSettings>("GET", "/api/system/settings")
    .then((s) => {
      site.settings = s;
      site.error = "";
      return s;
    })
    .catch((e) => {
      site.error = errorText(e);
      return site.settings;
    })
    .finally(() => (pending = null));
  return pending;
}

/** The time zones the server accepts, in its order. */
export function timezones(): string[] {
  return site.settings?.supportedTimezones ?? [];
}

/** The languages a terminal can be set to: the server's own list, by short name. */
export function terminalLanguages(): { humanName: string; shortName: string }[] {
  return site.settings?.inner?.supportedLanguages ?? [];
}

/** The site's time zone, else the browser's own when the server offers it, else the one without an offset. */
export function defaultZone(): string {
  const zones = timezones();
  const mine = Intl.DateTimeFormat().resolvedOptions().timeZone;
  for (const z of [site.settings?.timezone, mine]) if (z && zones.includes(z)) return z;
  return zones.includes("GMT") ? "GMT" : (zones[0] ?? "GMT");
}
