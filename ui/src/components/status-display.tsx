import { TriangleAlert } from "lucide-react";
import { tv } from "tailwind-variants";
import { useRef } from "react";
import { useTranslation, type TranslateFn } from "../i18n/translation-provider";
import { usePulse } from "../lib/frames";
import { formatDuration } from "../lib/format";
import { useStore, type Store } from "../lib/store";
import type { RecordingStatus, SystemAudioStatus } from "../lib/types";
import { Button } from "./ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "./ui/tooltip";

const dot = tv({
  base: "size-2.5 rounded-full bg-muted-foreground",
  variants: {
    status: {
      idle: "",
      // Pulsing on a layer of its own, on the recording screen's frame clock.
      recording: "bg-destructive will-change-[opacity]",
      paused: "bg-warning",
      stopping: "",
      other: "",
    },
  },
});

type DotStatus = "idle" | "recording" | "paused" | "stopping" | "other";
const knownDot = (s: RecordingStatus): DotStatus =>
  s === "idle" || s === "recording" || s === "paused" || s === "stopping" ? s : "other";

/** The warning for the current recording's system audio, or null. */
export function systemAudioWarning(
  status: SystemAudioStatus | null,
  t: TranslateFn,
): string | null {
  if (!status || status.available) return null;
  const hint =
    status.reason === "silent_data"
      ? t("main.systemAudioSilentHint")
      : status.reason === "no_data"
        ? t("main.systemAudioNoDataHint")
        : t("main.systemAudioHint");
  return `${t("main.systemAudioUnavailable")} — ${hint}`;
}

function Timer({ duration }: { duration: Store<number> }) {
  const seconds = useStore(duration);
  return (
    // A fixed box wide enough for "10:00:00", its size and layout contained: a tick lays out
    // nothing around it.
    <div
      data-testid="recording-timer"
      className="h-10 w-[8ch] text-center font-mono text-4xl font-light tabular-nums [contain:size_layout]"
    >
      {formatDuration(seconds)}
    </div>
  );
}

export interface StatusDisplayProps {
  status: RecordingStatus;
  duration: Store<number>;
  systemAudioWarning: string | null;
  /** The recording reported an error since its start. */
  problem?: boolean;
}

export function StatusDisplay({
  status,
  duration,
  systemAudioWarning: warning,
  problem = false,
}: StatusDisplayProps) {
  const t = useTranslation("recording");
  const pulse = useRef<HTMLSpanElement>(null);
  usePulse(pulse, status === "recording");
  return (
    <div className="flex flex-col items-center gap-1" data-testid="status-display">
      <div className="flex items-center gap-2 text-sm">
        <span
          ref={pulse}
          className={dot({ status: knownDot(status) })}
          data-status={status}
          data-pulse={status === "recording" || undefined}
        />
        <span data-testid="status-label">{t(status)}</span>
        {problem && status !== "idle" && (
          <span data-testid="status-problem" className="text-danger-soft">
            — {t("problem")}
          </span>
        )}
        {warning && (
          <Tooltip>
            <TooltipTrigger asChild>
              <Button
                variant="bare"
                size="content"
                aria-label={warning}
                testId="system-audio-warning"
                className="cursor-help"
              >
                <TriangleAlert className="size-4 text-warning" aria-hidden />
              </Button>
            </TooltipTrigger>
            <TooltipContent side="bottom" className="max-w-64">
              {warning}
            </TooltipContent>
          </Tooltip>
        )}
      </div>
      <Timer duration={duration} />
    </div>
  );
}
