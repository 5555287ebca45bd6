import { Mic, Monitor, TriangleAlert, X, type LucideIcon } from "lucide-react";
import { tv } from "tailwind-variants";
import type { AlertKey, SetupAlerts } from "../hooks/use-setup";
import { useTranslation } from "../i18n/translation-provider";
import { Button } from "./ui/button";

/** The look of the main screen's alerts. */
export const alertBox = tv({
  base: "flex items-start gap-2 rounded-md border px-3 py-2 text-sm",
  variants: {
    tone: {
      destructive: "border-destructive/60 bg-destructive/15 text-destructive",
      warning: "border-warning/40 bg-warning/10 text-warning-soft",
    },
  },
});

const ALERTS: Array<{ key: AlertKey; tone: "destructive" | "warning"; icon: LucideIcon }> = [
  { key: "micRevoked", tone: "destructive", icon: Mic },
  { key: "deviceMissing", tone: "warning", icon: TriangleAlert },
  { key: "systemAudioDenied", tone: "warning", icon: Monitor },
];

export function PostSetupAlerts({
  alerts,
  onDismiss,
}: {
  alerts: SetupAlerts;
  onDismiss: (key: AlertKey) => void;
}) {
  const t = useTranslation("setup.alert");
  const raised = ALERTS.filter((a) => alerts[a.key]);
  if (raised.length === 0) return null;
  return (
    <div className="flex flex-col gap-2">
      {raised.map(({ key, tone, icon: Icon }) => (
        <div key={key} role="alert" data-alert={key} className={alertBox({ tone })}>
          <Icon className="mt-0.5 size-4 shrink-0" aria-hidden />
          <span className="flex-1">{t(key)}</span>
          <Button
            variant="bare"
            size="content"
            aria-label={t("dismiss")}
            onClick={() => onDismiss(key)}
            className="p-0.5 opacity-70 hover:opacity-100"
          >
            <X className="size-3.5" aria-hidden />
          </Button>
        </div>
      ))}
    </div>
  );
}
