import { Mic, MicOff, Pause, Play, Settings, Square } from "lucide-react";
import { useRef } from "react";
import { usePulse } from "../lib/frames";
import type { RecordingStatus } from "../lib/types";
import { cn } from "../lib/utils";
import { Button } from "./ui/button";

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
        <Button
          variant="control"
          size="icon-lg"
          shape="round"
          aria-label="Settings"
          icon={Settings}
          onClick={props.onOpenSettings}
        />
        <Button
          variant="record"
          size="icon-xl"
          shape="round"
          aria-label="Start recording"
          title={disabled ? props.disabledReason : undefined}
          disabled={disabled || busy}
          aria-busy={busy || undefined}
          onClick={props.onStart}
        >
          <span className="size-5 rounded-full bg-white" />
        </Button>
        <Button
          variant={isTesting ? "control-on" : "control"}
          size="icon-lg"
          shape="round"
          aria-label={testText}
          title={testText}
          aria-pressed={isTesting}
          icon={isTesting ? MicOff : Mic}
          onClick={isTesting ? props.onStopTest : props.onStartTest}
        />
      </div>
    );
  }
  const stopping = status === "stopping";
  const paused = status === "paused";
  return (
    <div className="flex items-center justify-center gap-6" data-testid="controls-active">
      <Button
        variant="control"
        size="icon-lg"
        shape="round"
        aria-label={paused ? "Resume recording" : "Pause recording"}
        disabled={stopping}
        onClick={paused ? props.onResume : props.onPause}
      >
        {paused ? (
          <Play className="size-5 fill-current" aria-hidden />
        ) : (
          <Pause className="size-5 fill-current" aria-hidden />
        )}
      </Button>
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
      <Button
        variant="control"
        size="icon-lg"
        shape="round"
        aria-label="Stop recording"
        disabled={stopping}
        onClick={props.onStop}
      >
        <Square className="size-4 fill-current" aria-hidden />
      </Button>
    </div>
  );
}
