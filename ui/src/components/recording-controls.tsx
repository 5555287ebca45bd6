import { Mic, MicOff, Pause, Play, Settings, Square } from "lucide-react";
import { tv } from "tailwind-variants";
import { useRef } from "react";
import { usePulse } from "../lib/frames";
import type { RecordingStatus } from "../lib/types";
import { cn } from "../lib/utils";

const round = tv({
  base: "flex cursor-pointer items-center justify-center rounded-full transition disabled:cursor-not-allowed disabled:opacity-50",
  variants: {
    kind: {
      side: "size-12 border border-border bg-card text-muted-foreground hover:text-foreground",
      record:
        "size-16 bg-record shadow-lg shadow-record/30 hover:scale-105 hover:bg-record-hover active:scale-95 disabled:hover:scale-100 disabled:hover:bg-record",
      testing: "size-12 border border-primary bg-primary/15 text-primary",
    },
  },
});

export interface RecordingControlsProps {
  status: RecordingStatus;
  isTesting: boolean;
  onStart: () => void;
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
  onStartTest: () => void;
  onStopTest: () => void;
  onOpenSettings: () => void;
  testLabel: string;
  stopTestLabel: string;
  disabled?: boolean;
  disabledReason?: string;
  /** A start or stop is under way: the record button takes no press until it has answered. */
  busy?: boolean;
}

export function RecordingControls(props: RecordingControlsProps) {
  const { status, isTesting, disabled = false, busy = false } = props;
  const disc = useRef<HTMLDivElement>(null);
  const pulsing = status === "recording";
  usePulse(disc, pulsing);
  if (status === "idle") {
    const testText = isTesting ? props.stopTestLabel : props.testLabel;
    return (
      <div className="flex w-full items-center justify-between" data-testid="controls-idle">
        <button
          type="button"
          aria-label="Settings"
          className={round({ kind: "side" })}
          onClick={props.onOpenSettings}
        >
          <Settings className="size-5" aria-hidden />
        </button>
        <button
          type="button"
          aria-label="Start recording"
          title={disabled ? props.disabledReason : undefined}
          disabled={disabled || busy}
          aria-busy={busy || undefined}
          className={round({ kind: "record" })}
          onClick={props.onStart}
        >
          <span className="size-5 rounded-full bg-white" />
        </button>
        <button
          type="button"
          aria-label={testText}
          title={testText}
          aria-pressed={isTesting}
          className={round({ kind: isTesting ? "testing" : "side" })}
          onClick={isTesting ? props.onStopTest : props.onStartTest}
        >
          {isTesting ? (
            <MicOff className="size-5" aria-hidden />
          ) : (
            <Mic className="size-5" aria-hidden />
          )}
        </button>
      </div>
    );
  }
  const stopping = status === "stopping";
  const paused = status === "paused";
  return (
    <div className="flex items-center justify-center gap-6" data-testid="controls-active">
      <button
        type="button"
        aria-label={paused ? "Resume recording" : "Pause recording"}
        disabled={stopping}
        className={round({ kind: "side" })}
        onClick={paused ? props.onResume : props.onPause}
      >
        {paused ? (
          <Play className="size-5 fill-current" aria-hidden />
        ) : (
          <Pause className="size-5 fill-current" aria-hidden />
        )}
      </button>
      {/* Pulsing on a layer of its own, on the recording screen's frame clock. */}
      <div
        ref={disc}
        data-testid="recording-disc"
        data-pulse={pulsing || undefined}
        className={cn(
          "flex size-16 items-center justify-center rounded-full bg-record",
          pulsing && "will-change-[opacity]",
        )}
      >
        <span className="size-3 rounded-full bg-white" />
      </div>
      <button
        type="button"
        aria-label="Stop recording"
        disabled={stopping}
        className={round({ kind: "side" })}
        onClick={props.onStop}
      >
        <Square className="size-4 fill-current" aria-hidden />
      </button>
    </div>
  );
}
