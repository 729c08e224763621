import { t } from "./i18n.svelte";

// The server's field rules, checked before a form is sent so that each finding stands beside its field.
export interface Rule {
  required?: boolean;
  min?: number; // characters
  max?: number; // characters
  maxBytes?: number; // bytes of UTF-8
  email?: boolean;
  notBlank?: boolean;
  int?: [number, number]; // a whole number within the bounds
  oneOf?: readonly (string | number)[];
  ipv4?: boolean;
  localTime?: boolean; // year-month-dayThh:mm:ss, no zone
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const LOCAL_TIME = /^(\d{4})-(\d{2})-(\d{2})T([01]?\d|2[0-3]):([0-5]\d):([0-5]\d)(\.\d+)?$/;

function validLocalTime(v: string): boolean {
  const m = LOCAL_TIME.exec(v);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  return mo >= 1 && mo <= 12 && d >= 1 && d <= new Date(Date.UTC(y, mo, 0)).getUTCDate();
}

/** The finding for one value under its rule; empty when it passes. */
export function finding(value: unknown, r: Rule): string {
  const v = value === undefined || value === null ? "" : String(value);
  const n = [...v].length;
  if (!n) return r.required ? t("ruleRequired") : "";
  if (r.notBlank && !v.trim()) return t("ruleBlank");
  if (r.min !== undefined && n < r.min) return t("ruleTooShort", { n: r.min });
  if (r.max !== undefined && n > r.max) return t("ruleTooLong", { n: r.max });
  if (r.maxBytes !== undefined && new TextEncoder().encode(v).length > r.maxBytes) return t("ruleTooManyBytes", { n: r.maxBytes });
  if (r.email && !EMAIL.test(v)) return t("ruleInvalid");
  if (r.ipv4 && !IPV4.test(v)) return t("ruleAddress");
  if (r.localTime && !validLocalTime(v)) return t("ruleTime");
  if (r.int) {
    const x = Number(v);
    if (!Number.isInteger(x) || x < r.int[0] || x > r.int[1]) return t("ruleRange", { min: r.int[0], max: r.int[1] });
  }
  if (r.oneOf && !r.oneOf.map(String).includes(v)) return t("ruleChoose");
  return "";
}

/** Findings by field name for the values that break their rules; empty when all pass. */
export function check(values: Record<string, unknown>, rules: Record<string, Rule>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [field, r] of Object.entries(rules)) {
    const f = finding(values[field], r);
    if (f) out[field] = f;
  }
  return out;
}

/** A sentence for a rule the server named ("max=50", "required,timeZone") in a refusal's attributes. */
export function ruleText(rule: string): string {
  const first = rule.split(/[,|]/).find((p) => p !== "omitempty") ?? rule;
  const [tag, param] = first.split("=");
  const n = Number(param);
  switch (tag) {
    case "required":
      return rule.includes(",") ? ruleText(rule.slice(rule.indexOf(",") + 1)) : t("ruleRequired");
    case "min":
    case "gte":
      return Number.isFinite(n) ? t("ruleAtLeast", { n }) : t("ruleInvalid");
    case "max":
    case "lte":
      return Number.isFinite(n) ? t("ruleAtMost", { n }) : t("ruleInvalid");
    case "ipv4":
      return t("ruleAddress");
    case "timeFormat":
    case "empty":
      return t("ruleTime");
    case "timeZone":
    case "oneof":
    case "xOneOf":
    case "eq":
      return t("ruleChoose");
    case "withinTotalBits":
      return t("ruleWithinFrame");
    default:
      return t("ruleInvalid");
  }
}

export const PASSWORD: Rule = { required: true, min: 4, max: 15 };

export const USER_RULES: Record<string, Rule> = {
  userID: { required: true, notBlank: true },
  firstName: { max: 50, notBlank: true },
  lastName: { max: 50 },
  emailAddr: { email: true },
  phoneNum: { max: 20 },
  department: { max: 50 },
  userDefined1: { max: 300 },
  userDefined2: { max: 300 },
  userDefined3: { max: 300 },
  userDefined4: { max: 300 },
  userDefined5: { max: 300 },
};

export const ADMIN_RULES: Record<string, Rule> = { login: { required: true, min: 3, max: 20 }, password: PASSWORD };

export const COMPANY_RULES: Record<string, Rule> = {
  companyName: { required: true, max: 50 },
  healthCheckIntervalSec: { required: true, int: [5, 99999] },
};

// The passphrase is chosen once, at the first start: at most 50 bytes.
export const PASSPHRASE: Rule = { required: true, maxBytes: 50 };

