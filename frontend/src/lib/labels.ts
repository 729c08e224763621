import { t } from "./i18n.svelte";

// Values the server keeps in its own words (statuses, results, modes), shown in the chosen language.
// An unknown value is shown as it is.
export type Vocabulary =
  | "deviceStatus"
  | "availability"
  | "transactionType"
  | "transactionResult"
  | "recogMode"
  | "matchedEye"
  | "wiegandAction"
  | "parity"
  | "auditAction"
  | "auditResult"
  | "userStatus";

const KEY_OF: Record<string, string> = { "Clock in": "clockIn", "Clock out": "clockOut", "Checked In": "checkedIn", "Authentication Failed": "authenticationFailed", "Activation Failed": "activationFailed" };

export function label(kind: Vocabulary, value: string | undefined | null): string {
  if (value === undefined || value === null || value === "") return "";
  return t(`${kind}.${KEY_OF[value] ?? value}`, undefined, value);
}

export const DEVICE_STATUSES = ["Checked In", "Authenticated", "Authentication Failed", "Activated", "Activation Failed"];
export const TRANSACTION_TYPES = ["Clock in", "Clock out"];
export const TRANSACTION_RESULTS = ["success", "failure", "fakeEyeDetected"];
export const MATCHED_EYES = ["none", "left", "right", "both"];
export const AUDIT_RESULTS = ["success", "failed"];
