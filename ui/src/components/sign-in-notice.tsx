import { CircleAlert, X } from "lucide-react";
import { useTranslation } from "../i18n/translation-provider";
import type { SignInNotice } from "../lib/deep-link";
import { alertBox } from "./post-setup-alerts";
import { Button } from "./ui/button";

const NOTICE_TEXT = { unsolicited: "unsolicitedLink", refused: "signInRefused" } as const;

/**
 * What became of the last sign-in link: on the sign-in screen above its button, and for a link
 * ignored while signed in over the screen the user is on, naming the account (`email`).
 */
export function SignInNoticeAlert({
  notice,
  email = null,
  duringSetup = false,
  onDismiss,
  className,
}: {
  notice: SignInNotice;
  email?: string | null;
  /** Over the set-up wizard, which leads neither to Settings nor to a sign-out. */
  duringSetup?: boolean;
  /** Shows a dismiss button. */
  onDismiss?: () => void;
  className?: string;
}) {
  const t = useTranslation("login");
  let text: string;
  if (notice !== "signedIn") text = t(NOTICE_TEXT[notice]);
  else if (duringSetup)
    text = email ? t("signedInLinkSetup", { email }) : t("signedInLinkSetupNoEmail");
  else text = email ? t("signedInLink", { email }) : t("signedInLinkNoEmail");
  return (
    <div
      role="alert"
      data-testid="sign-in-notice"
      data-notice={notice}
      className={alertBox({ tone: "warning", class: className })}
    >
      <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <span className="flex-1">{text}</span>
      {onDismiss && (
        <Button
          variant="bare"
          size="content"
          aria-label={t("dismissNotice")}
          onClick={onDismiss}
          className="p-0.5 opacity-70 hover:opacity-100"
        >
          <X className="size-3.5" aria-hidden />
        </Button>
      )}
    </div>
  );
}
