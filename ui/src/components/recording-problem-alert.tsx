import { CircleAlert } from "lucide-react";
import { useTranslation } from "../i18n/translation-provider";
import { alertBox } from "./post-setup-alerts";

/** Shown from a recording's "Error" event until the next start or stop; not dismissible. */
export function RecordingProblemAlert({ message }: { message: string | null }) {
  const t = useTranslation("recording");
  if (message === null) return null;
  return (
    <div role="alert" data-testid="recording-problem" className={alertBox({ tone: "destructive" })}>
      <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
      <div className="flex flex-1 flex-col gap-0.5">
        <span>{t("problemAlert")}</span>
        {message && <span className="text-xs opacity-75">{message}</span>}
      </div>
    </div>
  );
}
