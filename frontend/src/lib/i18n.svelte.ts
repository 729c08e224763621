// Texts of the console in the chosen language, kept in local storage under "lang".
export const LANGUAGES: { code: string; name: string }[] = [
  { code: "en", name: "English" },
  { code: "ko", name: "한국어" },
  { code: "fr", name: "Français" },
  { code: "zh", name: "中文" },
  { code: "ja", name: "日本語" },
  { code: "de", name: "Deutsch" },
  { code: "es", name: "Español" },
  { code: "it", name: "Italiano" },
  { code: "ar", name: "العربية" },
  { code: "tr", name: "Türkçe" },
];

const STORAGE_KEY = "lang";

function storedLanguage(): string {
  let lang: string | null = null;
  try {
    lang = localStorage.getItem(STORAGE_KEY);
  } catch {
    lang = null;
  }
  return LANGUAGES.some((l) => l.code === lang) ? (lang as string) : "en";
}

export const i18n = $state({ lang: storedLanguage(), texts: {} as Record<string, string>, ready: false });

let english: Record<string, string> = {};

async function fetchTexts(lang: string): Promise<Record<string, string>> {
  const res = await fetch(`assets/i18n/${lang}.json`, { headers: { "X-Language": lang } });
  if (!res.ok) throw new Error(`assets/i18n/${lang}.json: ${res.status}`);
  return res.json();
}

/** Loads the texts of `lang` (English fills any gap) and makes it the current language. */
export async function setLanguage(lang: string): Promise<void> {
  if (!LANGUAGES.some((l) => l.code === lang)) lang = "en";
  if (!english.signIn) english = await fetchTexts("en");
  const texts = lang === "en" ? english : { ...english, ...(await fetchTexts(lang)) };
  i18n.texts = texts;
  i18n.lang = lang;
  i18n.ready = true;
  try {
    localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // Private windows may refuse storage; the choice then lasts for this page only.
  }
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === "ar" ? "rtl" : "ltr";
}

/** The text of `key`, with "{name}" placeholders filled from `args`; `fallback` (else the key) when there is none. */
export function t(key: string, args?: Record<string, string | number>, fallback?: string): string {
  let s = i18n.texts[key] ?? fallback ?? key;
  if (args) for (const [k, v] of Object.entries(args)) s = s.replaceAll(`{${k}}`, String(v));
  return s;
}
