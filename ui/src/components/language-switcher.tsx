import { Check, ChevronDown, Globe } from "lucide-react";
import { LOCALES } from "../i18n/locales";
import { useTranslationContext } from "../i18n/translation-provider";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "./ui/dropdown-menu";

export function LanguageSwitcher() {
  const { locale, changeLocale } = useTranslationContext();
  const current = LOCALES.find((l) => l.code === locale) ?? LOCALES[0];
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <button
          type="button"
          data-testid="language-switcher"
          aria-label="Language"
          className="inline-flex cursor-pointer items-center gap-1.5 rounded-sm px-2 py-1 text-xs text-muted-foreground hover:text-foreground"
        >
          <Globe className="size-3.5" aria-hidden />
          <span>{current.flag}</span>
          <ChevronDown className="size-3 opacity-50" aria-hidden />
        </button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="min-w-[140px]">
        {LOCALES.map((l) => (
          <DropdownMenuItem key={l.code} onSelect={() => changeLocale(l.code)} data-locale={l.code}>
            <span>{l.flag}</span>
            <span className="flex-1">{l.label}</span>
            {l.code === locale && <Check className="size-4 text-primary" aria-label="current" />}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
