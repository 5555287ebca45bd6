import { ExternalLink } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "../i18n/translation-provider";
import { openUrl } from "../lib/bridge";
import { CONNECT_URL } from "../lib/config";
import type { SignInNotice } from "../lib/deep-link";
import { LanguageSwitcher } from "./language-switcher";
import { Logo } from "./logo";
import { SignInNoticeAlert } from "./sign-in-notice";
import { Button } from "./ui/button";
import { Spinner } from "./ui/spinner";

export const CONNECT_HOLD_MS = 2000;

export function LoginScreen({
  isLoading,
  notice = null,
  startSignIn,
}: {
  isLoading: boolean;
  /** What became of the last sign-in link (useAuth), shown until the button is pressed. */
  notice?: Exclude<SignInNotice, "signedIn"> | null;
  /** Called when the button is pressed, before the browser opens (useAuth). */
  startSignIn: () => Promise<void>;
}) {
  const t = useTranslation("login");
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  if (isLoading) {
    return (
      <div className="flex h-full items-center justify-center bg-background">
        <Spinner size="lg" />
      </div>
    );
  }

  const connect = async () => {
    if (busy) return;
    setBusy(true);
    // First, so that the link the browser brings back finds the sign-in pending.
    try {
      await startSignIn();
    } catch (error) {
      console.error("Failed to start the sign-in:", error);
    }
    try {
      await openUrl(CONNECT_URL);
    } catch (error) {
      console.error("Failed to open auth URL:", error);
    }
    timer.current = setTimeout(() => setBusy(false), CONNECT_HOLD_MS);
  };

  return (
    <div className="flex h-full flex-col bg-background">
      <main className="flex flex-1 flex-col items-center justify-center px-8">
        <Logo className="mb-6 h-8" />
        <h1 className="text-xl font-bold text-muted-foreground">{t("title")}</h1>
        <p className="mb-8 text-center text-sm text-muted-foreground">{t("description")}</p>
        {notice && <SignInNoticeAlert notice={notice} className="mb-4 w-full max-w-80" />}
        <Button
          variant="primary"
          size="md"
          className="w-full max-w-80"
          testId="connect-button"
          disabled={busy}
          appearance={busy ? "loading" : "default"}
          icon={busy ? undefined : ExternalLink}
          onClick={() => void connect()}
        >
          {busy && <Spinner size="sm" />}
          {busy ? t("openingBrowser") : t("connectButton")}
        </Button>
        <p className="mt-4 text-center text-xs text-muted-foreground">
          {t("helpText")}
          <br />
          {t("helpTextRedirect")}
        </p>
      </main>
      <footer className="flex items-center justify-between px-8 pb-6">
        <Logo className="h-4" />
        <LanguageSwitcher />
      </footer>
    </div>
  );
}
