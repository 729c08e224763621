import { t } from "./i18n.svelte";

// The server's field rules, checked before a form is sent so that each finding stands beside its field.
export interface Rule {
  required?: boolean;
  min?: number;
  max?: number;
  email?: boolean;
  notBlank?: boolean;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** Findings by field name for the values that break their rules; empty when all pass. */
export function check(values: Record<string, unknown>, rules: Record<string, Rule>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [field, r] of Object.entries(rules)) {
    const v = values[field] === undefined || values[field] === null ? "" : String(values[field]);
    const n = [...v].length;
    if (!n) {
      if (r.required) out[field] = t("ruleRequired");
      continue;
    }
    if (r.notBlank && !v.trim()) out[field] = t("ruleBlank");
    else if (r.min !== undefined && n < r.min) out[field] = t("ruleTooShort", { n: r.min });
    else if (r.max !== undefined && n > r.max) out[field] = t("ruleTooLong", { n: r.max });
    else if (r.email && !EMAIL.test(v)) out[field] = t("ruleInvalid");
  }
  return out;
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
