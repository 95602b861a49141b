// The text tables as i18next resources, the language list shown to the user,
// and the mapping from any language code to the table that serves it.
import { en } from "./en";
import { zh } from "./zh";

export type { DeepStringRecord, Translation } from "./en";
export { en, zh };

/** Both tables in i18next's default namespace ("translation"). */
export const resources = {
  en: { translation: en },
  zh: { translation: zh },
} as const;

export type LanguageCode = keyof typeof resources;

export interface LanguageOption {
  readonly code: LanguageCode;
  /** English name of the language. */
  readonly name: string;
  /** The language's name in itself; what a language picker shows. */
  readonly nativeName: string;
}

/** Languages offered to the user, in display order. */
export const supportedLanguages: readonly LanguageOption[] = [
  { code: "en", name: "English", nativeName: "English" },
  { code: "zh", name: "Chinese", nativeName: "中文" },
];

export const fallbackLanguage: LanguageCode = "en";

function isLanguageCode(code: string): code is LanguageCode {
  return Object.prototype.hasOwnProperty.call(resources, code);
}

/**
 * The table that serves `code`: the code itself when it has one, else its
 * language part ("zh-CN" and "zh_TW" give "zh"), else English. Matching
 * ignores case; empty or missing codes give English.
 */
export function resolveLanguage(code: string | null | undefined): LanguageCode {
  const normalized = (code ?? "").trim().toLowerCase();
  if (isLanguageCode(normalized)) return normalized;
  const base = normalized.split(/[-_]/, 1)[0] ?? "";
  return isLanguageCode(base) ? base : fallbackLanguage;
}