export const DEVICE_NAME: Rule = { required: true, max: 30 };

export const DATE_FORMATS = [24, 12] as const;

/** Findings of a date and time section, as the server checks it. */
export function dateTimeFindings(v: { timezone: string; dateformat: number; automaticDateTime: boolean; ntp: string; time?: string }, zones: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  const zone = finding(v.timezone, { required: true, oneOf: zones.length ? zones : undefined });
  if (zone) return { timezone: zone };
  const df = finding(v.dateformat, { required: true, oneOf: DATE_FORMATS });
  if (df) return { dateformat: df };
  if (v.automaticDateTime) {
    const ntp = finding(v.ntp, { required: true, min: 5, max: 50 });
    if (ntp) out.ntp = ntp;
    return out;
  }
  const time = finding(v.time, { required: true, localTime: true });
  if (time) return { time };
  const ntp = finding(v.ntp, { min: 5, max: 50 });
  if (ntp) out.ntp = ntp;
  return out;
}

/** Findings of a network section: with DHCP off every address is required, the mask is a prefix length. */
export function networkFindings(v: { dhcp: boolean; ipAddress: string; subnetMask: string; defaultGateway: string; dns1: string; dns2: string }): Record<string, string> {
  if (v.dhcp) return {};
  const address: Rule = { required: true, ipv4: true };
  return check(v, { ipAddress: address, subnetMask: { required: true, int: [1, 31] }, defaultGateway: address, dns1: address, dns2: address });
}

const BITS: Rule = { required: true, int: [0, 64] };

/** Findings of a Wiegand input format; the card number and facility code end within the frame. */
export function formatFindings(f: { name: string; totalBits: number; cardIDStart: number; cardIDLen: number; facilityCodeStart: number; facilityCodeLen: number }): Record<string, string> {
  const out = check(f, {
    name: { required: true, max: 50 },
    totalBits: { required: true, int: [1, 64] },
    cardIDStart: BITS,
    cardIDLen: BITS,
    facilityCodeStart: BITS,
    facilityCodeLen: BITS,
  });
  const past = (start: number, len: number) => Number(len) > 0 && Number(start) + Number(len) - 1 > Number(f.totalBits);
  if (!out.cardIDLen && !out.totalBits && past(f.cardIDStart, f.cardIDLen)) out.cardIDLen = t("ruleWithinFrame");
  if (!out.facilityCodeLen && !out.totalBits && past(f.facilityCodeStart, f.facilityCodeLen)) out.facilityCodeLen = t("ruleWithinFrame");
  return out;
}

/** Findings of one parity check, by its field names. */
export function parityFindings(p: { parityType: string; parityBit: number; parityStart: number; parityEnd: number; parityMask: number }): Record<string, string> {
  return check(p, { parityType: { required: true, oneOf: ["odd", "even"] }, parityBit: BITS, parityStart: BITS, parityEnd: BITS, parityMask: { required: true, int: [0, Number.MAX_SAFE_INTEGER] } });
}

/** Prefix length of a dotted subnet mask ("255.255.255.0" is 24); the text itself when it is no dotted mask. */
export function maskPrefix(mask: string): string {
  const parts = mask.split(".");
  if (parts.length !== 4 || !IPV4.test(mask)) return mask;
  const bits = parts.map((p) => Number(p).toString(2).padStart(8, "0")).join("");
  const ones = bits.indexOf("0") < 0 ? 32 : bits.indexOf("0");
  return bits.slice(ones).includes("1") ? mask : String(ones);
}

/** The dotted form of a prefix length (24 is "255.255.255.0"). */
export function dottedMask(prefix: number): string {
  const bits = "1".repeat(prefix).padEnd(32, "0");
  return [0, 8, 16, 24].map((i) => parseInt(bits.slice(i, i + 8), 2)).join(".");
}

/** A local time from a time input, with seconds as the server reads it ("2026-05-01T08:30" gives "…T08:30:00"). */
export function withSeconds(s: string | undefined): string | undefined {
  return s && /T\d{1,2}:\d{2}$/.test(s) ? s + ":00" : s;
}

/** The sections as the server takes them: a manual clock gets its seconds, an automatic one sends none. */
export function sectionsBody<T extends { dateTime: { automaticDateTime: boolean; time?: string } }>(v: T): T {
  const dateTime = { ...v.dateTime, time: v.dateTime.automaticDateTime ? undefined : withSeconds(v.dateTime.time) };
  return { ...v, dateTime };
}
