import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import {
  flatten,
  isLocale,
  readStoredLocale,
  TABLES,
  translate,
  writeStoredLocale,
  type Placeholders,
} from "./locales";

interface TranslationContextValue {
  translations: Record<string, string>;
  locale: string;
  changeLocale: (code: string) => void;
}

const TranslationContext = createContext<TranslationContextValue | null>(null);

export function TranslationProvider({ children }: { children: React.ReactNode }) {
  const [locale, setLocale] = useState<string>(readStoredLocale);

  const changeLocale = useCallback((code: string) => {
    setLocale(code);
    writeStoredLocale(code);
  }, []);

  // After every change (and once at start) the stored language wins: a choice only sticks
  // when it could be stored.
  useEffect(() => {
    const stored = readStoredLocale();
    if (stored !== locale) setLocale(stored);
  }, [locale]);

  const translations = useMemo(
    () => flatten(TABLES[isLocale(locale) ? locale : "pt-br"]),
    [locale],
  );
  const value = useMemo(
    () => ({ translations, locale, changeLocale }),
    [translations, locale, changeLocale],
  );
  return <TranslationContext.Provider value={value}>{children}</TranslationContext.Provider>;
}

export function useTranslationContext(): TranslationContextValue {
  const value = useContext(TranslationContext);
  if (!value) throw new Error("useTranslationContext must be used within TranslationProvider");
  return value;
}

export type TranslateFn = (key: string, values?: Placeholders) => string;

export function useTranslation(namespace?: string): TranslateFn {
  const { translations } = useTranslationContext();
  return useCallback(
    (key: string, values?: Placeholders) =>
      translate(translations, namespace ? `${namespace}.${key}` : key, values),
    [translations, namespace],
  );
}
