import { Check, ChevronDown, Globe } from "lucide-react";
import { LOCALES } from "../i18n/locales";
import { useTranslationContext } from "../i18n/translation-provider";
import { Button } from "./ui/button";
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
        <Button
          variant="bare"
          size="content"
          testId="language-switcher"
          aria-label="Language"
          className="gap-1.5 px-2 py-1 text-xs font-normal text-muted-foreground hover:text-foreground"
        >
          <Globe className="size-3.5" aria-hidden />
          <span>{current.flag}</span>
          <ChevronDown className="size-3 opacity-50" aria-hidden />
        </Button>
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
