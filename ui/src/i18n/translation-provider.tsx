import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import {
  DEFAULT_LOCALE,
  flatten,
  isLocale,
  readStoredLocale,
  TABLES,
  translate,
  writeStoredLocale,
  type MessageKey,
  type MessageNamespace,
  type NamespaceKey,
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
    () => flatten(TABLES[isLocale(locale) ? locale : DEFAULT_LOCALE]),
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

/** Takes only the keys of its table (or namespace): a mistyped key does not compile. */
export type TranslateFn<Key extends string = MessageKey> = (
  key: Key,
  values?: Placeholders,
) => string;

export function useTranslation(): TranslateFn;
export function useTranslation<N extends MessageNamespace>(
  namespace: N,
): TranslateFn<NamespaceKey<N>>;
export function useTranslation(namespace?: string): TranslateFn<string> {
  const { translations } = useTranslationContext();
  return useCallback(
    (key: string, values?: Placeholders) =>
      translate(translations, namespace ? `${namespace}.${key}` : key, values),
    [translations, namespace],
  );
}
