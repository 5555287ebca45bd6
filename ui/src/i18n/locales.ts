import { en, type Messages } from "./en";
import { es } from "./es";
import { ptBr } from "./pt-br";

export const LOCALE_STORAGE_KEY = "ravlin-recorder-locale";
export const DEFAULT_LOCALE = "pt-br";

export const LOCALES = [
  { code: "pt-br", label: "Português", flag: "🇧🇷" },
  { code: "en", label: "English", flag: "🇺🇸" },
  { code: "es", label: "Español", flag: "🇪🇸" },
] as const;

export type Locale = (typeof LOCALES)[number]["code"];

export const TABLES: Record<Locale, Messages> = { "pt-br": ptBr, en, es };

/** The dotted keys of the texts below a table: "login.title", "setup.alert.dismiss", ... */
type Leaves<T, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : Leaves<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

/** The dotted keys of the groups below a table: "login", "setup", "setup.alert", ... */
type Groups<T, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends string
    ? never
    : `${Prefix}${K}` | Groups<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

export type MessageKey = Leaves<Messages>;
export type MessageNamespace = Groups<Messages>;
/** The keys below one namespace, without its prefix: "title" in "login". */
export type NamespaceKey<N extends MessageNamespace> = MessageKey extends infer Key
  ? Key extends `${N}.${infer Rest}`
    ? Rest
    : never
  : never;

export function isLocale(value: unknown): value is Locale {
  return LOCALES.some((l) => l.code === value);
}

/** The nested table as one map from dotted key to text. */
export function flatten(table: object, prefix = ""): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(table)) {
    const full = prefix ? `${prefix}.${key}` : key;
    if (value !== null && typeof value === "object") Object.assign(out, flatten(value, full));
    else out[full] = String(value);
  }
  return out;
}

/** The stored language, "pt-br" when none, unknown or unreadable. */
export function readStoredLocale(): Locale {
  try {
    const value = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return isLocale(value) ? value : DEFAULT_LOCALE;
  } catch {
    return DEFAULT_LOCALE;
  }
}

export function writeStoredLocale(code: string): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // A failed write is ignored; the re-read after the change brings back the stored language.
  }
}

export type Placeholders = Record<string, string | number>;

/** Looks a key up; a missing or empty text shows the full key. Each placeholder replaces its first occurrence. */
export function translate(
  map: Record<string, string>,
  fullKey: string,
  values?: Placeholders,
): string {
  let text = map[fullKey] || fullKey;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      // A function replacer: "$&" and friends in the value stay literal.
      text = text.replace(`{${name}}`, () => String(value));
    }
  }
  return text;
}
