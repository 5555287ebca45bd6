import { CircleAlert, Mic, Monitor } from "lucide-react";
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

const LOST_SOURCES: Record<
  string,
  { key: "microphoneLost" | "systemAudioLost"; icon: typeof Mic }
> = {
  microphone: { key: "microphoneLost", icon: Mic },
  system_audio: { key: "systemAudioLost", icon: Monitor },
};

/** One alert per lost source, from its "SourceLost" event until its "SourceBack" event. */
export function LostSourceAlerts({ sources }: { sources: string[] }) {
  const t = useTranslation("recording");
  return (
    <>
      {sources.map((source) => {
        const shown = LOST_SOURCES[source];
        if (!shown) return null;
        const Icon = shown.icon;
        return (
          <div
            key={source}
            role="alert"
            data-testid="source-lost"
            data-source={source}
            className={alertBox({ tone: "warning" })}
          >
            <Icon className="mt-0.5 size-4 shrink-0" aria-hidden />
            <span className="flex-1">{t(shown.key)}</span>
          </div>
        );
      })}
    </>
  );
}
